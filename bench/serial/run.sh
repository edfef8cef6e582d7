#!/bin/sh
# Runs the serial benchmark: throughput over an in-memory loopback and a
# socket pair, instructions per byte with callgrind (the whole process,
# every thread: driver, emulated PC, line thread, echo peer; the difference
# of two runs, so start-up cancels out), and the processor time of waiting
# for a silent peer.  Usage: bench/serial/run.sh BUILD_DIR
set -eu
bench="${1:?build directory}/bench/serial/serial_bench"
for mode in loopback socket; do
    echo "== $mode"
    "$bench" "$mode"
    if command -v valgrind >/dev/null; then
        for n in 100000 300000; do
            valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" "$mode" "$n" 2>&1 |
                sed -n 's/.*Collected : \([0-9]*\).*/\1/p' > "/tmp/serial-bench-$mode-$n"
        done
        a=$(cat "/tmp/serial-bench-$mode-100000"); b=$(cat "/tmp/serial-bench-$mode-300000")
        echo "instructions per byte there and back: $(( (b - a) / 200000 ))"
    fi
done
echo "== paced at 115200 bits/s"
"$bench" paced
echo "== idle"
"$bench" idle
