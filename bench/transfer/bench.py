#!/usr/bin/env python3
"""Transfer benchmarks over TCP against tovrel-amiga-sim: whole-disk getdisk /
senddisk and a 16 MiB file each way, medians of BENCH_RUNS (default 5) runs,
beside the same file sent with ZMODEM (sz / rz) and the protocol floor
(tovrel-floor: the same exchanges straight on the socket); every timed
transfer is checked intact and exit status 0. Then callgrind's instructions
per payload byte, paced line use and processor time at 115200 and 19200
both ways, and the processor time of a getfile that waits 5 s on a silent
simulated AMIGA.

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
FLOOR = os.path.join(BUILD, "tovrel-floor")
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


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def same_file(a, b):
    return os.path.exists(a) and os.path.exists(b) and os.path.getsize(a) == os.path.getsize(b) and \
        open(a, "rb").read() == open(b, "rb").read()


def callgrind_per_byte(line, pc, command, size):
    """Instructions the client executes per payload byte (callgrind)."""
    if not shutil.which("valgrind"):
        return None
    out = os.path.join(pc, "callgrind.out")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOVREL_")}
    env["TOVREL_COM1"] = line
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, TOVREL, "1", "9"],
                          cwd=pc, env=env, input=(command + "\r\nquit\r\n").encode(),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for text in proc.stderr.decode(errors="replace").splitlines():
        if "Collected :" in text:
            return int(text.split(":")[1].strip()) / size
    return None


def main():
    runs = int(os.environ.get("BENCH_RUNS", "5"))
    work = tempfile.mkdtemp(prefix="tovrel-bench.")
    failures = []
    try:
        pc = os.path.join(work, "pc")
        os.makedirs(pc)
        big = os.path.join(pc, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        disk = os.path.join(pc, "up.adf")
        with open(disk, "wb") as f:
            f.write(os.urandom(DISK_SIZE))

        state = os.path.join(work, "amiga-tcp")
        sim, line = start_sim(state)
        address = line[len("tcp:"):]
        files = os.path.join(state, "files")
        rows = {}
        try:
            client(line, pc, "motoron")
            shutil.copy(big, os.path.join(files, "big.bin"))
            cases = [
                ("getdisk 160 tracks", "getdisk got.adf", ["getdisk", "floor.adf"], DISK_SIZE,
                 lambda: same_file(os.path.join(pc, "got.adf"), os.path.join(state, "df0.adf"))),
                ("senddisk 160 tracks", "senddisk up.adf", ["senddisk", "up.adf"], DISK_SIZE,
                 lambda: same_file(disk, os.path.join(state, "df0.adf"))),
                ("getfile 16 MiB", "getfile big.bin got.bin", ["getfile", "big.bin", "floor.bin"], FILE_SIZE,
                 lambda: same_file(big, os.path.join(pc, "got.bin"))),
                ("sendfile 16 MiB", "sendfile big.bin put.bin", ["sendfile", "big.bin", "put.bin"], FILE_SIZE,
                 lambda: same_file(big, os.path.join(files, "put.bin"))),
            ]
            for label, command, floor_args, size, intact in cases:
                ours, floor = [], []
                for _ in range(runs):
                    for leftover in ("got.adf", "got.bin"):
                        if os.path.exists(os.path.join(pc, leftover)):
                            os.remove(os.path.join(pc, leftover))
                    wall, cpu, status = client(line, pc, command)
                    if status != 0 or not intact():
                        failures.append(f"{label}: exit {status}, intact {intact()}")
                    ours.append(wall)
                    wall, _, status = run([FLOOR, address, *floor_args], pc)
                    if status != 0:
                        failures.append(f"{label} (floor): exit {status}")
                    floor.append(wall)
                rows[label] = (median(ours), median(floor), size)
            calls = {label: callgrind_per_byte(line, pc, command, 1 << 20)
                     for label, command in (("getfile", "getfile small.bin got-small.bin"),
                                            ("sendfile", "sendfile small.bin put-small.bin"))
                     if (shutil.copy(big, os.path.join(files, "small.bin")) or True) and
                     (open(os.path.join(pc, "small.bin"), "wb").write(open(big, "rb").read(1 << 20)) or True)
                     and (open(os.path.join(files, "small.bin"), "wb").write(open(big, "rb").read(1 << 20)) or True)}
        finally:
            sim.terminate()
            sim.wait()

        z = [zmodem(big, work) for _ in range(runs)] if shutil.which("sz") else []
        if any(not ok for _, _, ok in z):
            failures.append("ZMODEM: incomplete")
        zdisk = [zmodem(disk, work) for _ in range(runs)] if shutil.which("sz") else []
        if any(not ok for _, _, ok in zdisk):
            failures.append("ZMODEM: incomplete")
        zfile = median([w for w, _, _ in z]) if z else None
        zimage = median([w for w, _, _ in zdisk]) if zdisk else None

        print(f"medians of {runs} runs, unpaced, TCP, against tovrel-amiga-sim")
        print(f"{'operation':<20} {'ours s':>8} {'ZMODEM s':>9} {'floor s':>8} {'ours/ZMODEM':>12} {'ours/floor':>11}")
        for label, (ours, floor, size) in rows.items():
            zwall = zfile if size == FILE_SIZE else zimage
            ratio = f"{ours / zwall:12.2f}" if zwall else f"{'':>12}"
            ztext = f"{zwall:9.3f}" if zwall else f"{'':>9}"
            print(f"{label:<20} {ours:8.3f} {ztext} {floor:8.3f} {ratio} {ours / floor:11.2f}")
        for label, per_byte in calls.items():
            if per_byte is not None:
                print(f"callgrind, {label} 1 MiB: {per_byte:.0f} instructions per payload byte")

        # Paced: line use (ideal / achieved) and processor time, each way.
        paced_size = {("getfile", 115200): 256 * 1024, ("getfile", 19200): 48 * 1024,
                      ("sendfile", 115200): 64 * 1024, ("sendfile", 19200): 12 * 1024}
        for (way, rate), size in paced_size.items():
            code = "9" if rate == 115200 else "6"
            state = os.path.join(work, f"amiga-paced-{rate}")
            line = "sim:" + state + ",paced"
            client(line, pc, "motoron")
            with open(os.path.join(state, "files", "p.bin"), "wb") as f:
                f.write(open(big, "rb").read(size))
            with open(os.path.join(pc, "p.bin"), "wb") as f:
                f.write(open(big, "rb").read(size))
            command = b"getfile p.bin p.got\r\nquit\r\n" if way == "getfile" else b"sendfile p.bin p.put\r\nquit\r\n"
            env = {k: v for k, v in os.environ.items() if not k.startswith("TOVREL_")}
            env["TOVREL_COM1"] = line
            wall, cpu, status = run([TOVREL, "1", code], pc, env, command)
            landed = os.path.join(pc, "p.got") if way == "getfile" else os.path.join(state, "files", "p.put")
            if status != 0 or not same_file(landed, os.path.join(pc, "p.bin")):
                failures.append(f"paced {way} {rate}: exit {status}, intact {same_file(landed, os.path.join(pc, 'p.bin'))}")
            ideal = size * 10 / rate
            print(f"paced {way} at {rate}: {size // 1024} KiB, ideal {ideal:.2f} s, "
                  f"achieved {wall:.2f} s, line use {ideal / wall:.3f}, processor {100 * cpu / wall:.1f} % of a core")

        # Waiting on a silent AMIGA: the client should sleep, not spin.
        state = os.path.join(work, "amiga-silent")
        wall, cpu, status = client("sim:" + state, pc, "getfile x",
                                   {"TOVREL_TIMEOUT": "5", "TOVREL_SIM_OPTIONS": "--silent-after 0"})
        print(f"getfile waiting on a silent AMIGA: {wall:.2f} s wall, {cpu * 1000:.1f} ms processor "
              f"({100 * cpu / wall:.2f} % of one processor)")
        for failure in failures:
            print("FAILED:", failure)
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
