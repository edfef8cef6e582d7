#!/usr/bin/env bash
# lint_man.sh PAGE...: every page renders with groff's warnings all on and
# none of them given, and mandoc's lint finds nothing, not even a matter of
# style (a date that is no full date, a line over 80 bytes).
set -uo pipefail
status=0
for page in "$@"; do
    if ! warnings=$(groff -ww -z -man "$page" 2>&1) || [ -n "$warnings" ]; then
        echo "$page: ${warnings:-groff failed}" >&2
        status=1
    fi
    if ! lint=$(mandoc -Tlint "$page" 2>&1) || [ -n "$lint" ]; then
        echo "${lint:-$page: mandoc -Tlint failed}" >&2
        status=1
    fi
done
exit $status
