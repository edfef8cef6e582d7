#!/usr/bin/env python3
"""The PC client against TovrelServer on an emulated AMIGA (FS-UAE in warp,
AROS ROM, TCP serial) and against the simulated AMIGA (tovrel-amiga-sim
--listen), command by command: whole-disk getdisk and senddisk, getrom, and
a 300 KiB file each way. Run by hand from a build directory:

    bench/amiga/run_amiga_bench.py [--build BUILD] [--rounds N]

Each command is one client run (connect, command, end of input), timed from
start to exit. FS-UAE's serial port is not paced at the programmed rate
(host to AMIGA about one byte per emulated scan line, the other way as fast
as the emulated CPU writes), so these are figures of the emulator and of
the two programs, not of a serial line.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "amiga"))
from amiga_harness import Amiga, end_group, run_client  # noqa: E402

FILE_SIZE = 300 * 1024
COMMANDS = [
    ("getdisk (160 tracks)", "getdisk got.adf"),
    ("senddisk (160 tracks)", "senddisk other.adf"),
    ("getrom (512 KiB)", "getrom kick.rom"),
    ("sendfile 300 KiB", "sendfile big.bin"),
    ("getfile 300 KiB", "getfile big.bin big-back.bin"),
]


def time_commands(tovrel, serial, pc, rounds):
    figures = {}
    for label, command in COMMANDS:
        seconds = []
        for _ in range(rounds):
            status, transcript, elapsed = run_client(tovrel, serial, [command], pc, timeout=300)
            if status != 0:
                raise SystemExit(f"{command}: status {status}\n{transcript[-2000:]}")
            seconds.append(elapsed)
        figures[label] = statistics.median(seconds)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tovrel = os.path.join(build, "tovrel")
    sim = os.path.join(build, "tovrel-amiga-sim")
    server = os.path.join(build, "TovrelServer")
    make_adf = os.path.join(build, "amiga", "amiga_make_adf")
    fs_uae = shutil.which("fs-uae")
    for path in (tovrel, sim, server, make_adf):
        if not os.path.exists(path):
            raise SystemExit(f"missing {path}: build the project first (scripts/setup)")
    if not fs_uae:
        raise SystemExit("fs-uae is not installed (scripts/setup)")

    work = os.path.abspath(args.work or os.path.join(build, "bench", "amiga", "work"))
    shutil.rmtree(work, ignore_errors=True)
    pc = os.path.join(work, "pc")
    os.makedirs(pc)
    sample = os.path.join(work, "sample.adf")
    subprocess.run([make_adf, "sample", sample], check=True)
    subprocess.run([make_adf, "random", os.path.join(pc, "other.adf"), "3"], check=True)
    with open(os.path.join(pc, "big.bin"), "wb") as f:
        f.write(os.urandom(FILE_SIZE))

    results = {}
    started = time.monotonic()
    with Amiga(os.path.join(work, "fs-uae"), fs_uae, server, df0=sample) as amiga:
        print(f"FS-UAE ready after {time.monotonic() - started:.1f} s")
        results["FS-UAE"] = time_commands(tovrel, amiga.serial, pc, args.rounds)
        run_client(tovrel, amiga.serial, ["quit"], pc)

    state = os.path.join(work, "sim-state")
    os.makedirs(state)
    process = subprocess.Popen([sim, "--listen", "127.0.0.1:0", "--state", state, "--log", os.path.join(work, "sim.log")],
                               stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        address = None
        while address is None:
            line = process.stdout.readline()
            if not line:
                raise SystemExit("tovrel-amiga-sim ended early")
            if line.startswith("listening "):
                address = line.split()[1]
        results["simulator"] = time_commands(tovrel, f"tcp:{address}", pc, args.rounds)
    finally:
        end_group(process, 2)

    print(f"\n{'command':24} {'FS-UAE (s)':>11} {'simulator (s)':>14}")
    for label, _ in COMMANDS:
        print(f"{label:24} {results['FS-UAE'][label]:11.2f} {results['simulator'][label]:14.2f}")
    print(f"(median of {args.rounds} run(s) each; client at rate 9 over TCP)")


if __name__ == "__main__":
    main()
