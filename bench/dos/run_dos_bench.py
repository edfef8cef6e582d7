#!/usr/bin/env python3
"""Throughput of TOVREL.COM in DOSBox against the simulated AMIGA: getdisk
and senddisk of 16 tracks and a 64 KiB file each way, at 115200 and 19200
bits per second, as achieved bytes per second over the line's own rate
(bits per second / 10 for 8N1).

Each transfer is timed by the simulator's log: a watcher notes when each
exchange line appears. A motoron before and after each command brackets
the whole command (its opening, every block and ACK, the closing motor
exchange); for the disks the steady rate from the first track's line to
the last's (15 tracks) is shown too.

    run_dos_bench.py --dosbox D --tovrel T --sim S --screen-copy C --work DIR
        [--cycles max] [--rates 9,6] [--serial-options "txdelay:1"]"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "dos"))
from amiga_sim import TRACK_COUNT, TRACK_SIZE, AmigaSim  # noqa: E402
from dosbox_run import DosSession  # noqa: E402

TRACKS = 16
FILE_SIZE = 65536
LINE_RATES = {"9": 115200, "6": 19200}


class LogWatch:
    """Times the simulator's log lines as they appear."""

    def __init__(self, path):
        self.path = path
        self.stamps = []
        self.running = True
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        seen = b""
        while self.running:
            if os.path.exists(self.path):
                with open(self.path, "rb") as source:
                    data = source.read()
                now = time.monotonic()
                if len(data) > len(seen):
                    for line in data[len(seen):].split(b"\n"):
                        if line.strip():
                            self.stamps.append((now, line.decode().strip()))
                    seen = data[:data.rfind(b"\n") + 1]
            time.sleep(0.001)

    def stop(self):
        self.running = False
        self.thread.join()

    def time_of(self, text, after=0.0):
        for stamp, line in self.stamps:
            if stamp >= after and line == text:
                return stamp
        raise AssertionError("no log line %r" % text)


def measure(args, rate):
    work = os.path.join(args.work, "rate_" + rate)
    session = DosSession(args.dosbox, work, [args.tovrel, args.screen_copy], cycles=args.cycles,
                         serial_options=args.serial_options)
    sim = AmigaSim(args.sim, os.path.join(work, "amiga"))
    session.write("IMAGE.ADF", bytes(TRACK_COUNT * TRACK_SIZE))
    session.write("UP.ADF", os.urandom(TRACKS * TRACK_SIZE))
    session.write("UP.BIN", os.urandom(FILE_SIZE))
    sim.put("files/down.bin", os.urandom(FILE_SIZE))
    last = TRACKS - 1
    keys = b"".join(line.encode() + b"\r\n" for line in (
        "motoron", "getdisk image.adf 0 %d" % last,
        "motoron", "senddisk up.adf 0 %d" % last,
        "motoron", "getfile down.bin",
        "motoron", "sendfile up.bin up.bin", "motoron", "quit"))
    watch = LogWatch(sim.log_path)
    with sim:
        status, _ = session.run("TOVREL 1 " + rate, keys=keys, port=sim.port, timeout_s=600)
    watch.stop()
    if status != 0:
        raise AssertionError("TOVREL.COM ended with status %d" % status)

    line_bytes = LINE_RATES[rate] / 10
    results = []
    marks = [stamp for stamp, line in watch.stamps if line == "MOTOR 1"]
    if len(marks) != 5:
        raise AssertionError("expected 5 motoron lines, saw %d" % len(marks))
    commands = (("getdisk 16 tracks", TRACKS * TRACK_SIZE), ("senddisk 16 tracks", TRACKS * TRACK_SIZE),
                ("getfile 64 KiB", FILE_SIZE), ("sendfile 64 KiB", FILE_SIZE))
    for index, (name, size) in enumerate(commands):
        speed = size / (marks[index + 1] - marks[index])
        results.append((name, speed, speed / line_bytes))
    for name, prefix in (("getdisk steady", "READ_TRACK"), ("senddisk steady", "WRITE_TRACK")):
        first = watch.time_of("%s 0" % prefix)
        speed = last * TRACK_SIZE / (watch.time_of("%s %d" % (prefix, last), first) - first)
        results.append((name, speed, speed / line_bytes))
    return results


def main():
    parser = argparse.ArgumentParser()
    for option in ("--dosbox", "--tovrel", "--sim", "--screen-copy", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--cycles", default="max")
    parser.add_argument("--rates", default="9,6")
    # e.g. "txdelay:1": DOSBox gathers outgoing bytes 12 ms by default
    parser.add_argument("--serial-options", default="")
    args = parser.parse_args()
    print("DOSBox cycles=%s, null modem options: %s" % (args.cycles, args.serial_options or "none"))
    print("%-8s %-20s %12s %8s" % ("rate", "transfer", "bytes/s", "ratio"))
    for rate in args.rates.split(","):
        for name, speed, ratio in measure(args, rate):
            print("%-8d %-20s %12.0f %8.3f" % (LINE_RATES[rate], name, speed, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
