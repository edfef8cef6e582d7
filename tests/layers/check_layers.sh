#!/bin/sh
# The layers' include rules: each directory includes only what lies below it
# (app calls bootstrap and shell, bootstrap and shell transfer, transfer serial, all of them platform;
# adf is a leaf; sim and amiga are programs of their own). Prints every
# include that breaks a rule and fails if there is one.
# Usage: check_layers.sh SOURCE_DIR
set -u
cd "$1" || exit 2

broken=0
# forbid DIR TOP...: no file under DIR includes a header under any TOP.
forbid()
{
    dir=$1
    shift
    for top in "$@"; do
        if grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$top/" "$dir"; then
            broken=1
        fi
    done
}

forbid platform app bootstrap shell transfer serial adf sim amiga
forbid serial app bootstrap shell transfer adf sim amiga
forbid transfer app bootstrap shell adf sim amiga
forbid shell app bootstrap sim amiga
forbid bootstrap app shell sim amiga
forbid adf app bootstrap shell transfer serial platform sim amiga
forbid sim app bootstrap shell transfer serial platform amiga
forbid amiga app bootstrap shell transfer serial platform sim

if [ "$broken" -ne 0 ]; then
    echo "these includes point up or across the layers" >&2
fi
exit "$broken"
