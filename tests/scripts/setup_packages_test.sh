#!/usr/bin/env bash
# setup_packages_test.sh SOURCE: on a machine that has none of the Debian
# packages and no way to install them, scripts/setup names what it would
# install: for scripts/run (--run) the compiler and build tools only, none
# of the emulators and test tools; for the whole build also lintian and
# mandoc, which the package's tests run.
set -euo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Nothing installed, not root, no sudo.
mkdir "$scratch/bin"
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/dpkg-query"
printf '#!/bin/sh\necho 1000\n' >"$scratch/bin/id"
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/sudo"
chmod +x "$scratch/bin"/*

# wanted: SETUP-ARGUMENT | packages named | packages not named
cases=(
    "--run|cmake ninja-build g++|g++-multilib libgtest-dev valgrind dosbox fs-uae socat lintian binutils-m68k-linux-gnu"
    "default|cmake g++ g++-multilib libgtest-dev dosbox fs-uae lintian mandoc|"
)
for row in "${cases[@]}"; do
    IFS='|' read -r argument named unnamed <<<"$row"
    status=0
    output=$(PATH=$scratch/bin:$PATH "$source/scripts/setup" "$argument" 2>&1) || status=$?
    [ "$status" = 1 ] || fail "setup $argument: exit status $status: $output"
    list=$(sed -n 's/^Missing Debian packages: //p' <<<"$output")
    [ -n "$list" ] || fail "setup $argument names nothing missing: $output"
    echo "setup $argument: $list"
    for package in $named; do
        [[ " $list " == *" $package "* ]] || fail "setup $argument would not install $package"
    done
    for package in $unnamed; do
        [[ " $list " != *" $package "* ]] || fail "setup $argument would install $package"
    done
done
