# Sourced by the package's tests: make_deb BUILD builds the .deb from the
# build tree into a fresh scratch directory (removed on exit) and sets deb
# and scratch; fail MESSAGE ends the test.
fail() { echo "FAIL: $*" >&2; exit 1; }

make_deb() {
    local build
    build=$(cd "$1" && pwd)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    (cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) \
        || { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
    local debs=("$scratch"/out/*.deb)
    [ -f "${debs[0]}" ] || fail "no .deb in $scratch/out"
    deb=${debs[0]}
}
