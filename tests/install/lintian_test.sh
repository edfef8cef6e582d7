#!/usr/bin/env bash
# lintian_test.sh BUILD: the .deb built from the build tree passes Debian's
# lintian with no error and no warning, and with no note that a program
# lacks a hardening flag (lintian counts those as information only; the
# others of that kind are shown, not counted).
set -euo pipefail
. "$(dirname "$0")/make_deb.sh"
make_deb "$1"
status=0
output=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || status=$?
# As root lintian says once that it should not be; that line is no finding.
grep -v 'running with root privileges' <<<"$output" || true
[ "$status" -eq 0 ] || fail "lintian on $(basename "$deb"): exit status $status"
! grep -q ': hardening-' <<<"$output" || fail "a program lacks a hardening flag"
echo "lintian found no error or warning in $(basename "$deb")"
