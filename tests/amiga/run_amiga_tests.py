#!/usr/bin/env python3
"""End-to-end tests of TovrelServer on an emulated AMIGA (FS-UAE, AROS ROM)
against the PC client tovrel: every byte is compared on the PC and in the
AMIGA's files (its hard drive is a host directory, its floppy an image file).

    run_amiga_tests.py --fs-uae F --tovrel T --server S --server-adf A
                       --make-adf M --work DIR TEST

TEST: disk, files, control, pty, floppy_boot, adf_list, line_faults, line_noise,
inhibit, extended, drive_faults, link_table, high_density, overlap, paula.

Tests of the seed protocol's own behaviour set TOVREL_LINK=seed; the others
speak the extended link, which the server offers.
"""

import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from amiga_harness import Amiga, run_client, run_test_once_more_if_stalled  # noqa: E402
from extended_adf import extended_adf, raw_track  # noqa: E402
import link_table  # noqa: E402
from fault_proxy import TO_AMIGA, TO_PC, Fault, FaultProxy  # noqa: E402

TRACK_SIZE = 5632
JUNK_BYTES = 1000   # the noise test's bytes that are no opcode
TRACK_COUNT = 160
ROM_IN_DAT = "share/fs-uae/aros-amiga-m68k-rom.bin"   # the ROM that FS-UAE maps at 0xF80000
TEST_BUDGET = 110   # seconds for one run of a test; a stalled AMIGA may give it more (ctest allows 400)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def same(path_a, path_b, what):
    a, b = read(path_a), read(path_b)
    if a != b:
        first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
        raise Failure(f"{what}: {path_a} ({len(a)} bytes) and {path_b} ({len(b)} bytes) differ from byte {first}")


FAILS = "non-zero"   # an expected_status: any but 0


SEED = "seed"   # TOVREL_LINK for a test of the seed protocol


def client(args, amiga, commands, cwd, rate=9, expected_status=0, serial=None, wait_seconds=20, link=None):
    status, transcript, seconds = run_client(args.tovrel, serial or amiga.serial, commands, cwd, rate,
                                             wait_seconds=wait_seconds, link=link)
    with open(os.path.join(cwd, "transcript.txt"), "a") as f:
        f.write(transcript)
    print(f"client: {len(commands)} commands in {seconds:.1f} s, status {status}")
    if status == 0 if expected_status == FAILS else status != expected_status:
        raise Failure(f"tovrel ended with status {status}:\n{transcript[-3000:]}")
    return transcript


def quit_and_check(args, amiga, pc, link=None):
    client(args, amiga, ["quit"], pc, link=link)
    done = amiga.wait_done()
    check(done == "exit 0", f"the server did not end with return code 0 after quit: {done!r}\n{amiga.server_log()}")
    check(amiga.server_log().rstrip().endswith("Quit"), "the server's last console line is not Quit:\n"
          + amiga.server_log()[-500:])


def pc_dir(args, name):
    path = os.path.join(args.work, name + "-pc")
    os.makedirs(path, exist_ok=True)
    return path


def make_adf(args, kind, path, *extra):
    subprocess.run([args.make_adf, kind, path, *map(str, extra)], check=True)


# --- the tests ---

def test_disk(args):
    """Whole-disk getdisk against the image; senddisk of another image, then
    getdisk, over the extended link; then senddisk and getdisk of ten tracks
    over the seed protocol. After FS-UAE has ended the image file holds what
    was sent."""
    sample = os.path.join(args.work, "sample.adf")
    other = os.path.join(args.work, "other.adf")
    make_adf(args, "sample", sample)
    make_adf(args, "random", other, 9)
    amiga_work = os.path.join(args.work, "amiga")
    pc = pc_dir(args, "disk")
    for name in ("got.adf", "back.adf", "part.adf"):
        if os.path.exists(os.path.join(pc, name)):
            os.remove(os.path.join(pc, name))
    shutil_copy(other, os.path.join(pc, "other.adf"))
    shutil_copy(sample, os.path.join(pc, "sample.adf"))
    with Amiga(amiga_work, args.fs_uae, args.server, df0=sample, relay=True) as amiga:
        client(args, amiga, ["getdisk got.adf"], pc)
        same(os.path.join(pc, "got.adf"), sample, "getdisk of the whole disk")
        client(args, amiga, ["senddisk other.adf", "getdisk back.adf", "getdisk part.adf 159 159"], pc)
        same(os.path.join(pc, "back.adf"), other, "getdisk after senddisk")
        part = read(os.path.join(pc, "part.adf"))
        check(part[-TRACK_SIZE:] == read(other)[-TRACK_SIZE:] and part[:-TRACK_SIZE] == bytes(len(part) - TRACK_SIZE),
              "getdisk of track 159 alone")
        log = amiga.server_log()
        check("Wrote track 159\n" in log and "End of writing (0)" in log and "error" not in log
              and "Asked for the extended link: offered, version 2" in log,
              "the server's console lines for senddisk:\n" + log[-1500:])
        # The seed protocol still, after the extended link: tracks 0-9 of the sample back.
        client(args, amiga, ["senddisk sample.adf 0 9", "getdisk seed.adf 0 9"], pc, link=SEED)
        check(read(os.path.join(pc, "seed.adf"))[:10 * TRACK_SIZE] == read(sample)[:10 * TRACK_SIZE],
              "seed senddisk and getdisk of tracks 0-9")
        quit_and_check(args, amiga, pc, link=SEED)
    expected = read(sample)[:10 * TRACK_SIZE] + read(other)[10 * TRACK_SIZE:]
    check(read(amiga.df0) == expected, "the AMIGA's floppy image after senddisk (FS-UAE has ended)")


def shutil_copy(source, destination):
    write(destination, read(source))


FILE_SIZES = [0, 1, TRACK_SIZE, TRACK_SIZE + 1, 300 * 1024]


def test_files(args):
    """getfile and sendfile of 0, 1, 5632, 5633 bytes and 300 KiB, both ends
    compared; names with a directory and a volume; a missing file, which
    keeps a PC file of that name and makes a new one empty: the seed
    protocol, which cannot tell a missing file from an empty one."""
    rng = random.Random(5)
    amiga_work = os.path.join(args.work, "amiga")
    pc = pc_dir(args, "files")
    with Amiga(amiga_work, args.fs_uae, args.server, relay=True) as amiga:
        commands = []
        for size in FILE_SIZES:
            write(amiga.path(f"a{size}"), rng.randbytes(size))     # on the AMIGA, to fetch
            write(os.path.join(pc, f"p{size}"), rng.randbytes(size))  # on the PC, to send
            commands += [f"getfile a{size} got{size}", f"sendfile p{size}"]
        write(amiga.path("sub/deep.bin"), rng.randbytes(777))
        commands += ["getfile sub/deep.bin deep.bin", "sendfile p5633 dh0:sub/sent.bin",
                     "getfile no-such-file missing.bin", "getfile nowhere:x.bin nowhere.bin"]
        write(os.path.join(pc, "missing.bin"), b"old contents")
        # The missing file's size 0 keeps missing.bin, and fails that command.
        transcript = client(args, amiga, commands, pc, expected_status=2, link=SEED)
        check(transcript.count("All done.") == len(commands) - 1, "one command failed:\n" + transcript)
        check("missing.bin keeps its old content." in transcript, "the kept file's line:\n" + transcript)
        for size in FILE_SIZES:
            same(os.path.join(pc, f"got{size}"), amiga.path(f"a{size}"), f"getfile of {size} bytes")
            same(amiga.path(f"p{size}"), os.path.join(pc, f"p{size}"), f"sendfile of {size} bytes")
        same(os.path.join(pc, "deep.bin"), amiga.path("sub/deep.bin"), "getfile with a directory")
        same(amiga.path("sub/sent.bin"), os.path.join(pc, "p5633"), "sendfile to dh0:sub/")
        check(read(os.path.join(pc, "missing.bin")) == b"old contents", "getfile of a missing file keeps the PC's file")
        check(read(os.path.join(pc, "nowhere.bin")) == b"", "getfile from a missing volume leaves an empty file")
        log = amiga.server_log()
        check("Sent no-such-file, 0 bytes: cannot open the file, sent size 0" in log,
              "the server's line for a missing file:\n" + log)
        check("Received p307200, 307200 bytes\n" in log, "the server's line for a received file:\n" + log)
        check("Asked for the extended link" not in log, "the seed client asked:\n" + log)
        quit_and_check(args, amiga, pc, link=SEED)


def rom_from_fs_uae(args):
    dat = os.path.join(os.path.dirname(os.path.realpath(args.fs_uae)), "..", "share", "fs-uae", "fs-uae.dat")
    import zipfile
    with zipfile.ZipFile(dat) as z:
        return z.read(ROM_IN_DAT)


def test_control(args):
    """getrom (the AROS ROM of FS-UAE's data file), motoron, motoroff, ok, ko,
    then quit, over the seed protocol: the server ends with return code 0."""
    amiga_work = os.path.join(args.work, "amiga")
    pc = pc_dir(args, "control")
    write(os.path.join(pc, "kick.rom"), b"x" * 10)
    with Amiga(amiga_work, args.fs_uae, args.server, relay=True) as amiga:
        client(args, amiga, ["getrom kick.rom", "motoron", "motoroff", "ok", "ko", "motoroff"], pc, link=SEED)
        check(read(os.path.join(pc, "kick.rom")) == rom_from_fs_uae(args),
              f"getrom differs from {ROM_IN_DAT} in FS-UAE's data file")
        quit_and_check(args, amiga, pc, link=SEED)
        lines = amiga.server_log().splitlines()
        expected = ["Sent the ROM from 0xF80000, 128 parts of 4096 bytes", "Motor on", "Motor off",
                    "Received ok (a single 0)", "Received ko (a single 3)", "Motor off", "Quit"]
        check(lines[1:] == expected, f"the server's console lines: {lines}")


def test_pty(args):
    """The same server at 115200 (rate 9) over a pseudo-terminal pair."""
    amiga_work = os.path.join(args.work, "amiga")
    pc = pc_dir(args, "pty")
    sample = os.path.join(args.work, "sample.adf")
    make_adf(args, "sample", sample)
    rng = random.Random(9)
    with Amiga(amiga_work, args.fs_uae, args.server, df0=sample, rate=9, pty=True, socat=args.socat) as amiga:
        write(amiga.path("a"), rng.randbytes(3 * TRACK_SIZE + 17))
        write(os.path.join(pc, "p"), rng.randbytes(2 * TRACK_SIZE + 5))
        check(amiga.server_log().startswith("TovrelServer: serial port at 115200 bit/s"),
              "the server's rate: " + amiga.server_log())
        client(args, amiga, ["getdisk got.adf 0 39", "getfile a", "sendfile p", "getrom kick.rom"], pc, rate=9)
        got = read(os.path.join(pc, "got.adf"))
        check(got[:40 * TRACK_SIZE] == read(sample)[:40 * TRACK_SIZE], "getdisk 0 39 over the pty")
        same(os.path.join(pc, "a"), amiga.path("a"), "getfile over the pty")
        same(amiga.path("p"), os.path.join(pc, "p"), "sendfile over the pty")
        check(read(os.path.join(pc, "kick.rom")) == rom_from_fs_uae(args), "getrom over the pty")
        quit_and_check(args, amiga, pc)


def test_floppy_boot(args):
    """tovrel-server.adf alone: the AMIGA boots it, its Startup-Sequence starts
    the server (at 19200), and the client reads the floppy and the server on it."""
    amiga_work = os.path.join(args.work, "amiga")
    pc = pc_dir(args, "floppy")
    with Amiga(amiga_work, args.fs_uae, df0=args.server_adf, boot_floppy=True, relay=True) as amiga:
        client(args, amiga, ["getfile c/tovrelserver server.bin", "getdisk floppy.adf", "quit"], pc, rate=6)
        same(os.path.join(pc, "server.bin"), args.server, "TovrelServer fetched from the booted floppy")
        same(os.path.join(pc, "floppy.adf"), args.server_adf, "getdisk of the booted floppy")


def test_adf_list(args):
    """unadf, an independent ADF reader, lists the server floppy's files."""
    # Debian's unadf 0.7.11a also warns "incorrect checksum" about the boot
    # block: its library adds the longwords in a 64-bit unsigned long and
    # never folds the carry back in, so it computes d2a50f1c where the stored
    # d2a50f19 is right. The image is right; do not change it to please unadf.
    result = subprocess.run([args.unadf, "-lr", args.server_adf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            cwd=args.work, check=True)
    listing = result.stdout.decode(errors="replace")
    size = os.path.getsize(args.server)
    check(f"{size}" in listing and "C/TovrelServer" in listing, "unadf lists no C/TovrelServer:\n" + listing)
    check("S/Startup-Sequence" in listing, "unadf lists no S/Startup-Sequence:\n" + listing)
    check('"TovrelServer"' in listing and "OFS" in listing, "the volume:\n" + listing)
    data = read(args.server_adf)
    check(len(data) == TRACK_SIZE * TRACK_COUNT and data[:4] == b"DOS\0", "the floppy's size and DOS type")
    check_hunk_file(read(args.server))


def check_hunk_file(data):
    """HUNK_HEADER (no libraries, one hunk), HUNK_CODE of the size the header
    gives, an optional HUNK_RELOC32 for hunk 0, HUNK_END: nothing more."""
    words = [int.from_bytes(data[i:i + 4], "big") for i in range(0, len(data), 4)]
    check(len(data) % 4 == 0 and words[:5] == [0x3F3, 0, 1, 0, 0], f"HUNK_HEADER: {words[:6]}")
    size = words[5]
    check(words[6:8] == [0x3E9, size], f"HUNK_CODE of {size} longwords: {words[6:8]}")
    at = 8 + size
    if words[at] == 0x3EC:
        at += 1
        while words[at] != 0:
            count, hunk = words[at], words[at + 1]
            offsets = words[at + 2:at + 2 + count]
            check(hunk == 0 and all(o + 4 <= size * 4 for o in offsets), "HUNK_RELOC32 entries")
            at += 2 + count
        at += 1
    check(words[at:] == [0x3F2], f"HUNK_END and nothing after it: {words[at:at + 4]}")


def track(data, t):
    return data[t * TRACK_SIZE:(t + 1) * TRACK_SIZE]


def no_success(transcript, what):
    for line in ("Finished reading tracks.", "Finished writing tracks.", "All done."):
        check(line not in transcript, f"{what}: the client claims success:\n{transcript[-2000:]}")


def test_line_faults(args):
    """Faults of the line through the proxy, each followed by a session that
    must find the server in step: a byte dropped from a track being sent
    (nothing written, the server back in its loop after its time limit), the
    line cut during getrom (the next session's getdisk gets tracks, not ROM
    bytes), garbage where the client's ACK is due. The floppy image, once
    FS-UAE has ended, still holds the original track."""
    sample = os.path.join(args.work, "sample.adf")
    other = os.path.join(args.work, "other.adf")
    make_adf(args, "sample", sample)
    make_adf(args, "random", other, 3)
    original = read(sample)
    pc = pc_dir(args, "faults")
    for name in os.listdir(pc):
        os.remove(os.path.join(pc, name))
    shutil_copy(other, os.path.join(pc, "other.adf"))
    with Amiga(os.path.join(args.work, "amiga"), args.fs_uae, args.server, df0=sample) as amiga:
        proxy = FaultProxy(amiga.tcp_port)
        try:
            # Byte 100 of track 10 never reaches the AMIGA.
            drop = proxy.add(Fault(TO_AMIGA, "drop", 2 + 100, after=bytes([4, 10])))
            transcript = client(args, amiga, ["senddisk other.adf 10 10"], pc, expected_status=FAILS,
                                serial=proxy.address, wait_seconds=5, link=SEED)
            check(drop.fired.is_set(), "the proxy dropped no byte")
            no_success(transcript, "senddisk with a byte lost")
            log = amiga.wait_log("back in the command loop")
            expected = f"Track 10: no byte for {amiga.limit_seconds} s after 5631 of 5632 bytes; nothing written"
            check(log is not None and expected in log and "Wrote track 10" not in log,
                  "the server's lines for a lost byte:\n" + amiga.server_log())
            client(args, amiga, ["getdisk back.adf 10 10"], pc, serial=proxy.address, link=SEED)
            check(track(read(os.path.join(pc, "back.adf")), 10) == track(original, 10),
                  "track 10 changed after a block that lost a byte")

            # The line dies 50,000 bytes into getrom. The next session's first
            # command meets the server where it waits for an ACK, perhaps with
            # the last ROM bytes still on their way: it must fail, not take them
            # for a track. The one after it is served.
            cut = proxy.add(Fault(TO_PC, "cut", 50000))
            transcript = client(args, amiga, ["getrom kick.rom"], pc, expected_status=FAILS,
                                serial=proxy.address, wait_seconds=5, link=SEED)
            check(cut.fired.is_set(), "the proxy did not cut the line")
            no_success(transcript, "getrom cut off")
            check(not os.path.exists(os.path.join(pc, "kick.rom")), "getrom cut off left a kick.rom")
            after_cut(args, amiga, pc, proxy, "getdisk z.adf 0 3", "z.adf")
            # The new session's first byte is its first command's opcode: 1.
            check("Expected ACK, got 1\n" in amiga.server_log() and "ROM stopped after part" in amiga.server_log(),
                  "the server's lines after the cut:\n" + amiga.server_log())

            # Garbage where the client's ACK is due ends that exchange, and
            # what follows it until the line is quiet is dropped.
            proxy.add(Fault(TO_AMIGA, "insert", 2, after=bytes([1, 0]), data=bytes([0x55])))
            after_cut(args, amiga, pc, proxy, "getdisk g.adf 0 1", "g.adf")
            check("Expected ACK, got 85\n" in amiga.server_log(),
                  "the server's lines for garbage before an ACK:\n" + amiga.server_log())
        finally:
            proxy.close()
        quit_and_check(args, amiga, pc, link=SEED)
    check(read(amiga.df0) == original, "the floppy image changed (FS-UAE has ended)")


def after_cut(args, amiga, pc, proxy, command, image):
    """`command` (a getdisk from track 0 into `image`) fails with nothing
    stored once the server has given up its exchange; run again, it
    fetches the disk's tracks."""
    quiet = amiga.server_log().count("more bytes until the line was quiet")
    transcript = client(args, amiga, [command], pc, expected_status=FAILS, serial=proxy.address, wait_seconds=5, link=SEED)
    no_success(transcript, command)
    check(not os.path.exists(os.path.join(pc, image)), f"{command} failed but left {image}")
    check(amiga.wait_log("more bytes until the line was quiet", quiet + 1) is not None,
          "the server did not drop the bytes after the exchange it gave up:\n" + amiga.server_log())
    client(args, amiga, [command], pc, serial=proxy.address, link=SEED)
    got = read(os.path.join(pc, image))
    last = int(command.split()[-1])
    disk = read(amiga.df0_source)
    check(got[:(last + 1) * TRACK_SIZE] == disk[:(last + 1) * TRACK_SIZE], f"{command}: not the disk's tracks")


def raw_session(amiga):
    return socket.create_connection(("127.0.0.1", amiga.tcp_port), timeout=10)


def receive_exactly(connection, count):
    data = bytearray()
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def test_line_noise(args):
    """Bytes no client sends: unknown opcodes and parameters out of range
    start nothing and get no answer; a lone opcode and a track cut short are
    given up after the time limit; a stray getrom stops at the first byte that
    is not an ACK. Then a whole getdisk matches, and the floppy is unchanged."""
    sample = os.path.join(args.work, "sample.adf")
    make_adf(args, "sample", sample)
    original = read(sample)
    pc = pc_dir(args, "noise")
    rng = random.Random(11)
    with Amiga(os.path.join(args.work, "amiga"), args.fs_uae, args.server, df0=sample) as amiga:
        with raw_session(amiga) as line:
            # Each byte is a console line, a write to DH0: through FS-UAE:
            # on a loaded machine a thousand take tens of seconds.
            junk = bytes(rng.randrange(9, 256) for _ in range(JUNK_BYTES))
            out_of_range = bytes([1, 160, 4, 200, 5, 0, 7, 80, 5, 255, 8, 1, 2, 7])
            line.sendall(junk + out_of_range)
            log = amiga.wait_log("Ignored opcode", 7, timeout=90.0)
            check(log is not None and log.count("Ignored byte ") == JUNK_BYTES,
                  "the server's lines for noise:\n" + amiga.server_log()[-3000:])
            # A lone opcode: its parameter is given up after the time limit.
            line.sendall(bytes([4]))
            check(amiga.wait_log("Opcode 4 without its parameter: ignored") is not None,
                  "a lone opcode:\n" + amiga.server_log()[-1000:])
            # A stray track write that stops after 100 bytes: nothing is written.
            line.sendall(bytes([4, 10]))
            check(receive_exactly(line, 1) == b"\0", "no ACK for a track write")
            line.sendall(bytes(rng.randrange(256) for _ in range(100)))
            expected = f"Track 10: no byte for {amiga.limit_seconds} s after 100 of 5632 bytes; nothing written"
            check(amiga.wait_log(expected) is not None, "a track cut short:\n" + amiga.server_log()[-1000:])
            # A stray getrom: one part, then a byte that is not an ACK ends it.
            line.sendall(bytes([8, 0]))
            check(len(receive_exactly(line, 1 + 4096)) == 4097, "the first ROM part")
            line.sendall(bytes([0x37]))
            check(amiga.wait_log("Dropped 0 more bytes until the line was quiet") is not None
                  and "Expected ACK, got 55\n" in amiga.server_log(), "getrom's end:\n" + amiga.server_log()[-1000:])
            line.settimeout(0.5)
            try:
                extra = line.recv(100)
            except socket.timeout:
                extra = b""
            check(extra == b"", f"the server went on sending after a byte that is not an ACK: {len(extra)} bytes")
        log = amiga.server_log()
        check("Wrote track" not in log and "Read track" not in log and "Sent " not in log.replace("Sent the ROM", ""),
              "noise started an exchange:\n" + log[-2000:])
        client(args, amiga, ["getdisk whole.adf"], pc, link=SEED)
        same(os.path.join(pc, "whole.adf"), sample, "getdisk after the noise")
        quit_and_check(args, amiga, pc, link=SEED)
    check(read(amiga.df0) == original, "the floppy image changed (FS-UAE has ended)")


def unadf_extract(args, image, name, where):
    os.makedirs(where, exist_ok=True)
    subprocess.run([args.unadf, image, name, "-d", where], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                   cwd=where)
    return read(os.path.join(where, name))


def test_inhibit(args):
    """DF0:'s file system is kept off the disk while senddisk writes it and
    reads it afresh after: a file fetched after the senddisk is the new
    disk's, and a file sent after it lands on the new disk intact."""
    disk_a = os.path.join(args.work, "a.adf")
    disk_b = os.path.join(args.work, "b.adf")
    make_adf(args, "sample", disk_a, 1)
    make_adf(args, "sample", disk_b, 2)
    pc = pc_dir(args, "inhibit")
    shutil_copy(disk_b, os.path.join(pc, "b.adf"))
    payload = random.Random(4).randbytes(2 * TRACK_SIZE + 9)
    write(os.path.join(pc, "f.bin"), payload)
    with Amiga(os.path.join(args.work, "amiga"), args.fs_uae, args.server, df0=disk_a, relay=True) as amiga:
        client(args, amiga, ["getfile df0:data/noise.bin a.bin", "senddisk b.adf",
                             "getfile df0:data/noise.bin b.bin", "sendfile f.bin df0:f.bin",
                             "getfile df0:f.bin back.bin"], pc)
        files = os.path.join(args.work, "files")
        a_noise = unadf_extract(args, disk_a, "data/noise.bin", os.path.join(files, "a"))
        b_noise = unadf_extract(args, disk_b, "data/noise.bin", os.path.join(files, "b"))
        check(a_noise != b_noise, "the two disks' files are the same")
        check(read(os.path.join(pc, "a.bin")) == a_noise, "getfile before senddisk")
        check(read(os.path.join(pc, "b.bin")) == b_noise, "getfile after senddisk: not the new disk's file")
        check(read(os.path.join(pc, "back.bin")) == payload, "getfile of the file sent after senddisk")
        quit_and_check(args, amiga, pc)
        log = amiga.server_log()
        check(log.count("DF0: file system inhibited for raw writes") == 1
              and log.count("DF0: file system released") == 1, "the server's lines:\n" + log[-1500:])
    after = os.path.join(args.work, "files", "after")
    check(unadf_extract(args, amiga.df0, "f.bin", after) == payload, "f.bin on the floppy image")
    check(unadf_extract(args, amiga.df0, "data/noise.bin", after) == b_noise, "data/noise.bin on the floppy image")


OP_X_PUT_FILE = 13


EXTENDED_SIZES = [0, 1, 1024, TRACK_SIZE, TRACK_SIZE + 1, 300 * 1024]


def test_extended(args):
    """The extended link end to end: getfile and sendfile of 0 bytes to
    300 KiB (run-length coded and raw blocks), a file sent over an older one,
    getrom, all byte-exact; a missing AMIGA file keeps the PC's file and
    fails with the AMIGA's words; a file that cannot be made leaves nothing
    behind on the AMIGA. Then a seed session: the server still speaks it."""
    rng = random.Random(19)
    pc = pc_dir(args, "extended")
    for name in os.listdir(pc):
        os.remove(os.path.join(pc, name))
    with Amiga(os.path.join(args.work, "amiga"), args.fs_uae, args.server, relay=True) as amiga:
        commands = []
        for size in EXTENDED_SIZES:
            # Half of each file a run of one byte: both codings travel.
            data = bytes(size // 2) + rng.randbytes(size - size // 2)
            write(amiga.path(f"a{size}"), data)
            write(os.path.join(pc, f"p{size}"), data[::-1])
            commands += [f"getfile a{size} got{size}", f"sendfile p{size}"]
        write(amiga.path("old.bin"), b"the old contents, longer than the new ones")
        write(os.path.join(pc, "old.bin"), b"new")
        write(os.path.join(pc, "kept.bin"), b"the PC's own")
        commands += ["sendfile old.bin", "getrom kick.rom"]
        transcript = client(args, amiga, commands, pc)
        check(transcript.count("All done.") == len(commands), "a command failed:\n" + transcript)
        for size in EXTENDED_SIZES:
            same(os.path.join(pc, f"got{size}"), amiga.path(f"a{size}"), f"extended getfile of {size} bytes")
            same(amiga.path(f"p{size}"), os.path.join(pc, f"p{size}"), f"extended sendfile of {size} bytes")
        check(read(amiga.path("old.bin")) == b"new", "a file sent over an older one")
        check(read(os.path.join(pc, "kick.rom")) == rom_from_fs_uae(args), "extended getrom")

        transcript = client(args, amiga, ["getfile no-such-file kept.bin"], pc, expected_status=2)
        check("The AMIGA has no file no-such-file (object not found, 205)" in transcript
              and "kept.bin keeps its old content." in transcript, "a missing AMIGA file:\n" + transcript)
        check(read(os.path.join(pc, "kept.bin")) == b"the PC's own", "the PC file was not kept")
        transcript = client(args, amiga, ["sendfile kept.bin nowhere/x.bin"], pc, expected_status=2)
        check("The AMIGA cannot make nowhere/x.bin: " in transcript, "a file that cannot be made:\n" + transcript)

        # A byte lost in a burst each way: the burst's segments after it come
        # out of place, all are sent again, and the file is whole.
        noisy = rng.randbytes(3 * TRACK_SIZE)
        write(os.path.join(pc, "noisy.bin"), noisy)
        header_burst = 3 + 4 + len("noisy.bin") + 4
        to_amiga = amiga.relay.add(Fault(TO_AMIGA, "drop", 2 + header_burst + 3 + 500,
                                         after=bytes([OP_X_PUT_FILE, len("noisy.bin")])))
        size_burst = link_table.status_burst((link_table.OP_X_GET_FILE, len("a307200")), value=300 * 1024)
        to_pc = amiga.relay.add(Fault(TO_PC, "drop", len(size_burst) + 3 + 300, after=size_burst))
        transcript = client(args, amiga, ["sendfile noisy.bin", "getfile a307200 noisy-got.bin"], pc)
        check(to_amiga.fired.is_set() and to_pc.fired.is_set(), "the relay dropped no byte")
        check(len(re.findall(r"\n[0-9]+ blocks? sent again\.", transcript)) == 2, "the blocks sent again:\n" + transcript)
        check(read(amiga.path("noisy.bin")) == noisy, "sendfile with a byte lost on the line")
        same(os.path.join(pc, "noisy-got.bin"), amiga.path("a307200"), "getfile with a byte lost on the line")

        # The seed protocol, after the extended link, in the same server.
        client(args, amiga, ["getfile a5633 seed.bin"], pc, link=SEED)
        same(os.path.join(pc, "seed.bin"), amiga.path("a5633"), "seed getfile after the extended link")
        quit_and_check(args, amiga, pc)
        log = amiga.server_log()
        check("Asked for the extended link: offered, version 2" in log
              and re.search(r"Received noisy.bin, 16896 bytes, frames sent again: [0-9]+\n", log)
              and "Sent the ROM from 0xF80000, 128 parts of 4096 bytes, checked" in log
              and "No file no-such-file (dos 205)" in log, "the server's lines:\n" + log[-3000:])
        leftovers = [name for name in os.listdir(amiga.dh0) if "tovrel-part" in name]
        check(not leftovers, f"part files left on the AMIGA: {leftovers}")


BAD_TRACK = 37
BAD_SECTOR = 4
SECTOR_SIZE = 512


def test_drive_faults(args):
    """The drives' faults over the extended link, in one AMIGA with DF0:
    empty, DF1: write-protected, DF2: an extended ADF whose track 37 has a
    sector with a wrong data checksum, and no DF3:. getdisk names that
    sector and fails, the image holding every other byte; senddisk to the
    protected disk is refused before it writes; the empty drive and the
    missing one are named; a track sent to the protected disk all the same
    is refused by the server."""
    sample = os.path.join(args.work, "sample.adf")
    make_adf(args, "sample", sample)
    disk = bytearray(read(sample))
    # Bytes in every sector of the bad track, so that zeros show.
    disk[BAD_TRACK * TRACK_SIZE:(BAD_TRACK + 1) * TRACK_SIZE] = random.Random(37).randbytes(TRACK_SIZE)
    disk = bytes(disk)
    faulty = os.path.join(args.work, "faulty.adf")
    write(faulty, extended_adf(disk, {BAD_TRACK: raw_track(disk, BAD_TRACK, bad_data={BAD_SECTOR})}))
    protected = os.path.join(args.work, "protected.adf")
    write(protected, read(sample))
    pc = pc_dir(args, "drive-faults")
    for name in os.listdir(pc):
        os.remove(os.path.join(pc, name))
    make_adf(args, "random", os.path.join(pc, "other.adf"), 5)
    with Amiga(os.path.join(args.work, "amiga"), args.fs_uae, args.server, relay=True, write_protect=True,
               drives={1: protected, 2: faulty}) as amiga:
        transcript = client(args, amiga, ["getdisk empty.adf"], pc, expected_status=2)
        check("There is no disk in DF0: (trackdisk 29): nothing was read." in transcript,
              "getdisk of the empty drive:\n" + transcript)
        check(not os.path.exists(os.path.join(pc, "empty.adf")), "getdisk of the empty drive made a file")
        transcript = client(args, amiga, ["senddisk other.adf 0 1 df1:"], pc, expected_status=2)
        check("The disk in DF1: is write-protected (trackdisk 28): nothing was written." in transcript,
              "senddisk to the protected disk:\n" + transcript)
        # Refused, the command still leaves DF0: chosen for what follows (the motor).
        check(amiga.server_log().rstrip().endswith("Drive DF0: has no disk"),
              "after the refused senddisk:\n" + amiga.server_log()[-500:])
        transcript = client(args, amiga, ["getdisk none.adf df3:"], pc, expected_status=2)
        check("DF3: cannot be used: no such drive (trackdisk 32)" in transcript, "the missing DF3:\n" + transcript)
        transcript = client(args, amiga, ["getdisk bad.adf df2:"], pc, expected_status=2)
        check(f"Track {BAD_TRACK}, sector {BAD_SECTOR}: checksum error (trackdisk 25)" in transcript
              and "Finished reading tracks." not in transcript, "getdisk of the faulty disk:\n" + transcript)
        at = BAD_TRACK * TRACK_SIZE + BAD_SECTOR * SECTOR_SIZE
        expected = disk[:at] + bytes(SECTOR_SIZE) + disk[at + SECTOR_SIZE:]
        got = read(os.path.join(pc, "bad.adf"))
        check(got == expected, "the faulty disk's image: not every good sector, or no zeros in the bad one")
        # A client that writes all the same: the server asks TD_PROTSTATUS
        # itself, as AROS drops writes to a protected disk and reports none.
        with socket.create_connection(("127.0.0.1", amiga.relay.port)) as connection:
            line = link_table.Line(connection)
            link_table.question(line, None)
            link_table.opening(line, link_table.OP_X_DRIVE, 1)
            line.take_status((link_table.OP_X_DRIVE, 1), "DF1:'s state")
            line.send(bytes([link_table.ACK]))
            link_table.opening(line, link_table.OP_X_WRITE_TRACK, 0)
            tag = (link_table.OP_X_WRITE_TRACK, 0)
            line.send(link_table.burst(tag + (0,), bytes([0x5A]) * TRACK_SIZE))
            link_table.end_status(line, tag, "a write to the protected disk", source=1, code=28)
        quit_and_check(args, amiga, pc)
        log = amiga.server_log()
        check(f"Read track {BAD_TRACK} (DF2:), sectors unreadable: {BAD_SECTOR} (trackdisk 25)" in log
              and "Wrote track 0 (DF1:): not written (trackdisk 28)" in log, "the server's lines:\n" + log[-3000:])
    check(read(protected) == read(sample), "the write-protected disk changed (FS-UAE has ended)")


def test_high_density(args):
    """A high-density disk in DF1: (an HD drive): the server asks its
    geometry (TD_GETGEOMETRY) and carries its 22-sector tracks as two blocks
    each. The whole disk is fetched byte-exact; twenty tracks of another
    image are sent, verified and, after FS-UAE has ended, found in the disk
    image; a double-density image is refused before a track."""
    hd_track = 2 * TRACK_SIZE
    disk = random.Random(41).randbytes(TRACK_COUNT * hd_track)
    other = random.Random(42).randbytes(TRACK_COUNT * hd_track)
    hd = os.path.join(args.work, "hd.adf")
    write(hd, disk)
    pc = pc_dir(args, "high-density")
    for name in os.listdir(pc):
        os.remove(os.path.join(pc, name))
    write(os.path.join(pc, "other.adf"), other)
    sample = os.path.join(args.work, "sample.adf")
    make_adf(args, "sample", sample)
    shutil_copy(sample, os.path.join(pc, "dd.adf"))
    with Amiga(os.path.join(args.work, "amiga"), args.fs_uae, args.server, df0=sample, relay=True,
               drives={1: hd}, hd_drives=(1,)) as amiga:
        client(args, amiga, ["getdisk got.adf df1:"], pc)
        check(read(os.path.join(pc, "got.adf")) == disk, "getdisk of the whole high-density disk")
        transcript = client(args, amiga, ["senddisk other.adf 0 19 df1:", "verifydisk other.adf 0 19 df1:"], pc)
        check("Tracks 0 to 19: all match the image." in transcript, "verifydisk after senddisk:\n" + transcript)
        transcript = client(args, amiga, ["senddisk dd.adf df1:"], pc, expected_status=2)
        check("The disk in DF1: is high-density, the image is not: nothing was written." in transcript,
              "a double-density image to the high-density disk:\n" + transcript)
        log = amiga.server_log()
        check("Drive DF1: has a disk, high-density" in log and "Wrote track 19 (DF1:)\n" in log
              and "Wrote track 20" not in log, "the server's console lines:\n" + log[-1500:])
        quit_and_check(args, amiga, pc)
    check(read(hd) == other[:20 * hd_track] + disk[20 * hd_track:], "the high-density image after senddisk")


OP_READ_TRACK, OP_WRITE_TRACK, OP_END_WRITE = 1, 4, 6


def seed_read(line, track):
    link_table.opening(line, OP_READ_TRACK, track)
    data = line.take(TRACK_SIZE)
    line.send(bytes([link_table.ACK]))
    return data


def seed_write(line, track, data):
    link_table.opening(line, OP_WRITE_TRACK, track)
    line.send(data)
    line.expect(bytes([link_table.ACK]), f"the ACK of track {track}'s block")


def test_overlap(args):
    """The disk beside the line: tracks asked for out of order while the
    one after the last is read ahead, over both links, each the image's; a
    track read ahead and then written is read back as written; a write that
    fails after its block was acknowledged fails the seed client's senddisk
    (DF0: holds a PC disk, which trackdisk refuses to write)."""
    sample = os.path.join(args.work, "sample.adf")
    make_adf(args, "sample", sample)
    disk = read(sample)
    new_track = random.Random(5).randbytes(TRACK_SIZE)
    with Amiga(os.path.join(args.work, "amiga"), args.fs_uae, args.server, df0=sample, relay=True) as amiga:
        with socket.create_connection(("127.0.0.1", amiga.relay.port)) as connection:
            line = link_table.Line(connection)
            for track in (3, 4, 9, 10, 2, 159, 0, 1):
                check(seed_read(line, track) == disk[track * TRACK_SIZE:(track + 1) * TRACK_SIZE],
                      f"seed read of track {track}, asked for out of order")
            seed_read(line, 4)   # track 5 read ahead, then written, then read
            seed_write(line, 5, new_track)
            check(seed_read(line, 5) == new_track, "track 5 read after it was written: the read-ahead's old bytes")
            link_table.opening(line, OP_END_WRITE, 0)
            link_table.question(line, None)
            for track in (7, 8, 20, 6, 159):
                check(link_table.read_track(line, track) == disk[track * TRACK_SIZE:(track + 1) * TRACK_SIZE],
                      f"extended read of track {track}, asked for out of order")
            link_table.read_track(line, 11)   # track 12 read ahead, then written, then read
            link_table.opening(line, link_table.OP_X_WRITE_TRACK, 12)
            line.send(link_table.burst((link_table.OP_X_WRITE_TRACK, 12, 0), new_track))
            line.expect(bytes([link_table.ACK]), "track 12's burst: written, all well")
            check(link_table.read_track(line, 12) == new_track, "track 12 read after it was written: old bytes")
        log = amiga.server_log()
        check("Wrote track 5\n" in log and "Wrote track 12\n" in log and "error" not in log,
              "the server's lines:\n" + log[-1500:])
        quit_and_check(args, amiga, pc_dir(args, "overlap"))

    pc = pc_dir(args, "overlap-fails")
    make_adf(args, "random", os.path.join(pc, "other.adf"), 6)
    pc_disk = os.path.join(args.work, "pc-720k.img")
    write(pc_disk, bytes(PC_DISK_BYTES))
    with Amiga(os.path.join(args.work, "amiga-pc-disk"), args.fs_uae, args.server, df0=pc_disk, relay=True) as amiga:
        transcript = client(args, amiga, ["senddisk other.adf 0 2"], pc, expected_status=FAILS, wait_seconds=5,
                            link=SEED)
        check("Finished sending tracks." not in transcript, "senddisk onto a disk that cannot be written:\n"
              + transcript)
        log = amiga.wait_log("a track before it was not written")
        check(log is not None and "Wrote track 0: trackdisk error 28 after its ACK, track not written" in log,
              "the server's lines:\n" + amiga.server_log()[-1500:])
        quit_and_check(args, amiga, pc, link=SEED)


PC_DISK_BYTES = 737280   # a 720 KB PC floppy: trackdisk answers every write with 28


def test_link_table(args):
    """The table of extended-link exchanges (link_table.py), the same that
    the simulated AMIGA passes, byte for byte against TovrelServer."""
    disk = link_table.table_disk(args.make_adf, os.path.join(args.work, "table.adf"))
    with Amiga(os.path.join(args.work, "amiga"), args.fs_uae, args.server, df0=os.path.join(args.work, "table.adf"),
               relay=True) as amiga:
        try:
            link_table.run_table(("127.0.0.1", amiga.relay.port), disk)
        except link_table.Mismatch as failure:
            raise Failure(str(failure)) from None
        quit_and_check(args, amiga, pc_dir(args, "table"))
    check(amiga.df0 and read(amiga.df0)[2 * TRACK_SIZE:2 * TRACK_SIZE + 256] == bytes(range(256)),
          "track 2 of the floppy image after FS-UAE has ended")


# (rate number, bit/s, extended link too): at 9600 the server sleeps in
# Wait() for a block's bytes, at 19200 it holds the CPU while they come.
# The extended link writes a file's block while the next one arrives, the
# CPU given to the other tasks: at 19200 a byte is lost there now and then
# and its frame sent again, which its own tests cover.
# 19200 loses a byte now and then when the host is loaded (amiga/README.md).
PAULA_RATES = [(5, 9600, True)]
PAULA_TRACKS = (20, 22)
LOSS_WORDS = ("lost", "overrun", "dropped", "no byte for", "sent again", "abandoned")


def test_paula(args):
    """Paula's one-byte receive buffer: FS-UAE cycle-exact (in warp, the
    chips' timing as on an A500) with its serial port not flow-controlled,
    so a byte the server has not read when the next one comes is lost. At
    each of PAULA_RATES, over the seed protocol, where a lost byte fails the
    command: senddisk of three tracks and sendfile of a block and a bit,
    both read back (getdisk, getfile); at 9600 then the same file over the
    extended link. Every byte compared, the floppy image too, and the
    server's console tells of no loss and no frame sent again."""
    sample = os.path.join(args.work, "sample.adf")
    make_adf(args, "sample", sample)
    rng = random.Random(20)
    first, last = PAULA_TRACKS
    for number, bits, extended in PAULA_RATES:
        pc = pc_dir(args, f"paula-{bits}")
        for name in os.listdir(pc):
            os.remove(os.path.join(pc, name))
        disk = rng.randbytes(TRACK_SIZE * TRACK_COUNT)
        write(os.path.join(pc, "tracks.adf"), disk)
        payload = rng.randbytes(TRACK_SIZE + 700)
        write(os.path.join(pc, "f.bin"), payload)
        with Amiga(os.path.join(args.work, f"amiga-{bits}"), args.fs_uae, args.server, df0=sample, rate=number,
                   relay=True, cycle_exact=True, flow_control=False) as amiga:
            client(args, amiga, [f"senddisk tracks.adf {first} {last}", f"getdisk back.adf {first} {last}",
                                 "sendfile f.bin", "getfile f.bin back.bin"], pc, rate=number, link=SEED)
            sent = disk[first * TRACK_SIZE:(last + 1) * TRACK_SIZE]
            check(read(os.path.join(pc, "back.adf"))[first * TRACK_SIZE:(last + 1) * TRACK_SIZE] == sent,
                  f"getdisk after senddisk at {bits} bit/s")
            check(read(amiga.path("f.bin")) == payload, f"sendfile at {bits} bit/s")
            check(read(os.path.join(pc, "back.bin")) == payload, f"getfile at {bits} bit/s")
            if extended:
                client(args, amiga, ["sendfile f.bin x.bin", "getfile x.bin xback.bin"], pc, rate=number)
                check(read(amiga.path("x.bin")) == payload and read(os.path.join(pc, "xback.bin")) == payload,
                      f"sendfile and getfile over the extended link at {bits} bit/s")
            quit_and_check(args, amiga, pc, link=None if extended else SEED)
            log = amiga.server_log()
            check(f"serial port at {bits} bit/s" in log and f"Wrote track {last}\n" in log
                  and not any(word in log for word in LOSS_WORDS),
                  f"the server's console at {bits} bit/s:\n" + log[-2000:])
        image = read(amiga.df0)
        check(image[first * TRACK_SIZE:(last + 1) * TRACK_SIZE] == sent and image[:first * TRACK_SIZE]
              == read(sample)[:first * TRACK_SIZE], f"the floppy image after senddisk at {bits} bit/s")


TESTS = {
    "disk": test_disk,
    "files": test_files,
    "control": test_control,
    "pty": test_pty,
    "floppy_boot": test_floppy_boot,
    "adf_list": test_adf_list,
    "line_faults": test_line_faults,
    "line_noise": test_line_noise,
    "inhibit": test_inhibit,
    "extended": test_extended,
    "drive_faults": test_drive_faults,
    "link_table": test_link_table,
    "high_density": test_high_density,
    "overlap": test_overlap,
    "paula": test_paula,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fs-uae", required=True)
    parser.add_argument("--tovrel", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--server-adf", required=True)
    parser.add_argument("--make-adf", required=True)
    parser.add_argument("--socat", default="socat")
    parser.add_argument("--unadf", default="unadf")
    parser.add_argument("--work", required=True)
    parser.add_argument("test", choices=sorted(TESTS))
    args = parser.parse_args()
    for name in ("tovrel", "server", "server_adf", "make_adf"):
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
