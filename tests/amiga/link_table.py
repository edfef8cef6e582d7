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

ACK, CAN = 0x00, 0x18
BURST, NAK = 0x80, 0x40
OP_GET_FILE = 7
OP_X_DRIVE, OP_X_READ_TRACK, OP_X_WRITE_TRACK = 9, 10, 11
OP_X_GET_FILE, OP_X_PUT_FILE, OP_X_GET_ROM = 12, 13, 14
QUESTION = b"\x01tovrel.link"
TRACK_SIZE = 5632
SEGMENT = 1152
FORM_NONE, FORM_ALL_WELL, FORM_GIVEN = 0, 1, 2
STATUS_BLOCK = 255
FEATURE_CHECKED, FEATURE_BURSTS = 0x01, 0x20
SENDS_MAX = 5
ANSWER_SECONDS = 30


class Mismatch(Exception):
    pass


def crc(data):
    return zlib.crc32(data).to_bytes(4, "big")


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


def segments(data):
    """A block's segments: SEGMENT bytes each, the last the rest; one empty for no bytes."""
    return [data[at:at + SEGMENT] for at in range(0, len(data), SEGMENT)] or [b""]


def status_bytes(source=0, code=0, value=0):
    return bytes([source, 0]) + code.to_bytes(2, "big") + value.to_bytes(4, "big")


def burst(tag, data, present=None, status=None, coded=None, damage=None):
    """The bytes of a burst: tag (opcode, parameter, block); the segments in
    present (all); coded: the segments sent run-length coded (those it
    shortens); status: None or its 8 bytes; damage: {segment: function of
    the segment's bytes as sent (length, payload, CRC)}."""
    parts = segments(data)
    present = range(len(parts)) if present is None else present
    if coded is None:
        coded = [s for s in present if len(runs(parts[s])) < len(parts[s])]
    form = FORM_NONE if status is None else FORM_ALL_WELL if status == bytes(8) else FORM_GIVEN
    head = bytes([BURST | sum(1 << s for s in present), sum(1 << s for s in coded), form])
    if form == FORM_GIVEN:
        head += status
    out = head
    for s in present:
        body = len(runs(parts[s])).to_bytes(2, "big") + runs(parts[s]) if s in coded else parts[s]
        body += crc(bytes(tag) + head + bytes([s]) + body)
        out += (damage or {}).get(s, lambda b: b)(body)
    return out


def status_burst(tag, source=0, code=0, value=0):
    return burst(tag[:2] + (STATUS_BLOCK,), b"", status=status_bytes(source, code, value))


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

    def take_burst(self, tag, size, what, first=None):
        """A server's burst of a block of size bytes: a header the block
        allows, every segment's CRC; returns ({segment: (bytes as sent,
        decoded)}, the status's 8 bytes or None)."""
        count = max(1, -(-size // SEGMENT))
        head = (first or b"") + self.take(3 - len(first or b""))
        present = [s for s in range(6) if head[0] & 1 << s]
        if head[0] & 0xC0 != BURST or not present or max(present) >= count or head[1] & ~head[0] & 0x3F \
                or head[2] > FORM_GIVEN:
            raise Mismatch(f"{what}: burst header {head.hex()} ({size} bytes wanted)")
        if head[2] == FORM_GIVEN:
            head += self.take(8)
        status = None if head[2] == FORM_NONE else bytes(8) if head[2] == FORM_ALL_WELL else head[3:11]
        got = {}
        for s in present:
            part = min(SEGMENT, size - s * SEGMENT)
            if head[1] & 1 << s:
                length = self.take(2)
                n = int.from_bytes(length, "big")
                if not 0 < n < part:
                    raise Mismatch(f"{what}: segment {s} coded in {n} bytes of {part}")
                body = length + self.take(n)
                data = unruns(body[2:])
            else:
                body = self.take(part)
                data = body
            check = self.take(4)
            if check != crc(bytes(tag) + head + bytes([s]) + body):
                raise Mismatch(f"{what}: segment {s}'s CRC is wrong")
            if len(data) != part:
                raise Mismatch(f"{what}: segment {s} decodes to {len(data)} bytes, not {part}")
            got[s] = (body + check, data)
        return got, status

    def take_status(self, tag, what, first=None):
        _, status = self.take_burst(tag[:2] + (STATUS_BLOCK,), 0, what, first)
        if status is None:
            raise Mismatch(f"{what}: a status burst without a status")
        return status


# --- the exchanges: each a function of (line, disk), starting and ending in the command loop ---

def question(line, disk):
    line.send(bytes([OP_GET_FILE, len(QUESTION)]))
    line.expect(bytes([ACK]), "the question's opening")
    line.send(QUESTION)
    line.expect(bytes([ACK, 0, 0, 0, 16]), "the record's size")
    line.send(bytes([ACK]))
    record = line.take(16)
    line.send(bytes([ACK]))
    # Version 2, bursts; never bit 0, so that a client of version 1 keeps to the seed protocol.
    if record[:4] != b"TVXL" or record[4] != 2 or not record[5] & FEATURE_BURSTS or record[5] & FEATURE_CHECKED \
            or not record[6] & 1 or record[7] != 0 or record[12:] != crc(record[:12]):
        raise Mismatch(f"the capability record: {record.hex()}")


def opening(line, opcode, parameter):
    line.send(bytes([opcode, parameter]))
    line.expect(bytes([ACK]), f"the ACK of opcode {opcode}")


def end_status(line, tag, what, source=0, code=0, value=0):
    """A status burst of its own, acknowledged."""
    line.expect(status_burst(tag, source, code, value), f"{what}: the status burst")
    line.send(bytes([ACK]))


def choose_df0(line, disk):
    opening(line, OP_X_DRIVE, 0)
    status = line.take_status((OP_X_DRIVE, 0), "the drive's status")
    if status[:4] != bytes(4) or status[4] != 11 or not status[5] & 1 or status[6:8] != (160).to_bytes(2, "big"):
        raise Mismatch(f"the drive's status: {status.hex()}")
    line.send(bytes([ACK]))


def read_track(line, track, resend=False):
    """A track in one burst, its status in the header. With resend: a NAK
    of segments 0 and 2 brings those two alone, the same bytes; an answer
    that is none brings all of them."""
    tag = (OP_X_READ_TRACK, track, 0)
    opening(line, OP_X_READ_TRACK, track)
    got, status = line.take_burst(tag, TRACK_SIZE, f"track {track}")
    if status != bytes(8):
        raise Mismatch(f"track {track}: status {status}, not all well")
    if resend:
        line.send(bytes([NAK | 0b101]))
        again, _ = line.take_burst(tag, TRACK_SIZE, f"track {track}, segments 0 and 2 again")
        if sorted(again) != [0, 2] or any(again[s][1] != got[s][1] for s in again):
            raise Mismatch(f"track {track}: a NAK of segments 0 and 2 brought {sorted(again)}")
        line.send(bytes([0x7F]))   # asks for segments the track does not have: counts as none
        again, _ = line.take_burst(tag, TRACK_SIZE, f"track {track}, all again")
        if sorted(again) != sorted(got) or any(again[s][1] != got[s][1] for s in again):
            raise Mismatch(f"track {track}: an answer that is none brought {sorted(again)}")
    line.send(bytes([ACK]))
    return b"".join(got[s][1] for s in sorted(got))


def read_tracks(line, disk):
    for track in (0, 1):
        if read_track(line, track, resend=track == 1) != disk[track * TRACK_SIZE:(track + 1) * TRACK_SIZE]:
            raise Mismatch(f"track {track} read differs from the image")


def flip_crc(body):
    return body[:-1] + bytes([body[-1] ^ 1])


def write_checked(line, disk):
    """Damaged segments are asked for again, only they; a good one sent
    again is taken as harmless; raw and run-length segments are taken; the
    answer to the last burst, all well, is ACK alone."""
    track = 2
    data = bytes(range(256)) * 5 + bytes(TRACK_SIZE - 1280)
    tag = (OP_X_WRITE_TRACK, track, 0)
    opening(line, OP_X_WRITE_TRACK, track)
    line.send(burst(tag, data, damage={0: flip_crc}))
    line.expect(bytes([NAK | 0b1]), "a segment with a wrong CRC")
    line.send(burst(tag, data, present=[0, 1], damage={
        0: lambda b: b[:100] + bytes([b[100] ^ 0x10]) + b[101:]}))
    line.expect(bytes([NAK | 0b1]), "a good segment again and a damaged payload")
    line.send(burst(tag, data, present=[0]))
    line.expect(bytes([ACK]), "the track's last segment: written, all well")
    if read_track(line, track) != data:
        raise Mismatch("track 2 read back differs from what was written")


def write_given_up(line, disk):
    """A segment damaged five times: NAK four times, then CAN, the status
    names the damage, and nothing of the track is written."""
    track = 4
    data = bytes([0x55]) * TRACK_SIZE
    tag = (OP_X_WRITE_TRACK, track, 0)
    one = segments(data)[0]
    damaged = [
        burst(tag, data, damage={0: flip_crc}),                                       # a CRC
        burst(tag, data, present=[0], damage={0: lambda b: b[:5] + bytes([b[5] ^ 1]) + b[6:]}),  # a coded byte
        # decodes one byte short, its CRC right
        bytes([BURST | 1, 1, 0]) + (lambda body: body + crc(bytes(tag) + bytes([BURST | 1, 1, 0, 0]) + body))(
            len(runs(one[:-1])).to_bytes(2, "big") + runs(one[:-1])),
        burst((OP_X_WRITE_TRACK, track, 1), data, present=[0]),                      # another block's
        burst(tag, data, present=[0], coded=[], damage={0: lambda b: b[:7] + bytes([b[7] ^ 0x80]) + b[8:]}),
    ]
    opening(line, OP_X_WRITE_TRACK, track)
    for n, copy in enumerate(damaged):
        line.send(copy)
        line.expect(bytes([NAK | 1 if n < SENDS_MAX - 1 else CAN]), f"damaged copy {n + 1}")
    end_status(line, tag, "a track given up", source=3, code=1)
    if read_track(line, track) != disk[track * TRACK_SIZE:(track + 1) * TRACK_SIZE]:
        raise Mismatch("track 4 changed after its segment was given up")


def missing_file(line, disk):
    name = b"no-such-file"
    opening(line, OP_X_GET_FILE, len(name))
    line.send(burst((OP_X_GET_FILE, len(name), 0), name))
    end_status(line, (OP_X_GET_FILE, len(name)), "a missing file", source=2, code=205)


def put_file(line, name, data):
    tag = (OP_X_PUT_FILE, len(name))
    opening(line, OP_X_PUT_FILE, len(name))
    line.send(burst(tag + (0,), len(data).to_bytes(4, "big") + name))
    line.expect(bytes([ACK]), "the put's header: the file made")
    for block, at in enumerate(range(0, len(data), TRACK_SIZE), 1):
        line.send(burst(tag + (block,), data[at:at + TRACK_SIZE]))
        line.expect(bytes([ACK]), f"the put's block {block}")
    if not data:
        end_status(line, tag, "the empty put's end")


def get_file(line, name, size):
    tag = (OP_X_GET_FILE, len(name))
    opening(line, OP_X_GET_FILE, len(name))
    line.send(burst(tag + (0,), name))
    if size:
        status = line.take_status(tag, "the get's size")
        if status != status_bytes(value=size):
            raise Mismatch(f"the get's size: {status.hex()}")
    else:
        line.expect(bytes([ACK]), "the empty file's size: all zero, ACK alone")
    line.send(bytes([ACK]))
    data = b""
    for block, at in enumerate(range(0, size, TRACK_SIZE), 1):
        got, status = line.take_burst(tag + (block,), min(TRACK_SIZE, size - at), f"the get's block {block}")
        last = at + TRACK_SIZE >= size
        if status != (bytes(8) if last else None):
            raise Mismatch(f"the get's block {block}: status {status}")
        line.send(bytes([ACK]))
        data += b"".join(got[s][1] for s in sorted(got))
    if not size:
        end_status(line, tag, "the empty get's end")
    return data


def put_and_get(line, disk):
    """A file of two blocks, the last the answer to the final status, and an
    empty one, whose status comes in a burst of its own."""
    for name, data in ((b"t.bin", bytes(1500) + bytes((i * 7) & 0xFF for i in range(TRACK_SIZE))), (b"e.bin", b"")):
        put_file(line, name, data)
        if get_file(line, name, len(data)) != data:
            raise Mismatch(f"{name.decode()} fetched differs from the file sent")


def rom_stopped(line, disk):
    """The client's CAN stops a fetch: the status follows at once."""
    opening(line, OP_X_GET_ROM, 0)
    line.take_burst((OP_X_GET_ROM, 0, 0), 4096, "the ROM's first part")
    line.send(bytes([CAN]))
    end_status(line, (OP_X_GET_ROM, 0), "a ROM fetch stopped", source=3, code=1)


EXCHANGES = [
    ("the question and the record", question),
    ("OP_X_DRIVE 0", choose_df0),
    ("OP_X_READ_TRACK, segments sent again as asked", read_tracks),
    ("OP_X_WRITE_TRACK with damaged segments asked for again", write_checked),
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
