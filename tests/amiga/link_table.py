#!/usr/bin/env python3
"""One table of extended-link exchanges, taken from docs/link-extension.md:
the bytes a client sends and the bytes the server must answer, with every
CRC computed here. The same table runs against the simulated AMIGA over TCP
and against TovrelServer in FS-UAE (run_amiga_tests.py link_table).

Both servers are given the same floppy image, and a file system where
"no-such-file" does not exist and "t.bin" may be made.

    link_table.py --sim SIM --make-adf MAKE_ADF --work DIR
"""

import argparse
import os
import socket
import subprocess
import sys
import zlib

ACK, NAK, CAN = 0x00, 0x15, 0x18
OP_GET_FILE = 7
OP_X_DRIVE, OP_X_READ_TRACK, OP_X_WRITE_TRACK = 9, 10, 11
OP_X_GET_FILE, OP_X_PUT_FILE, OP_X_GET_ROM = 12, 13, 14
QUESTION = b"\x01tovrel.link"
TRACK_SIZE = 5632
PIECE = 1024
PIECES_A_BLOCK = 8
RAW, RUNS = 0, 1
STATUS_SEQUENCE = 255
STATUS_FRAME_SIZE = 4 + 8 + 4
FEATURE_CHECKED = 1
SENDS_MAX = 5
ANSWER_SECONDS = 30


class Mismatch(Exception):
    pass


def crc(data):
    return zlib.crc32(data).to_bytes(4, "big")


def frame(sequence, payload, coding=RAW):
    head = bytes([sequence, coding]) + len(payload).to_bytes(2, "big")
    return head + payload + crc(head + payload)


def runs(data):
    """The run-length coding of section 5, runs of 3 and more as repeats."""
    out, literal, i = bytearray(), bytearray(), 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 130 and data[i + run] == data[i]:
            run += 1
        if run >= 3:
            for k in range(0, len(literal), 128):
                out += bytes([len(literal[k:k + 128]) - 1]) + literal[k:k + 128]
            literal = bytearray()
            out += bytes([0x80 + run - 3, data[i]])
        else:
            literal += data[i:i + run]
        i += run
    for k in range(0, len(literal), 128):
        out += bytes([len(literal[k:k + 128]) - 1]) + literal[k:k + 128]
    return bytes(out)


def unruns(payload):
    out, i = bytearray(), 0
    while i < len(payload):
        c = payload[i]
        i += 1
        if c < 0x80:
            out += payload[i:i + c + 1]
            i += c + 1
        else:
            out += bytes([payload[i]]) * (c - 0x80 + 3)
            i += 1
    return bytes(out)


def status(source=0, code=0, value=0):
    return frame(STATUS_SEQUENCE, bytes([source, 0]) + code.to_bytes(2, "big") + value.to_bytes(4, "big"))


def pieces(block, data):
    """(sequence, bytes) of each frame of a block."""
    return [(block * PIECES_A_BLOCK + i, data[at:at + PIECE]) for i, at in enumerate(range(0, len(data), PIECE))]


class Line:
    def __init__(self, connection):
        self.connection = connection
        connection.settimeout(ANSWER_SECONDS)

    def send(self, data):
        self.connection.sendall(data)

    def take(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.connection.recv(count - len(data))
            if not chunk:
                raise Mismatch(f"the line closed after {len(data)} of {count} bytes")
            data += chunk
            if hasattr(socket, "TCP_QUICKACK"):
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return bytes(data)

    def expect(self, expected, what):
        got = self.take(len(expected))
        if got != expected:
            raise Mismatch(f"{what}: expected {expected.hex()}, got {got.hex()}")

    def take_frame(self, sequence, size, what):
        """A server's frame: its sequence number, a known coding, its length
        within the block, its CRC; returns (the bytes as sent, decoded)."""
        head = self.take(4)
        length = int.from_bytes(head[2:4], "big")
        if head[0] != sequence or head[1] not in (RAW, RUNS) or length > size or (head[1] == RAW and length != size):
            raise Mismatch(f"{what}: frame header {head.hex()} (sequence {sequence}, {size} bytes wanted)")
        rest = self.take(length + 4)
        if rest[-4:] != crc(head + rest[:-4]):
            raise Mismatch(f"{what}: the frame's CRC is wrong")
        data = rest[:-4] if head[1] == RAW else unruns(rest[:-4])
        if len(data) != size:
            raise Mismatch(f"{what}: decodes to {len(data)} bytes, not {size}")
        return head + rest, data


# --- the exchanges: each a function of (line, disk), starting and ending in the command loop ---

def question(line, disk):
    line.send(bytes([OP_GET_FILE, len(QUESTION)]))
    line.expect(bytes([ACK]), "the question's opening")
    line.send(QUESTION)
    line.expect(bytes([ACK, 0, 0, 0, 16]), "the record's size")
    line.send(bytes([ACK]))
    record = line.take(16)
    line.send(bytes([ACK]))
    if record[:4] != b"TVXL" or record[4] != 1 or not record[5] & FEATURE_CHECKED or not record[6] & 1 \
            or record[7] != 0 or record[12:] != crc(record[:12]):
        raise Mismatch(f"the capability record: {record.hex()}")


def opening(line, opcode, parameter):
    line.send(bytes([opcode, parameter]))
    line.expect(bytes([ACK]), f"the ACK of opcode {opcode}")


def end_status(line, what, source=0, code=0, value=0):
    line.expect(status(source, code, value), f"{what}: the status record")
    line.send(bytes([ACK]))


def choose_df0(line, disk):
    opening(line, OP_X_DRIVE, 0)
    head = line.take(4)
    record = line.take(8 + 4)
    if head != bytes([STATUS_SEQUENCE, RAW, 0, 8]) or record[-4:] != crc(head + record[:8]):
        raise Mismatch(f"the drive's status frame: {(head + record).hex()}")
    if record[:4] != bytes(4) or record[4] != 11 or not record[5] & 1 or record[6:8] != (160).to_bytes(2, "big"):
        raise Mismatch(f"the drive's status: {record[:8].hex()}")
    line.send(bytes([ACK]))


def read_track(line, track, nak_first=False):
    opening(line, OP_X_READ_TRACK, track)
    data = b""
    for i, (sequence, blank) in enumerate(pieces(0, bytes(TRACK_SIZE))):
        sent, piece = line.take_frame(sequence, len(blank), f"track {track}, frame {i}")
        if nak_first and i == 0:
            line.send(bytes([NAK]))
            again, _ = line.take_frame(sequence, len(blank), f"track {track}, frame 0 again")
            if again != sent:
                raise Mismatch("a frame sent again on NAK differs from the first copy")
        line.send(bytes([ACK]))
        data += piece
    end_status(line, f"reading track {track}")
    return data


def read_tracks(line, disk):
    for track in (0, 1):
        if read_track(line, track, nak_first=track == 1) != disk[track * TRACK_SIZE:(track + 1) * TRACK_SIZE]:
            raise Mismatch(f"track {track} read differs from the image")


def write_checked(line, disk):
    """A damaged frame gets a NAK; raw and run-length frames are taken; a
    frame repeated after its ACK is acknowledged and dropped."""
    track = 2
    data = bytes(range(256)) * 4 + bytes(TRACK_SIZE - PIECE)
    opening(line, OP_X_WRITE_TRACK, track)
    for i, (sequence, piece) in enumerate(pieces(0, data)):
        good = frame(sequence, piece) if i == 0 else frame(sequence, runs(piece), RUNS)
        if i == 0:
            bad = bytearray(good)
            bad[-1] ^= 0xFF
            line.send(bytes(bad))
            line.expect(bytes([NAK]), "a frame with a wrong CRC")
        line.send(good)
        line.expect(bytes([ACK]), f"frame {i} of a track")
        if i == 1:
            line.send(good)
            line.expect(bytes([ACK]), "a frame repeated after its ACK")
    end_status(line, "writing track 2")
    if read_track(line, track) != data:
        raise Mismatch("track 2 read back differs from what was written")


def write_given_up(line, disk):
    """Five damaged copies: NAK four times, then CAN, the status names the
    damage, and nothing of the track is written."""
    track = 4
    good = frame(0, bytes([0x55]) * PIECE)
    damaged = [
        good[:-1] + bytes([good[-1] ^ 1]),                      # CRC
        frame(0, runs(bytes([0x55]) * PIECE), 2),                # no such coding
        frame(0, runs(bytes([0x55]) * (PIECE - 1)), RUNS),      # decodes one byte short
        frame(0, bytes([0x55]) * (PIECE - 1)),                   # raw, but not the block's size
        good[:100] + bytes([good[100] ^ 0x10]) + good[101:],    # payload
    ]
    opening(line, OP_X_WRITE_TRACK, track)
    for n, copy in enumerate(damaged):
        line.send(copy)
        line.expect(bytes([NAK if n < SENDS_MAX - 1 else CAN]), f"damaged copy {n + 1}")
    end_status(line, "a track given up", source=3, code=1)
    if read_track(line, track) != disk[track * TRACK_SIZE:(track + 1) * TRACK_SIZE]:
        raise Mismatch("track 4 changed after its frame was given up")


def missing_file(line, disk):
    name = b"no-such-file"
    opening(line, OP_X_GET_FILE, len(name))
    line.send(frame(0, name))
    line.expect(bytes([ACK]), "the name's frame")
    end_status(line, "a missing file", source=2, code=205)


def put_and_get(line, disk):
    name = b"t.bin"
    data = bytes(1500) + bytes((i * 7) & 0xFF for i in range(1500))
    opening(line, OP_X_PUT_FILE, len(name))
    line.send(frame(0, len(data).to_bytes(4, "big") + name))
    line.expect(bytes([ACK]), "the put's header frame")
    end_status(line, "the put's file made")
    for sequence, piece in pieces(1, data):
        coded = runs(piece)
        line.send(frame(sequence, coded, RUNS) if len(coded) < len(piece) else frame(sequence, piece))
        line.expect(bytes([ACK]), f"the put's frame {sequence}")
    end_status(line, "the put's end")
    opening(line, OP_X_GET_FILE, len(name))
    line.send(frame(0, name))
    line.expect(bytes([ACK]), "the get's name frame")
    end_status(line, "the get's size", value=len(data))
    got = b""
    for sequence, piece in pieces(1, data):
        _, part = line.take_frame(sequence, len(piece), f"the get's frame {sequence}")
        line.send(bytes([ACK]))
        got += part
    end_status(line, "the get's end")
    if got != data:
        raise Mismatch("the file fetched differs from the file sent")


def rom_stopped(line, disk):
    """The client's CAN stops a fetch: the status follows at once."""
    opening(line, OP_X_GET_ROM, 0)
    line.take_frame(0, PIECE, "the ROM's first frame")
    line.send(bytes([CAN]))
    end_status(line, "a ROM fetch stopped", source=3, code=1)


EXCHANGES = [
    ("the question and the record", question),
    ("OP_X_DRIVE 0", choose_df0),
    ("OP_X_READ_TRACK, a NAK answered with the same frame", read_tracks),
    ("OP_X_WRITE_TRACK with NAK, run-length frames and a repeat", write_checked),
    ("OP_X_WRITE_TRACK given up after five damaged copies", write_given_up),
    ("OP_X_GET_FILE of a missing file", missing_file),
    ("OP_X_PUT_FILE and OP_X_GET_FILE", put_and_get),
    ("OP_X_GET_ROM stopped by CAN", rom_stopped),
]


def run_table(address, disk):
    """Every exchange in one session; raises Mismatch naming the first that fails."""
    with socket.create_connection(address) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        line = Line(connection)
        for name, exchange in EXCHANGES:
            try:
                exchange(line, disk)
            except (Mismatch, OSError) as failure:
                raise Mismatch(f"{name}: {failure}") from None
            print(f"ok: {name}")


def table_disk(make_adf, path):
    subprocess.run([make_adf, "sample", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--make-adf", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    state = os.path.join(args.work, "state")
    subprocess.run(["rm", "-rf", state], check=True)
    os.makedirs(os.path.join(state, "files"))
    disk = table_disk(args.make_adf, os.path.join(state, "df0.adf"))
    sim = subprocess.Popen([args.sim, "--listen", "127.0.0.1:0", "--state", state,
                            "--log", os.path.join(args.work, "sim.log")], stdout=subprocess.PIPE, text=True)
    try:
        port = None
        for text in sim.stdout:
            if text.startswith("listening "):
                port = int(text.rsplit(":", 1)[1])
                break
        if port is None:
            print("FAILED: the simulator did not say where it listens")
            return 1
        run_table(("127.0.0.1", port), disk)
    except Mismatch as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        sim.terminate()
        sim.wait(10)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
