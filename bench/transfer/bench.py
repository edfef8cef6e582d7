#!/usr/bin/env python3
"""Transfer benchmarks over loopback TCP, medians of BENCH_RUNS (default 7)
runs taken in one run of this script, every timed transfer checked intact
and exit status 0:

- headline: getdisk / senddisk of 160 tracks and a 16 MiB file each way,
  tovrel against tovrel-block-peer (an AMIGA end that blocks between
  exchanges, as an emulator or a real AMIGA does), beside the protocol
  floor on that peer (tovrel-floor: the same exchanges straight on the
  socket, no emulated PC) and, for the files, ZMODEM (sz / rz); each
  session of ours speaks the seed link, as the floor does, and ends with
  quit, as a user's does (without it, the end waits some 40 ms for the
  peer's delayed TCP acknowledgement of the last ACK); the distance to
  the floor per round trip is what the emulated PC costs; cpu is the
  client's own processor time (user + system);
- what each pays before and after the bytes: a 1-byte getfile, and the
  file rows again with that taken off (lrzsz's start-up is some 90 ms);
- the same file rows with the machine loaded (2 x the core count of busy
  processes), ZMODEM loaded the same way;
- the answer spin: the same rows against the peer looking 100 us for the
  answer after each send, and against tovrel-amiga-sim --listen, each run
  taking the three peers in turn;
- callgrind's instructions per payload byte (1 MiB each way), paced line
  use and processor time at 115200 and 19200 both ways, on the link the
  user meets and on the seed link, with a traced run's split of the line's
  time into the bursts' pacing and the turnarounds between them, and the
  processor time of a getfile that waits 5 s on a silent simulated AMIGA;
- the extended link, paced at 115200 against the in-process simulator, one
  run each: getdisk and senddisk of a blank formatted disk, of the
  simulator's Workbench-like disk, of a half-full disk (tracks 0-79 random,
  the rest blank) and of random data, each beside the raw line's 78.2 s
  and, for random data, beside the seed protocol (TOVREL_LINK=seed).

    bench/transfer/bench.py [BUILD_DIR] [--extended-only | --headline-only | --paced-only | --spin-only]
                                                            (default: build)

--headline-only runs the blocking-peer rows, the start-up row, the loaded
rows and callgrind; --paced-only the paced line use and processor time;
--spin-only the rows against the blocking peer, the spinning peer and the
simulator, in turn.
"""
import contextlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
EXTENDED_ONLY = "--extended-only" in sys.argv[1:]
HEADLINE_ONLY = "--headline-only" in sys.argv[1:]
PACED_ONLY = "--paced-only" in sys.argv[1:]
SPIN_ONLY = "--spin-only" in sys.argv[1:]
BUILD = os.path.abspath(ARGS[0] if ARGS else os.path.join(ROOT, "build"))
TOVREL = os.path.join(BUILD, "tovrel")
SIM = os.path.join(BUILD, "tovrel-amiga-sim")
FLOOR = os.path.join(BUILD, "tovrel-floor")
PEER = os.path.join(BUILD, "tovrel-block-peer")
RUNS = int(os.environ.get("BENCH_RUNS", "7"))
TRACK = 5632
TRACKS = 160
FILE_SIZE = 16 * 1024 * 1024
DISK_SIZE = TRACKS * TRACK
SPIN_US = 100
FILE_BLOCKS = -(-FILE_SIZE // TRACK)
# Round trips: each waits for the other end's answer.
ROUND_TRIPS = {"getdisk": TRACKS + 1,              # a track each, the motor
               "senddisk": 2 * TRACKS + 2,         # a track and its ACK each, end write, motor
               "getfile": FILE_BLOCKS + 2,          # opcode, name, then a block each
               "sendfile": FILE_BLOCKS + 2}

# The floor speaks the seed link; so do ours in the rows beside it (the
# simulator would otherwise offer the extended link).
SEED = {"TOVREL_LINK": "seed"}

failures = []


def run(argv, cwd, env=None, stdin_bytes=None):
    """Runs argv; returns (wall seconds, user+sys seconds, exit status)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE if stdin_bytes is not None else None,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if stdin_bytes is not None:
        proc.stdin.write(stdin_bytes)
        proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def client_env(line, extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOVREL_")}
    env["TOVREL_COM1"] = line
    env.update(extra or {})
    return env


def client(line, pc, command, extra_env=None, code="9"):
    return run([TOVREL, "1", code], pc, client_env(line, extra_env), (command + "\r\n").encode())


def median(values):
    return sorted(values)[len(values) // 2]


def same_file(a, b):
    if not (os.path.exists(a) and os.path.exists(b) and os.path.getsize(a) == os.path.getsize(b)):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


@contextlib.contextmanager
def peer(argv):
    """An AMIGA end listening on loopback; yields its HOST:PORT."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for text in proc.stdout:
            if text.startswith("listening "):
                yield text.split()[1]
                return
        raise RuntimeError(f"{argv[0]} did not start")
    finally:
        proc.terminate()
        proc.wait()


@contextlib.contextmanager
def machine_loaded():
    """2 x the core count of busy processes for as long as the block runs."""
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(2 * os.cpu_count())]
    try:
        yield
    finally:
        for proc in busy:
            proc.kill()
            proc.wait()


def zmodem(path, work):
    """sz sends path to rz over a TCP connection on loopback; wall seconds."""
    received = os.path.join(work, "zmodem-in")
    shutil.rmtree(received, ignore_errors=True)
    os.makedirs(received)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sender = socket.create_connection(listener.getsockname())
    receiver, _ = listener.accept()
    start = time.monotonic()
    rz = subprocess.Popen(["rz", "-q", "-y"], cwd=received, stdin=receiver, stdout=receiver,
                          stderr=subprocess.DEVNULL)
    sz = subprocess.Popen(["sz", "-q", path], stdin=sender, stdout=sender, stderr=subprocess.DEVNULL)
    sz.wait()
    rz.wait()
    wall = time.monotonic() - start
    for s in (sender, receiver, listener):
        s.close()
    if not same_file(path, os.path.join(received, os.path.basename(path))):
        failures.append("ZMODEM: incomplete")
    return wall


def cases(pc, state):
    """(name, client command, floor arguments, its check, the floor's check) for each operation."""
    def pc_file(name):
        return os.path.join(pc, name)
    disk = os.path.join(state, "df0.adf")
    put = os.path.join(state, "files", "put.bin")
    return [
        ("getdisk", "getdisk got.adf", ["getdisk", "floor.adf"],
         lambda: same_file(pc_file("got.adf"), disk), lambda: same_file(pc_file("floor.adf"), disk)),
        ("senddisk", "senddisk up.adf", ["senddisk", "up2.adf"],
         lambda: same_file(pc_file("up.adf"), disk), lambda: same_file(pc_file("up2.adf"), disk)),
        ("getfile", "getfile big.bin got.bin", ["getfile", "big.bin", "floor.bin"],
         lambda: same_file(pc_file("big.bin"), pc_file("got.bin")),
         lambda: same_file(pc_file("big.bin"), pc_file("floor.bin"))),
        ("sendfile", "sendfile big.bin put.bin", ["sendfile", "big2.bin", "put.bin"],
         lambda: same_file(pc_file("big.bin"), put), lambda: same_file(pc_file("big2.bin"), put)),
    ]


def measure(peers, pc, only=None, work=None):
    """Medians of ours and the floor on each peer (label, HOST:PORT, state), and
    with work given, of ZMODEM for the files; the peers are taken in turn in
    each run, so that they meet the same conditions."""
    rows = {label: {} for label, _, _ in peers}
    for index, (name, command, floor_args, _, _) in enumerate(cases(pc, peers[0][2])):
        if only and name not in only:
            continue
        times = {label: ([], [], []) for label, _, _ in peers}
        z = []
        for _ in range(RUNS):
            for label, address, state in peers:
                _, _, _, intact, floor_intact = cases(pc, state)[index]
                ours, cpu, floor = times[label]
                for leftover in ("got.adf", "got.bin", "floor.adf", "floor.bin"):
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(os.path.join(pc, leftover))
                wall, processor, status = client("tcp:" + address, pc, command + "\r\nquit", SEED)
                ours.append(wall)
                cpu.append(processor)
                if status != 0 or not intact():
                    failures.append(f"{label}, {name}: exit {status}, intact {intact()}")
                wall, _, status = run([FLOOR, address, *floor_args], pc)
                floor.append(wall)
                if status != 0 or not floor_intact():
                    failures.append(f"{label}, {name} (floor): exit {status}, intact {floor_intact()}")
            if work and name.endswith("file"):
                z.append(zmodem(os.path.join(pc, "big.bin"), work))
        for label, (ours, cpu, floor) in times.items():
            rows[label][name] = (median(ours), median(cpu), median(floor), median(z) if z else None)
    return rows


def print_rows(title, rows):
    print(title)
    print(f"  {'operation':<10} {'ours s':>8} {'cpu s':>6} {'floor s':>8} {'ZMODEM s':>9} {'ours/ZMODEM':>12} "
          f"{'ours/floor':>11} {'(ours-floor)/round trip':>24}")
    for name, (ours, cpu, floor, z) in rows.items():
        ztext, ratio = (f"{z:9.3f}", f"{ours / z:12.2f}") if z else (f"{'-':>9}", f"{'-':>12}")
        per_trip = (ours - floor) / ROUND_TRIPS[name] * 1e6
        print(f"  {name:<10} {ours:8.3f} {cpu:6.3f} {floor:8.3f} {ztext} {ratio} {ours / floor:11.2f} "
              f"{per_trip:18.1f} us x {ROUND_TRIPS[name]}")


def start_ups(address, state, pc, work, rows):
    """What each side pays before and after the bytes: ours (the program's
    start, the link's opening, quit), the floor and ZMODEM moving a file
    of one byte, medians taken in turn as the rows are; and the 16 MiB
    rows again with these taken off."""
    write_bytes(os.path.join(state, "files", "one.bin"), b"1")
    write_bytes(os.path.join(pc, "one.bin"), b"1")
    ours, floor, z = [], [], []
    for _ in range(RUNS):
        wall, _, status = client("tcp:" + address, pc, "getfile one.bin one.got\r\nquit", SEED)
        ours.append(wall)
        if status != 0 or not same_file(os.path.join(pc, "one.got"), os.path.join(pc, "one.bin")):
            failures.append(f"start-up, ours: exit {status}")
        wall, _, status = run([FLOOR, address, "getfile", "one.bin", "one.floor"], pc)
        floor.append(wall)
        if status != 0:
            failures.append(f"start-up, floor: exit {status}")
        z.append(zmodem(os.path.join(pc, "one.bin"), work))
    ours, floor, z = median(ours), median(floor), median(z)
    print(f"a 1-byte getfile, start-up and end included: ours {ours:.3f} s, floor {floor:.3f} s, ZMODEM {z:.3f} s")
    for name in ("getfile", "sendfile"):
        if name in rows:
            o, _, f, zm = rows[name]
            print(f"  {name} 16 MiB, these taken off: ours/ZMODEM {(o - ours) / (zm - z):.2f}, "
                  f"floor/ZMODEM {(f - floor) / (zm - z):.2f} (whole: {o / zm:.2f}, {f / zm:.2f})")


def callgrind_per_byte(address, pc, command, size):
    """Instructions the client executes per payload byte (callgrind)."""
    out = os.path.join(pc, "callgrind.out")
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, TOVREL, "1", "9"],
                          cwd=pc, env=client_env("tcp:" + address), input=(command + "\r\nquit\r\n").encode(),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for text in proc.stderr.decode(errors="replace").splitlines():
        if "Collected :" in text:
            return int(text.split(":")[1].strip()) / size
    failures.append(f"callgrind {command}: no count")
    return None


def transfer_use(trace, rate):
    """The busier direction's line use, from a TOVREL_TRACE (whose lines each
    hold bytes moved at one moment): over the transfer (its characters'
    time over the time from its first byte's start to its last byte's end),
    over its bursts alone (the pacing: each burst from its first byte's
    start to its last byte's end), and the share of that time spent in the
    turnarounds between the bursts, beside what the other direction's bytes
    there take on the wire."""
    character = 10 / rate
    rows = []
    started = False
    with open(trace) as lines:
        for text in lines:
            parts = text.split()
            if len(parts) < 2 or parts[0] == "#":
                continue
            if parts[1] == "#":
                word = parts[2] if len(parts) > 2 else ""
                started = started or word in ("getfile", "sendfile")
                if word == "quit":
                    break
                continue
            if started and parts[1] in ("PC>AMIGA", "AMIGA>PC"):
                count = 0
                for field in parts[2:]:
                    if len(field) != 2 or any(c not in "0123456789ABCDEF" for c in field):
                        break
                    count += 1
                rows.append((float(parts[0]), parts[1], count))
    if not rows:
        return None
    busy = max(("PC>AMIGA", "AMIGA>PC"), key=lambda way: sum(n for _, w, n in rows if w == way))
    bursts = []      # [first line's time, last line's time, characters]
    between = 0      # the other direction's characters between the bursts
    for at, way, count in rows:
        if way != busy:
            between += count if bursts else 0
            if bursts and bursts[-1] is not None:
                bursts.append(None)
            continue
        if not bursts or bursts[-1] is None:
            bursts.append([at, at, 0])
        bursts[-1][1] = at
        bursts[-1][2] += count
    bursts = [b for b in bursts if b is not None]
    characters = sum(b[2] for b in bursts)
    span = bursts[-1][1] - bursts[0][0] + character
    in_bursts = sum(b[1] - b[0] + character for b in bursts)
    return (characters * character / span, characters * character / in_bursts,
            (span - in_bursts) / span, between * character / span)


def paced(work, pc, big):
    """Line use (ideal / achieved) and processor time, each way, at 115200 and
    19200, on the link the user meets (auto) and on the seed link; and from
    a traced run, line use over the transfer itself, over its bursts alone
    (the pacing) and the turnarounds' share."""
    sizes = {("getfile", 115200): 256 * 1024, ("getfile", 19200): 48 * 1024,
             ("sendfile", 115200): 256 * 1024, ("sendfile", 19200): 48 * 1024}
    for link in ("auto", "seed"):
        for (way, rate), size in sizes.items():
            state = os.path.join(work, f"amiga-paced-{rate}")
            line = "sim:" + state + ",paced"
            env = {"TOVREL_LINK": link}
            client(line, pc, "motoron", env)
            write_bytes(os.path.join(state, "files", "p.bin"), big[:size])
            write_bytes(os.path.join(pc, "p.bin"), big[:size])
            command = "getfile p.bin p.got\r\nquit" if way == "getfile" else "sendfile p.bin p.put\r\nquit"
            code = "9" if rate == 115200 else "6"
            wall, cpu, status = client(line, pc, command, env, code=code)
            landed = os.path.join(pc, "p.got") if way == "getfile" else os.path.join(state, "files", "p.put")
            if status != 0 or not same_file(landed, os.path.join(pc, "p.bin")):
                failures.append(f"paced {way} {rate}: exit {status}, intact {same_file(landed, os.path.join(pc, 'p.bin'))}")
            trace = os.path.join(work, "paced.trace")
            client(line, pc, command, {**env, "TOVREL_TRACE": trace}, code=code)
            use, pacing, turns, turn_bytes = transfer_use(trace, rate)
            ideal = size * 10 / rate
            print(f"paced {way} at {rate}, {link} link: {size // 1024} KiB, ideal {ideal:.2f} s, "
                  f"achieved {wall:.2f} s, line use {ideal / wall:.4f}, processor {100 * cpu / wall:.1f} % of a core; "
                  f"traced: over the transfer {use:.4f}, pacing alone {pacing:.5f}, turnarounds "
                  f"{100 * turns:.3f} % (their bytes on the wire {100 * turn_bytes:.3f} %)")


def silent_wait(work, pc):
    """Waiting on a silent AMIGA: the client should sleep, not spin."""
    wall, cpu, _ = client("sim:" + os.path.join(work, "amiga-silent"), pc, "getfile x",
                          {"TOVREL_TIMEOUT": "5", "TOVREL_SIM_OPTIONS": "--silent-after 0"})
    print(f"getfile waiting on a silent AMIGA: {wall:.2f} s wall, {cpu * 1000:.1f} ms processor "
          f"({100 * cpu / wall:.2f} % of one processor)")


def blank_ofs():
    """A freshly formatted OFS disk: the boot block's DOS type, the root
    block (its hash table empty) and its bitmap; every other byte 0."""
    block = 512
    image = bytearray(DISK_SIZE)
    image[0:4] = b"DOS\0"
    root = 880 * block

    def put_long(at, value):
        image[at:at + 4] = (value & 0xFFFFFFFF).to_bytes(4, "big")

    def checksum(start, at):
        total = sum(int.from_bytes(image[start + i:start + i + 4], "big") for i in range(0, block, 4))
        put_long(at, -total)

    put_long(root, 2)                       # T_HEADER
    put_long(root + 12, 72)                 # hash table size
    put_long(root + block - 200, -1)        # bitmap valid
    put_long(root + block - 196, 881)       # the bitmap's block
    image[root + block - 80] = 5
    image[root + block - 79:root + block - 74] = b"Blank"
    put_long(root + block - 4, 1)           # ST_ROOT
    checksum(root, root + 20)
    bitmap = 881 * block
    for i in range(4, 4 + 55 * 4):
        image[bitmap + i] = 0xFF            # every block free ...
    used = [880 - 2, 881 - 2]               # ... but the root and the bitmap
    for n in used:
        image[bitmap + 4 + (n // 32) * 4 + 3 - (n % 32) // 8] &= ~(1 << (n % 8)) & 0xFF
    checksum(bitmap, bitmap)
    return bytes(image)


def extended(work, pc):
    """The extended link's rows, paced at 115200: one run each."""
    raw = DISK_SIZE * 10 / 115200
    blank = blank_ofs()
    disks = [("blank formatted", blank), ("Workbench-like (sim default)", None),
             ("half-full (tracks 0-79 random)", os.urandom(DISK_SIZE // 2) + blank[DISK_SIZE // 2:]),
             ("random data", os.urandom(DISK_SIZE))]
    print(f"extended link, paced at 115200 against the in-process simulator; the raw line: {raw:.1f} s a disk")
    print(f"  {'disk':<32} {'link':<9} {'getdisk s':>9} {'x raw':>6} {'senddisk s':>10} {'x raw':>6}")
    seed = {}
    for name, data in disks:
        for link in (("extended", "seed") if name == "random data" else ("extended",)):
            state = os.path.join(work, f"amiga-ext-{len(seed)}-{link}")
            os.makedirs(os.path.join(state, "files"), exist_ok=True)
            if data is not None:
                write_bytes(os.path.join(state, "df0.adf"), data)
            line = "sim:" + state + ",paced"
            env = {"TOVREL_LINK": link}
            client(line, pc, "motoron", env)
            disk = open(os.path.join(state, "df0.adf"), "rb").read()
            got = os.path.join(pc, "ext-got.adf")
            if os.path.exists(got):
                os.remove(got)
            get_wall, _, get_status = client(line, pc, "getdisk ext-got.adf\r\nquit", env)
            if get_status != 0 or open(got, "rb").read() != disk:
                failures.append(f"extended getdisk {name} {link}: exit {get_status}")
            write_bytes(os.path.join(pc, "ext-send.adf"), disk)
            write_bytes(os.path.join(state, "df0.adf"), bytes(DISK_SIZE))
            send_wall, _, send_status = client(line, pc, "senddisk ext-send.adf\r\nquit", env)
            if send_status != 0 or open(os.path.join(state, "df0.adf"), "rb").read() != disk:
                failures.append(f"extended senddisk {name} {link}: exit {send_status}")
            seed[(name, link)] = (get_wall, send_wall)
            print(f"  {name:<32} {link:<9} {get_wall:9.1f} {get_wall / raw:6.3f} {send_wall:10.1f} {send_wall / raw:6.3f}")
    ext = seed[("random data", "extended")]
    plain = seed[("random data", "seed")]
    print(f"  random data, extended over seed: getdisk {ext[0] / plain[0]:.4f}, senddisk {ext[1] / plain[1]:.4f}")
    extended_check_cost(work, pc)


def extended_check_cost(work, pc):
    """What the CRCs and the checks cost a paced line: the same incompressible
    file each way, extended against seed (nothing to gain by coding, so the
    difference is the framing, the CRCs and the answers)."""
    size = 1024 * 1024
    data = os.urandom(size)
    state = os.path.join(work, "amiga-ext-cost")
    os.makedirs(os.path.join(state, "files"), exist_ok=True)
    write_bytes(os.path.join(state, "files", "c.bin"), data)
    write_bytes(os.path.join(pc, "c.bin"), data)
    line = "sim:" + state + ",paced"
    walls = {}
    for link in ("extended", "seed"):
        env = {"TOVREL_LINK": link}
        client(line, pc, "motoron", env)
        get_wall, _, get_status = client(line, pc, "getfile c.bin c.got\r\nquit", env)
        send_wall, _, send_status = client(line, pc, "sendfile c.bin c.put\r\nquit", env)
        if get_status != 0 or not same_file(os.path.join(pc, "c.got"), os.path.join(pc, "c.bin")):
            failures.append(f"check cost getfile {link}: exit {get_status}")
        if send_status != 0 or not same_file(os.path.join(state, "files", "c.put"), os.path.join(pc, "c.bin")):
            failures.append(f"check cost sendfile {link}: exit {send_status}")
        walls[link] = (get_wall, send_wall)
    ext, plain = walls["extended"], walls["seed"]
    print(f"  the checks' cost, 1 MiB random file paced at 115200: getfile {ext[0]:.2f} s against seed {plain[0]:.2f} s "
          f"({100 * (ext[0] / plain[0] - 1):+.2f} %), sendfile {ext[1]:.2f} s against {plain[1]:.2f} s "
          f"({100 * (ext[1] / plain[1] - 1):+.2f} %)")


def main():
    if EXTENDED_ONLY:
        work = tempfile.mkdtemp(prefix="tovrel-bench.")
        try:
            pc = os.path.join(work, "pc")
            os.makedirs(pc)
            extended(work, pc)
            for failure in failures:
                print("FAILED:", failure)
            return 1 if failures else 0
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if not (shutil.which("sz") and shutil.which("rz") and shutil.which("valgrind")):
        print("bench.py needs sz, rz (lrzsz) and valgrind: run scripts/setup", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="tovrel-bench.")
    try:
        pc = os.path.join(work, "pc")
        state = os.path.join(work, "amiga")
        files = os.path.join(state, "files")
        os.makedirs(pc)
        os.makedirs(files)
        big = os.urandom(FILE_SIZE)
        for path in (os.path.join(pc, "big.bin"), os.path.join(files, "big.bin")):
            write_bytes(path, big)
        write_bytes(os.path.join(pc, "big2.bin"), os.urandom(FILE_SIZE))
        for path in (os.path.join(pc, "small.bin"), os.path.join(files, "small.bin")):
            write_bytes(path, big[:1 << 20])
        write_bytes(os.path.join(pc, "up.adf"), os.urandom(DISK_SIZE))
        write_bytes(os.path.join(pc, "up2.adf"), os.urandom(DISK_SIZE))
        write_bytes(os.path.join(state, "df0.adf"), os.urandom(DISK_SIZE))

        if PACED_ONLY:
            paced(work, pc, big)
            for failure in failures:
                print("FAILED:", failure)
            return 1 if failures else 0
        print(f"medians of {RUNS} runs, unpaced, loopback TCP, {os.cpu_count()} cores")
        if HEADLINE_ONLY:
            with peer([PEER, state]) as blocking:
                rows = measure([("blocking", blocking, state)], pc, work=work)
                print_rows("against the blocking peer (tovrel-block-peer)", rows["blocking"])
                start_ups(blocking, state, pc, work, rows["blocking"])
                with machine_loaded():
                    loaded = measure([("loaded", blocking, state)], pc, only=("getfile", "sendfile"), work=work)
                print_rows(f"against the blocking peer, {2 * os.cpu_count()} busy processes running", loaded["loaded"])
                calls = {way: callgrind_per_byte(blocking, pc, f"{way} small.bin {way}-small.bin", 1 << 20)
                         for way in ("getfile", "sendfile")}
            for way, per_byte in calls.items():
                if per_byte is not None:
                    print(f"callgrind, {way} 1 MiB, blocking peer: {per_byte:.0f} instructions per payload byte")
            for failure in failures:
                print("FAILED:", failure)
            return 1 if failures else 0
        spin_state = os.path.join(work, "amiga-spin")
        shutil.copytree(state, spin_state)
        sim_state = os.path.join(work, "amiga-sim")
        with peer([PEER, state]) as blocking, peer([PEER, spin_state, "--spin", str(SPIN_US)]) as spinning, \
                peer([SIM, "--listen", "127.0.0.1:0", "--state", sim_state, "--log", os.devnull]) as sim:
            client("tcp:" + sim, pc, "motoron")
            write_bytes(os.path.join(sim_state, "files", "big.bin"), big)
            rows = measure([("blocking", blocking, state), ("spinning", spinning, spin_state),
                            ("sim", sim, sim_state)], pc, work=work)
            print_rows("against the blocking peer (tovrel-block-peer)", rows["blocking"])
            if SPIN_ONLY:
                print_rows(f"against the peer looking {SPIN_US} us for each answer before it blocks", rows["spinning"])
                print_rows("against tovrel-amiga-sim --listen", rows["sim"])
                for failure in failures:
                    print("FAILED:", failure)
                return 1 if failures else 0
            start_ups(blocking, state, pc, work, rows["blocking"])
            with machine_loaded():
                loaded = measure([("loaded", blocking, state)], pc, only=("getfile", "sendfile"), work=work)
            print_rows(f"against the blocking peer, {2 * os.cpu_count()} busy processes running", loaded["loaded"])
            print_rows(f"against the peer looking {SPIN_US} us for each answer before it blocks", rows["spinning"])
            print_rows("against tovrel-amiga-sim --listen", rows["sim"])
            calls = {way: callgrind_per_byte(blocking, pc, f"{way} small.bin {way}-small.bin", 1 << 20)
                     for way in ("getfile", "sendfile")}
        for way, per_byte in calls.items():
            if per_byte is not None:
                print(f"callgrind, {way} 1 MiB, blocking peer: {per_byte:.0f} instructions per payload byte")
        paced(work, pc, big)
        silent_wait(work, pc)
        extended(work, pc)
        for failure in failures:
            print("FAILED:", failure)
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
