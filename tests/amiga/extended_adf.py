"""Extended ADF images (UAE's "UAE-1ADF") for FS-UAE: plain tracks of 5632
bytes, and raw MFM tracks encoded here as an AMIGA drive writes them, so
that a test can give one sector a wrong data checksum and see trackdisk's
error for it.

    image = extended_adf(adf_bytes, {37: raw_track(adf_bytes, 37, bad_data={4})})
"""

import struct

TRACK_SIZE = 5632
TRACK_COUNT = 160
SECTORS = 11
SECTOR_SIZE = 512
RAW_TRACK_BYTES = 12500          # 100,000 bits: one revolution
SYNC = 0x4489
ODD_BITS = 0x55555555
TYPE_PLAIN = 0
TYPE_RAW = 1
LABEL_SIZE = 16


def long_halves(longs):
    """The odd bits of every long, then the even bits, each as the data
    bits (mask 0x55555555) of a 32-bit MFM word."""
    return [(x >> 1) & ODD_BITS for x in longs] + [x & ODD_BITS for x in longs]


def checksum(words):
    total = 0
    for w in words:
        total ^= w
    return total & ODD_BITS


class MfmWriter:
    """Adds the clock bits: a clock 1 between two data 0s."""

    def __init__(self):
        self.out = bytearray()
        self.last_data = 0

    def data_words(self, words):
        for w in words:
            mfm = 0
            for bit in range(15, -1, -1):
                d = (w >> (2 * bit)) & 1
                clock = 1 if (self.last_data == 0 and d == 0) else 0
                mfm = (mfm << 2) | (clock << 1) | d
                self.last_data = d
            self.out += struct.pack(">I", mfm)

    def raw_words(self, words16):
        for w in words16:
            self.out += struct.pack(">H", w)
        self.last_data = words16[-1] & 1


def raw_track(adf, track, bad_data=()):
    """Track `track` of the image as raw MFM; the sectors in bad_data carry a
    data checksum that does not match their data."""
    writer = MfmWriter()
    gap = RAW_TRACK_BYTES - SECTORS * 1088
    writer.data_words([0] * (gap // 4))
    base = track * TRACK_SIZE
    for sector in range(SECTORS):
        data = adf[base + sector * SECTOR_SIZE:base + (sector + 1) * SECTOR_SIZE]
        info = [0xFF << 24 | track << 16 | sector << 8 | (SECTORS - sector)]
        label = [0] * (LABEL_SIZE // 4)
        data_longs = list(struct.unpack(">128I", data))
        header_words = long_halves(info) + long_halves(label)
        data_words = long_halves(data_longs)
        data_sum = checksum(data_words) ^ (1 if sector in bad_data else 0)
        writer.data_words([0])                 # the preamble, AAAA AAAA
        writer.raw_words([SYNC, SYNC])
        writer.data_words(header_words)
        writer.data_words(long_halves([checksum(header_words)]))
        writer.data_words(long_halves([data_sum]))
        writer.data_words(data_words)
    assert len(writer.out) == RAW_TRACK_BYTES, len(writer.out)
    return bytes(writer.out)


def extended_adf(adf, raw_tracks):
    """The image as UAE-1ADF: every track plain but those in raw_tracks
    (track number to raw MFM bytes)."""
    header = bytearray(b"UAE-1ADF" + struct.pack(">HH", 0, TRACK_COUNT))
    body = bytearray()
    for track in range(TRACK_COUNT):
        if track in raw_tracks:
            data = raw_tracks[track]
            header += struct.pack(">HHII", 0, TYPE_RAW, len(data), len(data) * 8)
        else:
            data = adf[track * TRACK_SIZE:(track + 1) * TRACK_SIZE]
            header += struct.pack(">HHII", 0, TYPE_PLAIN, len(data), len(data) * 8)
        body += data
    return bytes(header + body)
