#!/usr/bin/env python3
"""Transfer benchmarks: whole-disk getdisk / senddisk and a 16 MiB file each
way, over the in-process line and over TCP, with wall and processor time; the
same file sent with ZMODEM (sz / rz) over TCP for comparison; and the processor
time of a getfile that waits 5 s on a silent simulated AMIGA.

    bench/transfer/bench.py [BUILD_DIR]      (default: build)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
TOVREL = os.path.join(BUILD, "tovrel")
SIM = os.path.join(BUILD, "tovrel-amiga-sim")
FILE_SIZE = 16 * 1024 * 1024
DISK_SIZE = 160 * 5632


def run(argv, cwd, env=None, stdin_bytes=None, stdin=None, stdout=subprocess.DEVNULL):
    """Runs argv; returns (wall seconds, user+sys seconds, exit status)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE if stdin_bytes is not None else stdin,
                            stdout=stdout, stderr=subprocess.DEVNULL)
    if stdin_bytes is not None:
        proc.stdin.write(stdin_bytes)
        proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, proc.returncode


def client(line, pc, command, extra_env=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOVREL_")}
    env["TOVREL_COM1"] = line
    env.update(extra_env or {})
    return run([TOVREL, "1", "9"], pc, env, (command + "\r\n").encode())


def start_sim(state, options=()):
    sim = subprocess.Popen([SIM, "--listen", "127.0.0.1:0", "--state", state, "--log", os.devnull, *options],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in sim.stdout:
        if line.startswith("listening "):
            return sim, "tcp:" + line.split()[1]
    raise RuntimeError("the simulator did not start")


def zmodem(path, work):
    """sz sends path to rz over a TCP connection on loopback."""
    if not shutil.which("sz") or not shutil.which("rz"):
        return None
    received = os.path.join(work, "zmodem-in")
    os.makedirs(received, exist_ok=True)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sender = socket.create_connection(listener.getsockname())
    receiver, _ = listener.accept()
    start = time.monotonic()
    rz = subprocess.Popen(["rz", "-q", "-y"], cwd=received, stdin=receiver, stdout=receiver,
                          stderr=subprocess.DEVNULL)
    sz = subprocess.Popen(["sz", "-q", path], stdin=sender, stdout=sender, stderr=subprocess.DEVNULL)
    cpu = 0.0
    for proc in (sz, rz):
        _, _, usage = os.wait4(proc.pid, 0)
        cpu += usage.ru_utime + usage.ru_stime
    wall = time.monotonic() - start
    for s in (sender, receiver, listener):
        s.close()
    ok = os.path.getsize(os.path.join(received, os.path.basename(path))) == os.path.getsize(path)
    return wall, cpu, ok


def main():
    work = tempfile.mkdtemp(prefix="tovrel-bench.")
    try:
        pc = os.path.join(work, "pc")
        os.makedirs(pc)
        big = os.path.join(pc, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        rows = []

        def measure(kind, line, state, label, command, size, sim=None):
            wall, cpu, status = client(line, pc, command)
            sim_cpu = ""
            rows.append((kind, label, size / wall / 1e6, wall, cpu, status))

        # In process: the simulator is a thread of tovrel, so its time counts too.
        state = os.path.join(work, "amiga-in-process")
        line = "sim:" + state
        client(line, pc, "motoron")  # makes the state
        shutil.copy(big, os.path.join(state, "files", "big.bin"))
        measure("in-process", line, state, "getdisk 160 tracks", "getdisk disk.adf", DISK_SIZE)
        measure("in-process", line, state, "senddisk 160 tracks", "senddisk disk.adf", DISK_SIZE)
        measure("in-process", line, state, "getfile 16 MiB", "getfile big.bin got.bin", FILE_SIZE)
        measure("in-process", line, state, "sendfile 16 MiB", "sendfile big.bin put.bin", FILE_SIZE)

        # Over TCP to the stand-alone simulator.
        state = os.path.join(work, "amiga-tcp")
        sim, line = start_sim(state)
        try:
            client(line, pc, "motoron")
            shutil.copy(big, os.path.join(state, "files", "big.bin"))
            measure("tcp", line, state, "getdisk 160 tracks", "getdisk disk.adf", DISK_SIZE)
            measure("tcp", line, state, "senddisk 160 tracks", "senddisk disk.adf", DISK_SIZE)
            measure("tcp", line, state, "getfile 16 MiB", "getfile big.bin got.bin", FILE_SIZE)
            ours_wall = rows[-1][3]
            measure("tcp", line, state, "sendfile 16 MiB", "sendfile big.bin put.bin", FILE_SIZE)
            ours_wall = min(ours_wall, rows[-1][3])
        finally:
            sim.terminate()
            sim.wait()

        print(f"{'line':<11} {'operation':<20} {'MB/s':>8} {'wall s':>8} {'cpu s':>8}  status")
        for kind, label, rate, wall, cpu, status in rows:
            print(f"{kind:<11} {label:<20} {rate:8.2f} {wall:8.3f} {cpu:8.3f}  {status}")

        z = zmodem(big, work)
        if z is None:
            print("ZMODEM: sz / rz not installed (Debian package lrzsz)")
        else:
            wall, cpu, ok = z
            print(f"{'tcp':<11} {'ZMODEM 16 MiB':<20} {FILE_SIZE / wall / 1e6:8.2f} {wall:8.3f} {cpu:8.3f}  "
                  f"{'ok' if ok else 'INCOMPLETE'}")
            print(f"ours / theirs, wall time of the 16 MiB file over TCP (faster of the two directions): "
                  f"{ours_wall / wall:.2f}")

        # Waiting on a silent AMIGA: the client should sleep, not spin.
        state = os.path.join(work, "amiga-silent")
        wall, cpu, status = client("sim:" + state, pc, "getfile x",
                                   {"TOVREL_TIMEOUT": "5", "TOVREL_SIM_OPTIONS": "--silent-after 0"})
        print(f"getfile waiting on a silent AMIGA: {wall:.2f} s wall, {cpu * 1000:.1f} ms processor "
              f"({100 * cpu / wall:.2f} % of one processor)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
