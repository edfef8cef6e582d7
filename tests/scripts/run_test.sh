#!/usr/bin/env bash
# run_test.sh SOURCE BUILD: scripts/run in a copy of the tree's top whose
# build/ is BUILD (already built, so it only checks it): each session's
# fresh simulated AMIGA goes when tovrel ends, however it ends, unless
# --keep keeps it; a state of the user's own makes none; tovrel's exit
# status comes through.
set -euo pipefail
source=$1 build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

top=$scratch/top
mkdir -p "$top" "$scratch/tmp" "$scratch/pc"
ln -s "$source/scripts" "$top/scripts"
ln -s "$build" "$top/build"
export TMPDIR=$scratch/tmp

# session NAME INPUT [ARGUMENT...]: runs scripts/run in the PC's directory
# with INPUT piped in and sets status, output and state (the directory it
# printed). The command substitution returns only when everyone holding
# its output has let go, the remover of the state included.
session() {
    local name=$1 input=$2
    shift 2
    status=0
    output=$(cd "$scratch/pc" && printf '%b' "$input" | "$top/scripts/run" "$@" 2>&1) || status=$?
    state=$(sed -n "s/^Simulated AMIGA's state: \([^ ]*\).*/\1/p" <<<"$output")
    echo "--- $name: status $status, state ${state:-none}"
}
leftovers() { find "$TMPDIR" -mindepth 1 -maxdepth 1 -name 'tovrel-amiga.*'; }

# name | input | arguments | status | state kept
cases=(
    "quit|quit\n||0|no"
    "end of input|||0|no"
    "failed command|getfile\nquit\n||2|no"
    "refused rate|quit\n|1 12|1|no"
    "kept|getdisk disk.adf 0 0\nquit\n|--keep|0|yes"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name input arguments wanted kept <<<"$row"
    read -ra args <<<"$arguments"
    session "$name" "$input" "${args[@]}"
    [ "$status" = "$wanted" ] || fail "$name: exit status $status, not $wanted: $output"
    [ -n "$state" ] || fail "$name: no state directory printed: $output"
    if [ "$kept" = yes ]; then
        [ -f "$state/df0.adf" ] && [ -f "$state/kick.rom" ] && [ -d "$state/files" ] \
            || fail "$name: the kept state $state lacks the AMIGA's disk, ROM or files"
        rm -rf "$state"
    fi
    [ -z "$(leftovers)" ] || fail "$name: left behind: $(leftovers)"
done

# A state of the user's own: used and kept, no fresh one made.
own=$scratch/own
TOVREL_COM1=sim:$own session "own state" 'getdisk disk.adf 0 0\nquit\n'
[ "$status" = 0 ] && [ -z "$state" ] || fail "own state: status $status, printed '$state': $output"
[ -f "$own/df0.adf" ] || fail "own state: $own not used"
[ -z "$(leftovers)" ] || fail "own state: made $(leftovers)"

# Killed at once, with no chance to clean up: the state still goes.
fifo=$scratch/input
mkfifo "$fifo"
exec {lines}< <(cd "$scratch/pc" && exec "$top/scripts/run" <"$fifo" 2>&1)
pid=$!
exec {keys}>"$fifo"
started=
while read -r -u "$lines" line; do
    if [[ $line == "Simulated AMIGA's state: "* ]]; then
        state=${line#Simulated AMIGA\'s state: }
        state=${state%% *}
    elif [[ $line == *"Tovrel Transfer"* ]]; then
        started=1
        kill -KILL "$pid"
        break
    fi
done
exec {keys}>&-
cat <&"$lines" >/dev/null
[ -n "$started" ] && [ -n "$state" ] || fail "killed: tovrel never started"
[ -z "$(leftovers)" ] || fail "killed: left behind: $(leftovers)"
echo "scripts/run left nothing behind"
