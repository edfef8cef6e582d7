#!/usr/bin/env python3
"""TovrelServer as an A500 runs it: FS-UAE cycle-exact at real speed (68000,
OCS, 512 KiB chip, real floppy timing), AROS ROM, TCP serial. Run by hand
from a build directory:

    bench/amiga/run_amiga_bench_real.py [--build BUILD] [--timing] [--skip-disk] [--skip-paula]

1. A whole disk each way, over the extended link (what a client meets with
   this server) and over the seed protocol, and getrom, with flow-controlled
   serial (FS-UAE's uae_serial_direct: no byte can be lost), each beside its
   target and the figure the server had before it overlapped the disk with
   the line (before polled sending, for getrom). The client goes through
   the tests' relay, which acknowledges FS-UAE's TCP segments at once.
2. Receiving with Paula's one-byte buffer (uae_serial_direct off, the line
   not flow-controlled), the PC's line paced at each rate: a sendfile of
   two blocks and a getfile of it back, intact or not.

FS-UAE does not pace its own sending at SERPER's rate, so the sending rate
is the server's (and the emulated CPU's), not a serial line's. Nor does its
emulation keep to real time while the host sends to the AMIGA: it ran at a
quarter of it and less there. --timing runs TovrelServer-timing (cmake
--build BUILD --target amiga_server_timing), whose console lines end in the
vertical blank they were written at, and adds the AMIGA's own time of each
exchange (its vertical blanks, 50 a second) beside the host's.
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "amiga"))
from amiga_harness import Amiga, run_client  # noqa: E402

TRACK_SIZE = 5632
DISK_BYTES = 160 * TRACK_SIZE
LINE_SECONDS_115200 = DISK_BYTES * 10 / 115200   # 8N1: ten bits a byte
# (label, command, link, target in s, before in s)
DISK_COMMANDS = [
    ("getdisk, extended", "getdisk got.adf", None, 60.0, 276.7),
    ("getdisk, seed", "getdisk got-seed.adf", "seed", 60.0, 276.7),
    ("senddisk, extended", "senddisk other.adf", None, 90.0, 266.3),
    ("senddisk, seed", "senddisk other.adf", "seed", 90.0, 266.3),
]
SEND_TARGET = 11520   # bytes/s: 115200 bit/s
TICKS_A_SECOND = 50   # vertical blanks, PAL
TICK_WRAP = 1 << 16   # the server's counter is 16 bits
LINE_TICK = re.compile(r" @(\d+)$", re.MULTILINE)


def last_tick(amiga):
    """The vertical blank the server's last console line was written at (a
    timing build), or None."""
    ticks = LINE_TICK.findall(amiga.server_log())
    return int(ticks[-1]) if ticks else None


def amiga_seconds(start, end):
    return "-" if start is None or end is None else f"{((end - start) % TICK_WRAP) / TICKS_A_SECOND:.1f} s"
RECEIVE_RATES = [(5, 9600), (7, 38400), (8, 57600), (9, 115200)]


def timed(tovrel, serial, command, pc, wait_seconds=60, link=None):
    status, transcript, seconds = run_client(tovrel, serial, [command], pc, timeout=900, wait_seconds=wait_seconds,
                                             link=link)
    return status, transcript, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--timing", action="store_true", help="TovrelServer-timing: the AMIGA's own times too")
    parser.add_argument("--skip-disk", action="store_true", help="no whole-disk transfers")
    parser.add_argument("--skip-paula", action="store_true", help="no runs with Paula-like receive")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tovrel = os.path.join(build, "tovrel")
    server = os.path.join(build, "TovrelServer-timing" if args.timing else "TovrelServer")
    make_adf = os.path.join(build, "amiga", "amiga_make_adf")
    fs_uae = shutil.which("fs-uae")
    for path in (tovrel, server, make_adf):
        if not os.path.exists(path):
            raise SystemExit(f"missing {path}: build the project first (scripts/setup)")
    if not fs_uae:
        raise SystemExit("fs-uae is not installed (scripts/setup)")
    work = os.path.abspath(args.work or os.path.join(build, "bench", "amiga", "work-real"))
    shutil.rmtree(work, ignore_errors=True)
    pc = os.path.join(work, "pc")
    os.makedirs(pc)
    sample = os.path.join(work, "sample.adf")
    subprocess.run([make_adf, "sample", sample], check=True)
    subprocess.run([make_adf, "random", os.path.join(pc, "other.adf"), "3"], check=True)
    payload = random.Random(1).randbytes(2 * TRACK_SIZE)
    with open(os.path.join(pc, "two.bin"), "wb") as f:
        f.write(payload)

    rows = []
    with Amiga(os.path.join(work, "flow"), fs_uae, server, df0=sample, real_speed=True, relay=True) as amiga:
        for count, (label, link) in enumerate((("getrom, extended", None), ("getrom, seed", "seed")), 1):
            start = last_tick(amiga)
            status, _, seconds = timed(tovrel, amiga.serial, "getrom kick.rom", pc, link=link)
            amiga.wait_log("Sent the ROM", count=count, timeout=10)
            rate = 512 * 1024 / seconds
            rows.append((label, f"{seconds:.1f} s", amiga_seconds(start, last_tick(amiga)), f"{rate:,.0f} B/s",
                         f">= {SEND_TARGET:,} B/s", "4,100 B/s", "ok" if status == 0 else f"status {status}"))
        if not args.skip_disk:
            for label, command, link, target, before in DISK_COMMANDS:
                start = last_tick(amiga)
                status, _, seconds = timed(tovrel, amiga.serial, command, pc, link=link)
                # Motor off is the command's last exchange.
                amiga.wait_log("Motor off", count=1 + DISK_COMMANDS.index((label, command, link, target, before)),
                               timeout=10)
                result = "ok" if status == 0 else f"status {status}"
                if status == 0 and command.startswith("getdisk"):
                    with open(os.path.join(pc, command.split()[1]), "rb") as got, open(sample, "rb") as image:
                        result = "ok" if got.read() == image.read() else "WRONG BYTES"
                rows.append((label, f"{seconds:.1f} s", amiga_seconds(start, last_tick(amiga)),
                             f"{DISK_BYTES / seconds:,.0f} B/s", f"<= {target:.0f} s", f"{before} s", result))
        run_client(tovrel, amiga.serial, ["quit"], pc)
    if not args.skip_disk:
        with open(amiga.df0, "rb") as written, open(os.path.join(pc, "other.adf"), "rb") as image:
            if written.read() != image.read():
                rows.append(("senddisk's image", "", "", "", "", "", "WRONG BYTES on the AMIGA's floppy"))

    print(f"\nCycle-exact A500 at real speed, flow-controlled serial (the line at 115200 needs "
          f"{LINE_SECONDS_115200:.1f} s for a disk)")
    print(f"{'exchange':22} {'time':>9} {'AMIGA time':>10} {'rate':>12} {'target':>14} {'before':>10}  result")
    for row in rows:
        print(f"{row[0]:22} {row[1]:>9} {row[2]:>10} {row[3]:>12} {row[4]:>14} {row[5]:>10}  {row[6]}")

    if args.skip_paula:
        return
    print("\nPaula's one-byte receive buffer (no flow control), the PC's line paced:")
    print(f"{'rate':>7}  {'sendfile 11,264 B':>18}  {'getfile back':>13}  server's count of lost bytes")
    for number, bits in RECEIVE_RATES:
        name = f"two-{bits}.bin"
        with Amiga(os.path.join(work, f"paula-{bits}"), fs_uae, server, rate=number, real_speed=True,
                   flow_control=False) as amiga:
            serial = amiga.serial + ",paced"
            shutil.copyfile(os.path.join(pc, "two.bin"), os.path.join(pc, name))
            start = time.monotonic()
            status, _, _ = run_client(tovrel, serial, [f"sendfile {name}"], pc, rate=number, timeout=300,
                                      wait_seconds=20)
            sent = time.monotonic() - start
            try:
                with open(amiga.path(name), "rb") as f:
                    intact = f.read() == payload
            except FileNotFoundError:
                intact = False
            back = os.path.join(pc, f"back-{bits}.bin")
            status_back, _, _ = run_client(tovrel, serial, [f"getfile {name} back-{bits}.bin"], pc, rate=number,
                                           timeout=300, wait_seconds=20)
            back_intact = os.path.exists(back) and open(back, "rb").read() == payload
            log = amiga.server_log()
            lost = [line for line in log.splitlines() if "lost" in line or "overrun" in line]
            print(f"{bits:>7}  {('intact' if intact and status == 0 else 'FAILED') + f' {sent:.1f} s':>18}  "
                  f"{'intact' if back_intact and status_back == 0 else 'FAILED':>13}  {'; '.join(lost) or 'none'}")
            run_client(tovrel, amiga.serial, ["quit"], pc)
    print("\nFS-UAE 3.1.66 with the AROS ROM; a real A500 with Kickstart 1.3 may differ.")


if __name__ == "__main__":
    main()
