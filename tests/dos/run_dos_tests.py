#!/usr/bin/env python3
"""TOVREL.COM in a headless DOSBox, its COM1 a null modem to the simulated
AMIGA on 127.0.0.1; commands come from a redirected file. Each test checks
the files on both sides byte for byte, the simulator's log, the exit status
and the text screen as SCRCOPY.COM saved it after the run.

    run_dos_tests.py --dosbox D --tovrel T --sim S --screen-copy C \
        --platform-check P --work DIR TEST"""

import argparse
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from amiga_sim import QUESTION, ROM_SIZE, TRACK_COUNT, TRACK_SIZE, AmigaSim  # noqa: E402
from dosbox_run import DosSession  # noqa: E402

BANNER = ["Tovrel Transfer v1.00", '--- IBM client --- (type "Help" for help)', ""]
RATE_115200 = "9"
RATE_19200 = "6"
HUNK_END = bytes([0, 0, 3, 0xF2])
# The free memory the README names as TOVREL.COM's minimum.
MEMORY_KIB = 91


def lines(*commands):
    return b"".join(command.encode() + b"\r\n" for command in commands)


def noise(size, seed):
    """Bytes with plenty of 0x00 and 0xFF among them."""
    generator = random.Random(seed)
    return bytes(generator.choice((0x00, 0xFF, generator.getrandbits(8))) for _ in range(size))


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def expect_equal(actual, wanted, what):
    if actual != wanted:
        raise AssertionError("%s:\n  got    %r\n  wanted %r" % (what, actual, wanted))


def screen_text(screen):
    return "\n".join(row for row in screen if row)


def rows_after(screen, first):
    """The screen's rows from the one that equals first, blank rows dropped."""
    rows = [row for row in screen if row]
    expect(first in rows, "%r is not on the screen:\n%s" % (first, screen_text(screen)))
    return rows[rows.index(first):]


class Tests:
    def __init__(self, args):
        self.args = args

    def session(self, name, extra=()):
        return DosSession(self.args.dosbox, os.path.join(self.args.work, name),
                          [self.args.tovrel, self.args.screen_copy] + list(extra))

    def sim(self, session, options=(), extended=False):
        return AmigaSim(self.args.sim, os.path.join(session.work, "amiga"), options, extended)

    def run_client(self, session, sim, rate, keys, timeout_s=120, before=()):
        with sim:
            return session.run("TOVREL 1 " + rate, keys=keys, port=sim.port, timeout_s=timeout_s,
                                before=before)

    # The DOS platform's own operations, checked by a program of their own.
    def test_platform(self):
        session = DosSession(self.args.dosbox, os.path.join(self.args.work, "platform"),
                             [self.args.platform_check, self.args.screen_copy])
        session.write("SEEN.TXT", b"seen\r\n")
        status, _ = session.run("PLATCHK one two", keys=b"a\r\nb\n\x1bc\r\n\x1bd\r\x1ajunk",
                                stdout_file="OUT.TXT")
        report = session.read("OUT.TXT").decode()
        expect("FAIL" not in report and report.count("ok ") >= 40, "platform checks:\n" + report)
        expect_equal(status, 0, "exit status")

    # Refused settings: the banner, one line on standard output, status 1.
    # The end of the input ends a session too, its last line counted.
    def test_settings(self):
        session = self.session("settings")
        for arguments, message in (("5", "bad IRQ number"), ("1 10", "Invalid Baud Rate")):
            status, screen = session.run("TOVREL " + arguments, stdout_file="OUT.TXT")
            expect_equal(status, 1, "exit status of TOVREL " + arguments)
            expect_equal(session.read("OUT.TXT"), message.encode() + b"\r\n", "standard output")
            expect_equal(screen[:3], BANNER, "banner")
        # A word that is no number is refused as one out of range is.
        for arguments, message in (("1 x", "Invalid Baud Rate"), ("65537", "bad IRQ number")):
            status, screen = session.run("TOVREL " + arguments, stdout_file="OUT.TXT")
            expect_equal(status, 1, "exit status of TOVREL " + arguments)
            expect_equal(session.read("OUT.TXT"), message.encode() + b"\r\n", "standard output")
        # So is a track word, before the AMIGA is asked anything.
        status, screen = session.run("TOVREL", keys=lines("senddisk up.adf a b"))
        expect_equal(status, 2, "exit status after a refused track word")
        expect_equal(rows_after(screen, "-> senddisk up.adf a b")[1:], ["Not a track number (0 to 159): a", "->"],
                     "screen after a refused track word")
        # A setting too long to hold is refused, not read by its start
        # (here 5 seconds, then junk past what DOS's copy holds).
        status, screen = session.run("TOVREL", stdout_file="OUT.TXT",
                                     before=["SET TOVREL_TIMEOUT=" + "0" * 126 + "5" + "x" * 30])
        expect_equal(status, 1, "exit status with a TOVREL_TIMEOUT of 157 characters")
        expect(session.read("OUT.TXT").startswith(b"TOVREL_TIMEOUT"), "the refusal names the setting")
        status, screen = session.run("TOVREL /?", stdout_file="OUT.TXT")
        expect_equal(status, 0, "exit status of TOVREL /?")
        usage = session.read("OUT.TXT").split(b"\r\n")
        expect_equal(usage[0], b"TOVREL [port [rate]]", "usage")
        expect(any(b"9=115200" in line for line in usage), "the rate numbers in the usage")
        status, screen = session.run("TOVREL", keys=b"md made")
        expect_equal(status, 0, "exit status at the end of the input")
        expect(os.path.isdir(session.path("MADE")), "the last line, without its Enter, ran")
        expect_equal(screen[:4], BANNER + ["-> md made"], "screen at the end of the input")

    # Help, the control commands and the end of the session.
    def test_control(self):
        session = self.session("control")
        sim = self.sim(session)
        keys = lines("help") + b" " + lines("motoron", "ok", "ko", "MotorOff", "quit", "motoron")
        status, screen = self.run_client(session, sim, RATE_19200, keys)
        expect_equal(status, 0, "exit status after quit")
        expect_equal(sim.log(), [QUESTION, "MOTOR 1", "STRAY 0x00", "STRAY 0x03", "MOTOR 0", "QUIT"],
                     "exchanges")
        rows = rows_after(screen, "   Sendfile <orig filename> [new filename]")
        expect_equal(rows[1:], ["      Copies a file from the IBM to the AMIGA", "   Adfinfo <filename.ADF>",
                                "      Describes an .ADF file on the IBM: size, DOS type, boot block, volume",
                                "   Verifydisk <filename.ADF> [1st track last track]",
                                "      Compares a disk in DF0: on the AMIGA with an .ADF file on the IBM",
                                "-> motoron",
                                "-> ok", "-> ko", "-> MotorOff", "-> quit"], "screen after help")

    def disk_transfers(self, rate, name):
        session = self.session(name)
        sim = self.sim(session)
        disk = noise(TRACK_COUNT * TRACK_SIZE, 1)
        sim.put("df0.adf", disk)
        old = b"\xAA" * (5 * TRACK_SIZE)
        session.write("OLD.ADF", old)
        upload = noise(8 * TRACK_SIZE, 2)
        session.write("UP.ADF", upload)
        keys = lines("getdisk new.adf 0 1", "getdisk old.adf 3 3", "senddisk up.adf 5 6", "quit")
        status, screen = self.run_client(session, sim, rate, keys)

        expect_equal(status, 0, "exit status")
        fetched = session.read("NEW.ADF")
        expect_equal(len(fetched), TRACK_COUNT * TRACK_SIZE, "length of a new image")
        expect(fetched[:2 * TRACK_SIZE] == disk[:2 * TRACK_SIZE], "tracks 0 and 1 fetched")
        expect(fetched[2 * TRACK_SIZE:] == bytes(len(fetched) - 2 * TRACK_SIZE),
               "tracks outside the range zero")
        wanted_old = old[:3 * TRACK_SIZE] + disk[3 * TRACK_SIZE:4 * TRACK_SIZE] + old[4 * TRACK_SIZE:]
        expect(session.read("OLD.ADF") == wanted_old, "existing image: only track 3 changed")
        wanted_disk = disk[:5 * TRACK_SIZE] + upload[5 * TRACK_SIZE:7 * TRACK_SIZE] + disk[7 * TRACK_SIZE:]
        expect(sim.read("df0.adf") == wanted_disk, "AMIGA disk: only tracks 5 and 6 written")
        expect_equal(sim.log(), [QUESTION, "READ_TRACK 0", "READ_TRACK 1", "MOTOR 0", "READ_TRACK 3",
                                 "MOTOR 0", "WRITE_TRACK 5", "WRITE_TRACK 6", "END_WRITE 0",
                                 "MOTOR 0", "QUIT"], "exchanges")
        expect_equal(rows_after(screen, "-> getdisk new.adf 0 1"),
                     ["-> getdisk new.adf 0 1", "Creating file new.adf...",
                      "Finished reading tracks.", "-> getdisk old.adf 3 3",
                      "Overwriting .ADF file...", "Finished reading tracks.",
                      "-> senddisk up.adf 5 6", "Finished sending tracks.", "-> quit"],
                     "screen")

    def test_disk_115200(self):
        self.disk_transfers(RATE_115200, "disk_115200")

    def test_disk_19200(self):
        self.disk_transfers(RATE_19200, "disk_19200")

    # A fetch proved by verifydisk and described by adfinfo: tracks 0 and 80
    # (boot, root and bitmap blocks) of the AMIGA's fresh disk; the image's
    # zero tracks 81 and 82 differ from the disk's files there.
    def test_adf(self):
        session = self.session("adf")
        sim = self.sim(session)
        keys = lines("getdisk wb.adf 0 0", "getdisk wb.adf 80 80", "adfinfo wb.adf", "verifydisk wb.adf 0 0",
                     "verifydisk wb.adf 80 82", "verifydisk nothere.adf", "quit")
        status, screen = self.run_client(session, sim, RATE_115200, keys)
        expect_equal(status, 2, "exit status after tracks that differ")
        expect_equal(sim.log(), [QUESTION, "READ_TRACK 0", "MOTOR 0", "READ_TRACK 80", "MOTOR 0", "READ_TRACK 0",
                                 "MOTOR 0", "READ_TRACK 80", "READ_TRACK 81", "READ_TRACK 82", "MOTOR 0",
                                 "QUIT"], "exchanges")
        expect_equal(rows_after(screen, "-> adfinfo wb.adf"),
                     ["-> adfinfo wb.adf", "Size:        901120 bytes, a whole disk image",
                      "DOS type:    DOS\\0, OFS", "Boot block:  checksum right, bootable",
                      "Root block:  checksum right", 'Volume:      "Workbench"',
                      "Created:     2000-01-01 12:00:00",
                      "Bitmap:      1714 free, 46 used of 1760 blocks (block 881, checksum right)",
                      "-> verifydisk wb.adf 0 0", "Tracks 0 to 0: all match the image.",
                      "-> verifydisk wb.adf 80 82", "Tracks 80 to 82: 2 differ from the image: 81 82",
                      "-> verifydisk nothere.adf", "Couldn't open file", "-> quit"], "screen")

    # With the README's minimum free, disks and files go both ways; with
    # room for the 64 KiB segment but not for the buffers' block, TOVREL
    # says how much it needs and ends with status 1. (Below 64 KiB it says
    # the same, but SCRCOPY.COM could not run after it.)
    def test_memory(self):
        session = self.session("memory", [self.args.mem_hold])
        status, _ = session.run("TOVREL", stdout_file="OUT.TXT", before=["MEMHOLD 75"])
        expect_equal(status, 1, "exit status with 75 KiB free")
        said = session.read("OUT.TXT")
        need = re.fullmatch(rb"Not enough memory: the program needs (\d+) KiB free\r\n", said)
        expect(need is not None and 75 < int(need.group(1)) <= MEMORY_KIB, "with 75 KiB free TOVREL said %r" % said)
        sim = self.sim(session)
        disk = noise(TRACK_COUNT * TRACK_SIZE, 5)
        sim.put("df0.adf", disk)
        upload = noise(2 * TRACK_SIZE, 6)
        session.write("UP.ADF", upload)
        held = noise(3000, 7)
        sim.put("files/held.bin", held)
        keys = lines("getdisk new.adf 0 1", "senddisk up.adf 0 1", "getfile held.bin", "quit")
        status, screen = self.run_client(session, sim, RATE_115200, keys, before=["MEMHOLD %d" % MEMORY_KIB])
        expect_equal(status, 0, "exit status with %d KiB free:\n%s" % (MEMORY_KIB, screen_text(screen)))
        expect(session.read("NEW.ADF")[:2 * TRACK_SIZE] == disk[:2 * TRACK_SIZE], "tracks 0 and 1 fetched")
        expect(sim.read("df0.adf")[:2 * TRACK_SIZE] == upload, "tracks 0 and 1 sent")
        expect(session.read("HELD.BIN") == held, "file fetched")

    # Files with whole blocks and a final part, both ways; names lowercased.
    def test_files(self):
        session = self.session("files")
        sim = self.sim(session)
        fetched = noise(2 * TRACK_SIZE + 736, 3)
        sim.put("files/big.bin", fetched)
        sent = noise(TRACK_SIZE + 1, 4)
        session.write("UP.BIN", sent)
        session.write("STALE.BIN", b"x" * 30000)
        keys = lines("getfile big.bin", "getfile big.bin stale.bin", "sendfile UP.BIN Df0:Sent/Up.Bin",
                     "getfile nothere", "quit")
        status, screen = self.run_client(session, sim, RATE_115200, keys)

        expect_equal(status, 0, "exit status")
        expect(session.read("BIG.BIN") == fetched, "fetched file")
        expect(session.read("STALE.BIN") == fetched, "fetched over a longer file")
        expect(sim.read("files/df0/sent/up.bin") == sent, "sent file on the AMIGA")
        expect_equal(session.read("NOTHERE"), b"", "a file the AMIGA lacks")
        expect_equal(sim.log(), [QUESTION, 'GET_FILE "big.bin" %d bytes' % len(fetched),
                                 'GET_FILE "big.bin" %d bytes' % len(fetched),
                                 'PUT_FILE "df0:sent/up.bin" %d bytes' % len(sent),
                                 'GET_FILE "nothere" not found', "QUIT"], "exchanges")
        expect_equal(rows_after(screen, "-> getfile big.bin"),
                     ["-> getfile big.bin", "All done.", "-> getfile big.bin stale.bin", "All done.",
                      "-> sendfile UP.BIN Df0:Sent/Up.Bin", "All done.", "-> getfile nothere",
                      "All done.", "-> quit"], "screen")

    # A PC name that DOS takes for a device is no file for any transfer:
    # nothing goes to the link's own port or the screen, nothing is asked
    # of the AMIGA, and the link stays in step for the next command.
    def test_device_names(self):
        session = self.session("device_names")
        sim = self.sim(session)
        sim.put("files/big.bin", noise(TRACK_SIZE + 9, 6))
        os.makedirs(session.path("SUB"))
        keys = lines("getfile big.bin com1", "getfile big.bin CON", "getfile big.bin sub\\nul.bin",
                     "sendfile aux.txt x", "getdisk com1.adf 0 0", "getrom prn", "getfile big.bin", "quit")
        status, screen = self.run_client(session, sim, RATE_19200, keys)
        expect_equal(status, 2, "exit status after refused names")
        expect_equal(sim.log(), [QUESTION, 'GET_FILE "big.bin" %d bytes' % (TRACK_SIZE + 9), "QUIT"], "exchanges")
        expect_equal(session.read("BIG.BIN"), sim.read("files/big.bin"), "the fetch after them")
        leftovers = [name for name in os.listdir(session.drive) if name.upper().endswith(".TMP")]
        expect_equal(leftovers, [], "temporary files left")
        expect_equal(rows_after(screen, "-> getfile big.bin com1"),
                     ["-> getfile big.bin com1", "Couldn't open file", "-> getfile big.bin CON",
                      "Couldn't open file", "-> getfile big.bin sub\\nul.bin", "Couldn't open file",
                      "-> sendfile aux.txt x", "Couldn't open file", "-> getdisk com1.adf 0 0",
                      "Creating file com1.adf...", "Couldn't open file", "-> getrom prn", "Couldn't open file",
                      "-> getfile big.bin", "All done.", "-> quit"], "screen")

    # The AMIGA's server leaves the line right after quit's ACK. With the
    # FIFO left on by an earlier program the ACK may still wait in it when
    # DSR drops: it is taken first, and the session ends well.
    def test_quit_fifo(self):
        session = self.session("quit_fifo", [self.args.port_out])
        status, screen = self.run_client(session, self.sim(session), RATE_19200, lines("motoron", "quit"),
                                         before=["PORTOUT 3FA C7"])
        expect_equal(status, 0, "exit status after quit")
        expect_equal(rows_after(screen, "-> motoron"), ["-> motoron", "-> quit"], "screen")

    # A PC too slow for the rate overruns the UART (here DOSBox at a crawl,
    # its null modem handing on each byte at once): the failed fetch says
    # that bytes were lost and suggests a lower rate.
    def test_overrun(self):
        session = DosSession(self.args.dosbox, os.path.join(self.args.work, "overrun"),
                             [self.args.tovrel, self.args.screen_copy], cycles="fixed 500",
                             serial_options="rxdelay:0")
        sim = self.sim(session)
        sim.put("files/big.bin", noise(3 * TRACK_SIZE, 7))
        status, screen = self.run_client(session, sim, RATE_115200, lines("getfile big.bin"),
                                         before=["SET TOVREL_TIMEOUT=2"])
        expect_equal(status, 2, "exit status")
        expect(not session.exists("BIG.BIN"), "no file made")
        rows = rows_after(screen, "-> getfile big.bin")
        expect("Bytes were lost: the PC did not keep up with the rate. Try a lower rate." in rows,
               "the overrun's line:\n" + screen_text(screen))

    # A fetch that fails part-way leaves the PC's file as it was: the
    # bytes went to a temporary file beside it, which is removed again.
    def test_fetch_failure(self):
        session = self.session("fetch_failure")
        sim = self.sim(session, ["--stall-in-block", "2"])
        sim.put("files/big.bin", noise(3 * TRACK_SIZE, 5))
        session.write("OLD.BIN", b"old content")
        keys = lines("getfile big.bin old.bin", "getfile big.bin new.bin")
        status, screen = self.run_client(session, sim, RATE_115200, keys, before=["SET TOVREL_TIMEOUT=2"])
        expect_equal(status, 2, "exit status")
        expect_equal(session.read("OLD.BIN"), b"old content", "the old file")
        expect(not session.exists("NEW.BIN"), "no new file")
        leftovers = [name for name in os.listdir(session.drive) if name.upper().endswith(".TMP")]
        expect_equal(leftovers, [], "temporary files left")
        rows = rows_after(screen, "-> getfile big.bin old.bin")
        expect("Nothing was stored: old.bin keeps its old content." in rows, "the old file's line")

    # A size of 0 (a file the AMIGA lacks) never empties a file that holds
    # bytes; an empty file and a new one are made as asked.
    def test_zero_size(self):
        session = self.session("zero_size")
        sim = self.sim(session)
        session.write("KEEP.TXT", b"precious\r\n")
        session.write("EMPTY.TXT", b"")
        keys = lines("getfile nothere keep.txt", "getfile nothere empty.txt", "quit")
        status, screen = self.run_client(session, sim, RATE_115200, keys)
        expect_equal(status, 2, "exit status")
        expect_equal(session.read("KEEP.TXT"), b"precious\r\n", "the kept file")
        expect_equal(session.read("EMPTY.TXT"), b"", "the empty file")
        expect_equal(rows_after(screen, "-> getfile nothere keep.txt"),
                     ["-> getfile nothere keep.txt",
                      "The AMIGA sent 0 bytes: it has no such file, or an empty one.",
                      "keep.txt keeps its old content.", "-> getfile nothere empty.txt", "All done.",
                      "-> quit"], "screen")

    # A fetch cut off by a power loss leaves TOVRLnnn.TMP: the next fetch
    # into that directory names it, once a session, and it stays.
    def test_leftovers(self):
        session = self.session("leftovers")
        sim = self.sim(session)
        fetched = noise(TRACK_SIZE + 10, 6)
        sim.put("files/big.bin", fetched)
        session.write("TOVRL000.TMP", b"half a file")
        keys = lines("getfile big.bin", "getfile big.bin again.bin", "quit")
        status, screen = self.run_client(session, sim, RATE_115200, keys)
        expect_equal(status, 0, "exit status")
        expect_equal(session.read("TOVRL000.TMP"), b"half a file", "the leftover")
        expect(session.read("AGAIN.BIN") == fetched, "fetched file")
        leftovers = sorted(name for name in os.listdir(session.drive) if name.upper().endswith(".TMP"))
        expect_equal(leftovers, ["TOVRL000.TMP"], "temporary files")
        expect_equal(rows_after(screen, "-> getfile big.bin"),
                     ["-> getfile big.bin", "TOVRL000.TMP is left from a fetch that did not finish",
                      "All done.", "-> getfile big.bin again.bin", "All done.", "-> quit"], "screen")

    # TOVREL_LINK=seed with a server that offers the extension: the
    # question is never asked, and the ROM comes by the plain protocol.
    def test_rom(self):
        session = self.session("rom")
        sim = self.sim(session, extended=True)
        sim.put("kick.rom", noise(ROM_SIZE, 5))
        session.write("KICK.ROM", b"old" * 1000)
        status, screen = self.run_client(session, sim, RATE_115200, lines("getrom KICK.ROM", "quit"),
                                         before=["SET TOVREL_LINK=seed"])
        expect_equal(status, 0, "exit status")
        expect(session.read("KICK.ROM") == sim.read("kick.rom"), "ROM file")
        expect_equal(sim.log(), ["GET_ROM", "QUIT"], "exchanges")
        expect_equal(rows_after(screen, "-> getrom KICK.ROM"),
                     ["-> getrom KICK.ROM", "All done.", "-> quit"], "screen")

    # The extended link on a line that flips one bit in every 2000 block
    # bytes, either way: each transfer ends byte-exact and counts the
    # blocks sent again. The disk and the ROM are part noise, part zeros:
    # raw frames and run-length coded ones.
    def test_extended_noisy(self):
        session = self.session("extended_noisy")
        sim = self.sim(session, ["--flip-every", "2000"], extended=True)
        half = TRACK_COUNT * TRACK_SIZE // 2
        disk = noise(half, 8) + bytes(half)
        sim.put("df0.adf", disk)
        rom = noise(ROM_SIZE // 8, 9) + bytes(ROM_SIZE - ROM_SIZE // 8)
        sim.put("kick.rom", rom)
        fetched = noise(2 * TRACK_SIZE + 736, 10)
        sim.put("files/big.bin", fetched)
        upload = noise(TRACK_COUNT * TRACK_SIZE, 11)
        session.write("UP.ADF", upload)
        sent = noise(TRACK_SIZE + 1, 12)
        session.write("UP.BIN", sent)
        keys = lines("getdisk new.adf 78 81", "senddisk up.adf 76 83", "getfile big.bin", "sendfile up.bin",
                     "getrom kick.rom", "quit")
        status, screen = self.run_client(session, sim, RATE_115200, keys)

        expect_equal(status, 0, "exit status:\n" + screen_text(screen))
        got = session.read("NEW.ADF")
        expect(got[78 * TRACK_SIZE:82 * TRACK_SIZE] == disk[78 * TRACK_SIZE:82 * TRACK_SIZE],
               "tracks 78 to 81 fetched")
        wanted_disk = disk[:76 * TRACK_SIZE] + upload[76 * TRACK_SIZE:84 * TRACK_SIZE] + disk[84 * TRACK_SIZE:]
        expect(sim.read("df0.adf") == wanted_disk, "AMIGA disk: tracks 76 to 83 written")
        expect(session.read("BIG.BIN") == fetched, "fetched file")
        expect(sim.read("files/up.bin") == sent, "sent file on the AMIGA")
        expect(session.read("KICK.ROM") == rom, "ROM file")
        exchanges = [re.sub(r", \d+ sent again$", "", line) for line in sim.log()]
        expect_equal(exchanges, ["OFFER extended link, version 2", "X_DRIVE 0"]
                     + ["X_READ_TRACK %d" % track for track in range(78, 82)] + ["MOTOR 0", "X_DRIVE 0"]
                     + ["X_WRITE_TRACK %d" % track for track in range(76, 84)] + ["END_WRITE 0", "MOTOR 0",
                     'X_GET_FILE "big.bin" %d bytes' % len(fetched), 'X_PUT_FILE "up.bin" %d bytes' % len(sent),
                     "X_GET_ROM", "QUIT"], "exchanges")
        # Each transfer's count, once, after its own last line.
        rows = rows_after(screen, "-> getdisk new.adf 78 81")
        resent = r"[1-9]\d* blocks? sent again\."
        wanted = ["-> getdisk new.adf 78 81", "Creating file new.adf...", "Finished reading tracks.", resent,
                  "-> senddisk up.adf 76 83", "Finished sending tracks.", resent, "-> getfile big.bin",
                  "All done.", resent, "-> sendfile up.bin", "All done.", resent, "-> getrom kick.rom",
                  "All done.", resent, "-> quit"]
        expect(len(rows) == len(wanted) and all(re.fullmatch(w if w == resent else re.escape(w), row)
                                                for w, row in zip(wanted, rows)),
               "screen:\n" + screen_text(screen))

    # A high-density disk through the extended link: its tracks of 22
    # sectors, two blocks each, go both ways byte-exact through the far
    # track buffer, and a double-density image is refused before a track.
    def test_extended_hd(self):
        session = self.session("extended_hd")
        sim = self.sim(session, ["--hd"], extended=True)
        hd_track = 2 * TRACK_SIZE
        disk = noise(TRACK_COUNT * hd_track, 15)
        sim.put("df0.adf", disk)
        upload = noise(TRACK_COUNT * hd_track, 16)
        session.write("UP.ADF", upload)
        session.write("DD.ADF", noise(TRACK_COUNT * TRACK_SIZE, 17))
        keys = lines("getdisk new.adf 158 159", "senddisk up.adf 0 1", "verifydisk up.adf 0 1", "senddisk dd.adf",
                     "quit")
        status, screen = self.run_client(session, sim, RATE_115200, keys)
        expect_equal(status, 2, "exit status:\n" + screen_text(screen))
        got = session.read("NEW.ADF")
        expect(len(got) == TRACK_COUNT * hd_track and got[158 * hd_track:] == disk[158 * hd_track:]
               and got[:158 * hd_track] == bytes(158 * hd_track), "tracks 158 and 159 fetched into a new image")
        expect(sim.read("df0.adf") == upload[:2 * hd_track] + disk[2 * hd_track:], "AMIGA disk: tracks 0 and 1")
        expect_equal(rows_after(screen, "-> verifydisk up.adf 0 1"),
                     ["-> verifydisk up.adf 0 1", "Tracks 0 to 1: all match the image.", "-> senddisk dd.adf",
                      "The disk in DF0: is high-density, the image is not: nothing was written.", "-> quit"],
                     "screen")
        expect_equal(sim.log(), ["OFFER extended link, version 2", "X_DRIVE 0 high-density", "X_READ_TRACK 158",
                                 "X_READ_TRACK 159", "MOTOR 0", "X_DRIVE 0 high-density", "X_WRITE_TRACK 0",
                                 "X_WRITE_TRACK 1", "END_WRITE 0", "MOTOR 0", "X_DRIVE 0 high-density",
                                 "X_READ_TRACK 0", "X_READ_TRACK 1", "MOTOR 0", "X_DRIVE 0 high-density", "QUIT"],
                     "exchanges")

    # The AMIGA's word through the extended link, each case a session of
    # its own with status 2: unreadable sectors named and the rest kept, a
    # missing file that leaves the PC's file as it was, a drive that
    # refuses senddisk before the first track; and TOVREL_LINK=extended
    # against a server without the extension, refused in one line.
    def test_extended_failures(self):
        disk = noise(TRACK_COUNT * TRACK_SIZE, 13)
        unreadable = bytearray(TRACK_COUNT * TRACK_SIZE)
        unreadable[2 * TRACK_SIZE:7 * TRACK_SIZE] = disk[2 * TRACK_SIZE:7 * TRACK_SIZE]
        unreadable[3 * TRACK_SIZE + 4 * 512:3 * TRACK_SIZE + 5 * 512] = bytes(512)
        unreadable[5 * TRACK_SIZE:6 * TRACK_SIZE] = bytes(TRACK_SIZE)
        cases = (
            ("unreadable", ["--unreadable", "3:4", "--unreadable", "5"], [], "getdisk new.adf 2 6",
             ["Creating file new.adf...", "Track 3, sector 4: checksum error (trackdisk 25)",
              "Track 5: no sector could be read: checksum error (trackdisk 25)",
              "The image holds what could be read, zeros where nothing could."],
             ["OFFER extended link, version 2", "X_DRIVE 0", "X_READ_TRACK 2",
              "X_READ_TRACK 3 unreadable (trackdisk 25): sectors 4", "X_READ_TRACK 4",
              "X_READ_TRACK 5 unreadable (trackdisk 25): sectors 0 1 2 3 4 5 6 7 8 9 10", "X_READ_TRACK 6",
              "MOTOR 0", "QUIT"],
             {"NEW.ADF": bytes(unreadable)}),
            ("missing", [], [], "getfile nothere keep.txt",
             ["The AMIGA has no file nothere (object not found, 205)",
              "Nothing was stored: keep.txt keeps its old content."],
             ["OFFER extended link, version 2", 'X_GET_FILE "nothere" not found', "QUIT"], {}),
            ("protected", ["--write-protected"], [], "senddisk up.adf 0 1",
             ["The disk in DF0: is write-protected (trackdisk 28): nothing was written."],
             ["OFFER extended link, version 2", "X_DRIVE 0 write-protected", "QUIT"], {}),
            ("no_disk", ["--no-disk"], [], "senddisk up.adf 0 1",
             ["There is no disk in DF0: (trackdisk 29): nothing was written."],
             ["OFFER extended link, version 2", "X_DRIVE 0 no disk", "QUIT"], {}),
            ("seed_only", ["--seed-only"], ["SET TOVREL_LINK=extended"], "getdisk new.adf 0 0",
             ["Creating file new.adf...", "No extended link from the AMIGA (TOVREL_LINK=extended)."],
             [QUESTION, "QUIT"], {"NEW.ADF": None}),
        )
        for name, options, before, command, said, exchanges, files in cases:
            session = self.session("extended_" + name)
            sim = self.sim(session, options, extended=True)
            sim.put("df0.adf", disk)
            session.write("KEEP.TXT", b"precious\r\n")
            upload = noise(TRACK_COUNT * TRACK_SIZE, 14)
            session.write("UP.ADF", upload)
            status, screen = self.run_client(session, sim, RATE_115200, lines(command, "quit"), before=before)
            expect_equal(status, 2, name + ": exit status")
            expect_equal(rows_after(screen, "-> " + command), ["-> " + command] + said + ["-> quit"],
                         name + ": screen")
            expect_equal(sim.log(), exchanges, name + ": exchanges")
            expect(sim.read("df0.adf") == disk, name + ": the AMIGA's disk as it was")
            expect_equal(session.read("KEEP.TXT"), b"precious\r\n", name + ": the PC's file")
            expect(session.read("UP.ADF") == upload, name + ": the image sent")
            for dos_name, wanted in files.items():
                if wanted is None:
                    expect(not session.exists(dos_name), "%s: no %s made" % (name, dos_name))
                else:
                    expect(session.read(dos_name) == wanted, "%s: %s" % (name, dos_name))

    # cd, del, dir and md on the mounted drive; the link stays silent.
    def test_local(self):
        session = self.session("local")
        sim = self.sim(session)
        for name in ("A.TXT", "B.DAT", "GONE.TXT"):
            session.write(name, name.encode())
        os.makedirs(session.path("SUB"))
        session.write("SUB\\INNER.TXT", b"inner")
        keys = lines("del gone.txt", "del gone.txt", "del *.txt", "md newdir", "md newdir", "cd sub",
                     "cd", "dir", "cd ..", "cd nowhere", "cd", "dir *.dat", "quit")
        status, screen = self.run_client(session, sim, RATE_19200, keys)
        expect_equal(status, 2, "exit status after commands that failed")
        expect(not session.exists("GONE.TXT") and session.exists("A.TXT"), "one file deleted")
        expect(os.path.isdir(session.path("NEWDIR")), "directory made")
        expect_equal(sim.log(), [QUESTION, "QUIT"], "exchanges")
        expect_equal(rows_after(screen, "-> del gone.txt"),
                     ["-> del gone.txt", "-> del gone.txt", 'Error deleting "gone.txt"',
                      "-> del *.txt", 'Error deleting "*.txt"', "-> md newdir", "-> md newdir",
                      'Error creating "newdir"', "-> cd sub", "-> cd", 'Current dir: "C:\\SUB"',
                      "-> dir", 'Directory listing of "*.*":', "  %14s" % "INNER.TXT", "-> cd ..",
                      "-> cd nowhere", "-> cd", 'Current dir: "C:\\"', "-> dir *.dat",
                      'Directory listing of "*.dat":', "  %14s" % "B.DAT", "-> quit"], "screen")

    # Esc and Ctrl-C: from the keyboard while an exchange waits (Ctrl-C at
    # the prompt is only a key), and as bytes of redirected input; a silent
    # AMIGA ends each wait at the time-out set in the environment. A first
    # break lets the exchange finish, a second abandons it; either way the
    # next command checks the AMIGA first, and the session's status is 2.
    def test_breaks(self):
        silent = ["--silent-after", "0"]
        timeout = ["SET TOVREL_TIMEOUT=2"]
        abandoned = "Abandoned: the AMIGA may be out of step. Restart its server program."
        no_answer = "The AMIGA does not answer: no byte in 2 s. Restart its server program."
        # No ACK yet in the session: once, the rate to start the server at.
        rate_hint = "The AMIGA's server may run at another rate: start it as TovrelServer 6."
        checking = "The link may be out of step with the AMIGA: checking it first..."
        still_out = "Stopped at a key press: the link is still out of step."
        not_in_loop = "The AMIGA is not back in its command loop. Restart its server program."

        session = self.session("breaks_keyboard", [self.args.key_stuff])
        keys = ["motoron", "/R", "/E", "/E", "quit", "/R"]
        status, screen = self.run_client(session, self.sim(session, silent), RATE_19200, None,
                                         before=timeout + ["KEYSTUFF " + " ".join(keys)])
        expect_equal(status, 2, "exit status after keyboard breaks")
        expect_equal(rows_after(screen, "-> motoron"),
                     ["-> motoron", abandoned, "-> quit", checking, not_in_loop], "screen after keyboard keys")

        session = self.session("breaks_input")
        keys = lines("motoron") + b"\x1b" + lines("motoroff") + b"\x03\x03" + lines("quit")
        status, screen = self.run_client(session, self.sim(session, silent), RATE_19200, keys,
                                         before=timeout)
        expect_equal(status, 2, "exit status after breaks in the input")
        expect_equal(rows_after(screen, "-> motoron"),
                     ["-> motoron", no_answer, rate_hint, "-> motoroff", checking, still_out, "-> quit", checking,
                      not_in_loop], "screen after breaks in the input")

    # The driver's interrupt entry while DOS and the BIOS are busy: a raw
    # peer floods a pattern at 115200 once the program is ready, and takes
    # the echo back.
    def test_link_stress(self):
        session = DosSession(self.args.dosbox, os.path.join(self.args.work, "link_stress"),
                             [self.args.link_stress, self.args.screen_copy])
        flood = bytes(index * 7 % 251 for index in range(40000))
        echo = bytearray()
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(60)

        def serve():
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(30)
                try:
                    if connection.recv(1) != b"R":
                        return
                    connection.sendall(flood)
                    connection.settimeout(10)
                    while len(echo) < len(flood):
                        data = connection.recv(65536)
                        if not data:
                            break
                        echo.extend(data)
                    connection.sendall(b"D")
                except OSError:
                    pass

        peer = threading.Thread(target=serve, daemon=True)
        peer.start()
        status, _ = session.run("LINKSTRS", port=listener.getsockname()[1], stdout_file="OUT.TXT")
        peer.join(timeout=15)
        listener.close()
        report = session.read("OUT.TXT").decode()
        expect("FAIL" not in report and status == 0, "stress run:\n" + report)
        expect(bytes(echo) == flood, "echo: %d of %d bytes, equal so far: %s"
               % (len(echo), len(flood), bytes(echo) == flood[:len(echo)]))

    # TOVREL /B from C:\BIN, run in C:\: TOVRBOOT.BIN is taken from beside
    # the program, never from the current directory. Each route puts on the
    # line exactly what tovrel --bootstrap-file writes, then only HUNK_END
    # longwords until Escape, typed once "Sent." is on the screen, or until
    # the peer hangs up in the trickle. Escape before Enter sends nothing.
    def test_bootstrap(self):
        session = self.session("bootstrap", [self.args.escape_after])
        os.makedirs(session.path("BIN"))
        shutil.copy(self.args.tovrel, session.path("BIN\\TOVREL.COM"))
        shutil.copy(self.args.boot_server, session.path("TOVRBOOT.BIN"))
        status, screen = session.run("BIN\\TOVREL /B 1 9", keys=b"1\r")
        expect_equal(status, 2, "exit status without TOVRBOOT.BIN beside the program")
        expect("Cannot read the AMIGA server C:\\BIN\\TOVRBOOT.BIN (the build makes it)." in screen,
               "the missing server's line:\n" + screen_text(screen))
        os.rename(session.path("TOVRBOOT.BIN"), session.path("BIN\\TOVRBOOT.BIN"))
        status, _ = session.run("BIN\\TOVREL /?", stdout_file="OUT.TXT")
        usage = session.read("OUT.TXT").split(b"\r\n")
        expect(status == 0 and b"TOVREL /B [port [rate]]" in usage, "/B in the usage: %r" % usage)
        for arguments, message in (("/B 1 9 x", b"Usage: TOVREL /B [port [rate]]"), ("/b 1 10", b"Invalid Baud Rate"),
                                   ("/B 5", b"bad IRQ number")):
            status, _ = session.run("BIN\\TOVREL " + arguments, stdout_file="OUT.TXT")
            expect_equal((status, session.read("OUT.TXT")), (1, message + b"\r\n"), "TOVREL " + arguments)

        for key, route, shown, escape in ((b"1", "type", "  Type SER: TO RAM:TovrelServer", True),
                                          (b"2", "rexx", "then  RexxMast  (unless ARexx runs already) and  RX RAM:get.rexx",
                                           False)):
            target = os.path.join(session.work, "line-%s.bin" % route)
            made = subprocess.run([self.args.host_tovrel, "--bootstrap-file", target, route],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
            expect_equal(made.returncode, 0, "tovrel --bootstrap-file %s: %r" % (route, made.stdout))
            with open(target, "rb") as source:
                expected = source.read()
            if escape:
                status, screen, sent = self.bootstrap_over_line(session, key + b"\r", None, ["ESCAPE Sent."])
            else:
                status, screen, sent = self.bootstrap_over_line(session, key + b"\r", len(expected) + 2 * len(HUNK_END))
            expect_equal(status, 0, "exit status of the %s route:\n%s" % (route, screen_text(screen)))
            trickle = sent[len(expected):]
            expect(sent.startswith(expected) and trickle == HUNK_END * (len(trickle) // len(HUNK_END)),
                   "route %s: the %d bytes on the line are not the file's %d and padding"
                   % (route, len(sent), len(expected)))
            for row in (shown, "Start the server on the AMIGA:  RAM:TovrelServer 9",
                        "and then on this PC:            TOVREL 1 9"):
                expect(row in screen, "route %s: %r is not on the screen:\n%s" % (route, row, screen_text(screen)))
            expect(any(row.startswith("Sent.") for row in screen), "route %s: no Sent. line" % route)

        status, screen, sent = self.bootstrap_over_line(session, b"1\x1b", None)
        expect_equal((status, sent), (2, b""), "exit status and bytes sent after Escape before Enter")
        expect("Nothing sent." in screen, "Escape's line:\n" + screen_text(screen))

    def bootstrap_over_line(self, session, keys, hang_up_after, before=()):
        """BIN\\TOVREL /B 1 9 with COM1 on a peer that takes every byte and
        hangs up once it has hang_up_after of them (None: when DOSBox does);
        returns (exit status, screen, bytes taken)."""
        received = bytearray()
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(60)

        def take():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(60)
                try:
                    while hang_up_after is None or len(received) < hang_up_after:
                        data = connection.recv(65536)
                        if not data:
                            break
                        received.extend(data)
                except OSError:
                    pass

        peer = threading.Thread(target=take, daemon=True)
        peer.start()
        status, screen = session.run("BIN\\TOVREL /B 1 9", keys=keys, port=listener.getsockname()[1], before=before)
        peer.join(timeout=15)
        listener.close()
        return status, screen, bytes(received)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--dosbox", "--tovrel", "--sim", "--screen-copy", "--platform-check",
                   "--key-stuff", "--link-stress", "--port-out", "--mem-hold", "--escape-after", "--work"):
        parser.add_argument(option, required=True)
    # The bootstrap test's: the host program and the server's bootstrap form.
    parser.add_argument("--host-tovrel")
    parser.add_argument("--boot-server")
    parser.add_argument("test")
    args = parser.parse_args()
    test = getattr(Tests(args), "test_" + args.test, None)
    if test is None:
        parser.error("no test " + args.test)
    try:
        test()
    except AssertionError as failure:
        print("FAIL %s: %s" % (args.test, failure))
        return 1
    print("ok " + args.test)
    return 0


if __name__ == "__main__":
    sys.exit(main())
