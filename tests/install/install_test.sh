#!/usr/bin/env bash
# install_test.sh BUILD VERSION HAS_DOS HAS_AMIGA: builds the .deb from the
# build tree in a scratch directory, unpacks it with dpkg -x and checks what
# a user would: the files in place, the dependencies, the installed tovrel's
# --help and --version, and the installed manual pages.
set -euo pipefail
build=$1 version=$2 hasDos=$3 hasAmiga=$4
. "$(dirname "$0")/make_deb.sh"
make_deb "$build"

info=$(dpkg-deb -f "$deb" Package Version Maintainer Depends Description)
echo "$info"
grep -qx "Package: tovrel" <<<"$info" || fail "package name"
grep -qx "Version: $version" <<<"$info" || fail "version $version"
grep -q "^Maintainer: ." <<<"$info" || fail "no maintainer"
for lib in libc6 libstdc++6 libgcc-s1; do
    grep -q "^Depends:.*\b$lib\b" <<<"$info" || fail "Depends lacks $lib"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"
expected=(usr/bin/tovrel usr/bin/tovrel-amiga-sim
    usr/share/man/man1/tovrel.1.gz usr/share/man/man1/tovrel-amiga-sim.1.gz
    usr/share/doc/tovrel/README.md usr/share/doc/tovrel/copyright usr/share/doc/tovrel/changelog.gz)
[ "$hasDos" = 1 ] && expected+=(usr/share/tovrel/TOVREL.COM)
[ "$hasAmiga" = 1 ] && expected+=(usr/share/tovrel/TovrelServer usr/share/tovrel/tovrel-server.adf
    usr/share/tovrel/TOVRBOOT.BIN usr/share/doc/tovrel/bootstrap.md)
for file in "${expected[@]}"; do
    [ -f "$root/$file" ] || fail "$file not installed"
done
[ -x "$root/usr/bin/tovrel" ] && [ -x "$root/usr/bin/tovrel-amiga-sim" ] || fail "programs not executable"
# A new version needs its entry at the changelog's top.
top=$(zcat "$root/usr/share/doc/tovrel/changelog.gz" | head -n 1)
[[ $top == "tovrel ($version) "* ]] || fail "the changelog's newest entry is not $version: $top"

# The installed programs, with no terminal and nothing typed.
help=$("$root/usr/bin/tovrel" --help </dev/null) || fail "tovrel --help exit status $?"
grep -q '^Usage: tovrel \[port \[rate\]\]' <<<"$help" || fail "tovrel --help: $help"
grep -q 'man tovrel' <<<"$help" || fail "tovrel --help names no manual page"
[ "$("$root/usr/bin/tovrel" --version </dev/null)" = "tovrel $version" ] || fail "tovrel --version"
"$root/usr/bin/tovrel-amiga-sim" --help >/dev/null || fail "tovrel-amiga-sim --help"
# The bootstrap finds the server where the package put it.
if [ "$hasAmiga" = 1 ]; then
    "$root/usr/bin/tovrel" --bootstrap-file "$scratch/boot.bin" </dev/null >/dev/null || fail "tovrel --bootstrap-file"
    cmp -s -n "$(stat -c %s "$root/usr/share/tovrel/TOVRBOOT.BIN")" "$scratch/boot.bin" "$root/usr/share/tovrel/TOVRBOOT.BIN" ||
        fail "--bootstrap-file does not send the installed TOVRBOOT.BIN"
fi

# The installed pages: clean for groff, and shown by man.
for page in tovrel tovrel-amiga-sim; do
    file=$root/usr/share/man/man1/$page.1.gz
    warnings=$(zcat "$file" | groff -ww -z -man 2>&1) || fail "groff on $page.1"
    [ -z "$warnings" ] || fail "$page.1: $warnings"
    shown=$(MANWIDTH=80 man -l "$file" 2>&1) || fail "man -l $page.1"
    grep -q "^NAME" <<<"$shown" && grep -q "EXIT STATUS" <<<"$shown" || fail "man -l $page.1 shows: $shown"
done
echo "installed and checked: $deb"
