#!/usr/bin/env python3
"""The bootstrap: the server as each route would store it on the AMIGA must
load and serve, and the interactive bootstrap puts exactly those bytes on a
real line.

AROS's ROM has no serial.device, so the receiving commands themselves (Type
from SER:, the ARexx receiver) cannot run here. What they would store is
made from tovrel --bootstrap-file, put on the emulated AMIGA's hard drive,
and started from S/Startup-Sequence; a getrom and a getdisk then go through
the started server.

    run_bootstrap_tests.py --fs-uae F --tovrel T --make-adf M --work DIR TEST

TEST: line, type, type_cut, rexx, relocations (needs --probe: the
bootstrap form of reloc_probe.S).
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from amiga_harness import Amiga, run_client, run_test_once_more_if_stalled  # noqa: E402

ROM_IN_DAT = "share/fs-uae/aros-amiga-m68k-rom.bin"   # the ROM that FS-UAE maps at 0xF80000
TEST_BUDGET = 110   # seconds for one run of a test; a stalled AMIGA may give it more (ctest allows 400)
XON, XOFF = 0x11, 0x13
HUNK_END = bytes([0, 0, 3, 0xF2])
LINE_TIMEOUT = 60


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def line_bytes(args, route):
    """What --bootstrap-file says goes on the line for route."""
    path = os.path.join(args.work, f"line-{route}.bin")
    if os.path.exists(path):
        os.remove(path)
    result = subprocess.run([args.tovrel, "--bootstrap-file", path, route],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(result.returncode == 0, f"--bootstrap-file {route}: status {result.returncode}: {result.stdout!r}")
    data = read(path)
    check(XON not in data and XOFF not in data, f"the {route} route's bytes hold XON or XOFF")
    return data


def server_bytes(args):
    return read(os.path.join(os.path.dirname(args.tovrel), "TOVRBOOT.BIN"))


def split_count_line(data):
    end = data.index(b"\n")
    return int(data[:end]), data[end + 1:]


def serve_and_check(args, stored, name):
    """stored, as the AMIGA's command would have left it, started as the
    server; then getrom and getdisk through it."""
    work = os.path.join(args.work, name)
    os.makedirs(work, exist_ok=True)
    stored_path = os.path.join(work, "stored.bin")
    with open(stored_path, "wb") as f:
        f.write(stored)
    sample = os.path.join(work, "sample.adf")
    subprocess.run([args.make_adf, "sample", sample], check=True)
    pc = os.path.join(work, "pc")
    os.makedirs(pc, exist_ok=True)
    for old in ("kick.rom", "disk.adf"):
        if os.path.exists(os.path.join(pc, old)):
            os.remove(os.path.join(pc, old))
    with Amiga(os.path.join(work, "amiga"), args.fs_uae, stored_path, df0=sample, relay=True) as amiga:
        status, transcript, seconds = run_client(args.tovrel, amiga.serial,
                                                 ["getrom kick.rom", "getdisk disk.adf", "quit"], pc)
        print(f"client: status {status} in {seconds:.1f} s")
        check(status == 0, f"tovrel ended with status {status}:\n{transcript[-2000:]}\n"
              f"server log:\n{amiga.server_log()[-1500:]}")
        done = amiga.wait_done()
        check(done == "exit 0", f"the server did not end with return code 0: {done!r}")
    dat = os.path.join(os.path.dirname(os.path.realpath(args.fs_uae)), "..", "share", "fs-uae", "fs-uae.dat")
    with zipfile.ZipFile(dat) as z:
        check(read(os.path.join(pc, "kick.rom")) == z.read(ROM_IN_DAT), "getrom through the bootstrapped server")
    check(read(os.path.join(pc, "disk.adf")) == read(sample), "getdisk through the bootstrapped server")


# --- the tests ---

def test_type(args):
    """Type SER: TO file stores every byte it reads: the server and all the
    padding that flushed its reads."""
    data = line_bytes(args, "type")
    server = server_bytes(args)
    check(data.startswith(server) and data[len(server):] == HUNK_END * ((len(data) - len(server)) // 4),
          "the Type route is the server, then HUNK_END longwords")
    serve_and_check(args, data, "type")


def test_type_cut(args):
    """Ctrl-C stops Type wherever the trickle after the padding stands: a
    file cut inside a HUNK_END longword still loads."""
    data = line_bytes(args, "type") + HUNK_END * 3 + HUNK_END[:3]
    serve_and_check(args, data, "type_cut")


def test_rexx(args):
    """The ARexx receiver reads the count line, then stores that many bytes."""
    count, rest = split_count_line(line_bytes(args, "rexx"))
    server = server_bytes(args)
    check(count == len(server) and rest[:count] == server, "the count line gives the server's size")
    serve_and_check(args, rest[:count], "rexx")


def test_relocations(args):
    """The unpacker applies the server's relocations: a probe whose table of
    absolute addresses, relocated, must match the same labels taken
    PC-relative. (Today's server has none of its own.)"""
    check(args.probe is not None, "--probe is needed")
    with Amiga(os.path.join(args.work, "amiga"), args.fs_uae, args.probe) as amiga:
        # Its one line is written whole before the harness sees it ready.
        log = amiga.server_log()
        check(log.startswith("relocated"), f"the probe says {log!r}")
        done = amiga.wait_done()
    check(done == "exit 0", f"the probe ends {done!r}")


def bootstrap_over_line(args, keys, then=None):
    """tovrel --bootstrap 1 9 on a TCP line, keys typed at once and `then`
    typed when the line "Sent." has come; returns (status, output, bytes on
    the line)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(LINE_TIMEOUT)
    received = bytearray()

    def take():
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        with connection:
            while chunk := connection.recv(65536):
                received.extend(chunk)

    taker = threading.Thread(target=take)
    taker.start()
    env = dict(os.environ, TOVREL_COM1=f"tcp:127.0.0.1:{listener.getsockname()[1]}")
    process = subprocess.Popen([args.tovrel, "--bootstrap", "1", "9"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    timer = threading.Timer(LINE_TIMEOUT, process.kill)
    timer.start()
    process.stdin.write(keys)
    process.stdin.flush()
    output = []
    for raw in process.stdout:
        line = raw.decode(errors="replace")
        output.append(line)
        if then is not None and line.startswith("Sent."):
            process.stdin.write(then)
            process.stdin.flush()
    process.stdin.close()
    status = process.wait()
    timer.cancel()
    listener.close()
    taker.join(LINE_TIMEOUT)
    return status, "".join(output), bytes(received)


def test_line(args):
    """Over a real line each route sends --bootstrap-file's bytes, then only
    HUNK_END longwords while it waits; Escape before Enter sends nothing."""
    for key, route, shown in ((b"1", "type", "Type SER: TO RAM:TovrelServer"),
                              (b"2", "rexx", "RX RAM:get.rexx")):
        expected = line_bytes(args, route)
        status, output, sent = bootstrap_over_line(args, key + b"\r", then=b"\x1b")
        check(status == 0, f"route {route}: status {status}:\n{output}")
        check(shown in output and "RAM:TovrelServer 9" in output and "tovrel 1 9" in output,
              f"route {route}: the lines to type are not shown:\n{output}")
        trickle = sent[len(expected):]
        check(sent.startswith(expected) and trickle == HUNK_END * (len(trickle) // 4),
              f"route {route}: {len(sent)} bytes on the line are not the file's {len(expected)} and padding")
    status, output, sent = bootstrap_over_line(args, b"1\x1b")
    check(status == 2 and "Nothing sent." in output and sent == b"",
          f"Escape before Enter: status {status}, {len(sent)} bytes sent:\n{output}")


TESTS = {
    "line": test_line,
    "type": test_type,
    "type_cut": test_type_cut,
    "rexx": test_rexx,
    "relocations": test_relocations,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fs-uae", required=True)
    parser.add_argument("--tovrel", required=True)
    parser.add_argument("--make-adf", required=True)
    parser.add_argument("--probe")
    parser.add_argument("--work", required=True)
    parser.add_argument("test", choices=sorted(TESTS))
    args = parser.parse_args()
    for name in ("tovrel", "make_adf"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    args.work = os.path.join(os.path.abspath(args.work), args.test)
    os.makedirs(args.work, exist_ok=True)

    def stop(signum, frame):
        raise SystemExit(f"stopped by signal {signum}")

    def budget(signum, frame):
        raise Failure(f"the test took more than {TEST_BUDGET} s")

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGALRM, budget)
    signal.alarm(TEST_BUDGET)
    if not run_test_once_more_if_stalled(lambda: TESTS[args.test](args), args.work, TEST_BUDGET):
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
