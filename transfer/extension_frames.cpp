#include "transfer/extension.h"

#include "platform/console.h"
#include "platform/pc.h"
#include "platform/system.h"
#include "platform/text.h"
#include "serial/link.h"
#include "transfer/protocol.h"

namespace {

inline constexpr uint16_t CRC_SIZE = 4;
// Frames.
inline constexpr uint16_t FRAME_HEADER_SIZE = 4;
inline constexpr uint8_t CODING_RAW = 0;
inline constexpr uint8_t CODING_RUNS = 1;
inline constexpr uint16_t SENDS_MAX = 5;
// A frame's bytes follow each other: this long without one, the frame was
// shorter than its header said. After a damaged one the line must be quiet
// this long before the NAK.
inline constexpr uint32_t FRAME_GAP_MILLIS = 500;
inline constexpr uint32_t QUIET_MILLIS = 250;
// A frame that came whole leaves nothing behind but what was on its way.
inline constexpr uint32_t QUIET_SHORT_MILLIS = 20;
inline constexpr uint32_t DRAIN_MILLIS_MAX = 5000;
inline constexpr uint16_t CHUNK_SIZE = 64;

// Run-length coding: 00..7F: that many bytes plus one follow as they are;
// 80..FF: the next byte, that many minus 0x80 plus 3 times.
inline constexpr uint8_t RUN_FLAG = 0x80;
inline constexpr uint16_t RUN_MIN = 3;
inline constexpr uint16_t RUN_MAX = 0x7F + RUN_MIN;
inline constexpr uint16_t LITERAL_MAX = 0x80;

inline constexpr uint16_t BITS_PER_BYTE = 8;

uint16_t resends = 0;

// A block travels as pieces of at most this many bytes, each a frame of its
// own, so that one damaged byte costs little to send again.
inline constexpr uint16_t PIECE_MAX = 1024;
inline constexpr uint16_t PIECES_A_BLOCK = 8;
// The sequence number of the last good frame taken in this exchange
// (NO_FRAME: none yet).
inline constexpr int16_t NO_FRAME = -1;
int16_t lastGood = NO_FRAME;

uint32_t bytes_to_number(const uint8_t* bytes, uint16_t count)
{
    uint32_t value = 0;
    for (uint16_t i = 0; i < count; ++i) {
        value = (value << BITS_PER_BYTE) | bytes[i];
    }
    return value;
}

// Takes size bytes that follow each other; false when the line paused
// FRAME_GAP_MILLIS within them or closed.
bool take_following(uint8_t* buffer, uint16_t size)
{
    uint16_t done = 0;
    uint32_t since = system_millis();
    while (done < size) {
        const uint16_t got = link_receive_block(buffer + done, static_cast<uint16_t>(size - done));
        if (got != 0) {
            done = static_cast<uint16_t>(done + got);
            since = system_millis();
            continue;
        }
        if (link_line_closed() || system_millis() - since >= FRAME_GAP_MILLIS) {
            return false;
        }
        pc_idle();
    }
    return true;
}

// The rest of a damaged frame: dropped once the line has been quiet.
void drain_quiet(uint32_t quiet)
{
    uint8_t chunk[CHUNK_SIZE];
    const uint32_t start = system_millis();
    uint32_t since = start;
    for (;;) {
        const uint32_t now = system_millis();
        if (link_receive_block(chunk, CHUNK_SIZE) != 0) {
            since = now;
        } else if (now - since >= quiet || now - start >= DRAIN_MILLIS_MAX || link_line_closed()) {
            return;
        } else {
            pc_idle();
        }
    }
}

// Decodes a run-length payload as it arrives.
struct RunDecoder {
    uint8_t* out;
    uint16_t size;
    uint16_t done;
    uint16_t left;   // bytes of the run in hand still to come
    bool literal;
    bool repeat;
    bool bad;
};

void decode_put(RunDecoder& decoder, uint8_t value)
{
    if (decoder.done >= decoder.size) {
        decoder.bad = true;
        return;
    }
    decoder.out[decoder.done++] = value;
}

void decode(RunDecoder& decoder, const uint8_t* bytes, uint16_t count)
{
    for (uint16_t i = 0; i < count && !decoder.bad; ++i) {
        const uint8_t value = bytes[i];
        if (decoder.literal) {
            decode_put(decoder, value);
            decoder.literal = --decoder.left != 0;
        } else if (decoder.repeat) {
            while (decoder.left != 0 && !decoder.bad) {
                decode_put(decoder, value);
                --decoder.left;
            }
            decoder.repeat = false;
        } else if (value < RUN_FLAG) {
            decoder.literal = true;
            decoder.left = static_cast<uint16_t>(value + 1);
        } else {
            decoder.repeat = true;
            decoder.left = static_cast<uint16_t>(value - RUN_FLAG + RUN_MIN);
        }
    }
}

// Where an encoded payload goes: counted only, or sent, its CRC kept.
struct RunSink {
    bool sending;
    uint16_t length;
    uint32_t crc;
    uint16_t fill;
    uint8_t chunk[CHUNK_SIZE];
};

void sink_flush(RunSink& sink)
{
    if (sink.sending && sink.fill != 0) {
        sink.crc = crc32_update(sink.crc, sink.chunk, sink.fill);
        link_send_block(sink.chunk, sink.fill);
    }
    sink.fill = 0;
}

void sink_put(RunSink& sink, uint8_t value)
{
    ++sink.length;
    if (!sink.sending) {
        return;
    }
    sink.chunk[sink.fill++] = value;
    if (sink.fill == CHUNK_SIZE) {
        sink_flush(sink);
    }
}

void sink_literals(RunSink& sink, const uint8_t* data, uint16_t count)
{
    while (count != 0) {
        const uint16_t piece = count < LITERAL_MAX ? count : LITERAL_MAX;
        sink_put(sink, static_cast<uint8_t>(piece - 1));
        for (uint16_t i = 0; i < piece; ++i) {
            sink_put(sink, data[i]);
        }
        data += piece;
        count = static_cast<uint16_t>(count - piece);
    }
}

// The run-length coding of data; a count alone stops once it is no shorter
// than limit.
void encode_runs(RunSink& sink, const uint8_t* data, uint16_t size, uint16_t limit)
{
    uint16_t literalStart = 0;
    uint16_t i = 0;
    while (i < size) {
        if (!sink.sending && sink.length >= limit) {
            return;
        }
        uint16_t run = 1;
        while (i + run < size && run < RUN_MAX && data[i + run] == data[i]) {
            ++run;
        }
        if (run < RUN_MIN) {
            i = static_cast<uint16_t>(i + run);
            continue;
        }
        sink_literals(sink, data + literalStart, static_cast<uint16_t>(i - literalStart));
        sink_put(sink, static_cast<uint8_t>(RUN_FLAG + run - RUN_MIN));
        sink_put(sink, data[i]);
        i = static_cast<uint16_t>(i + run);
        literalStart = i;
    }
    sink_literals(sink, data + literalStart, static_cast<uint16_t>(size - literalStart));
}

// The frame as it goes on the line once.
void send_frame_once(const uint8_t* buffer, uint16_t size, uint8_t sequence, uint16_t runsLength)
{
    const bool runs = runsLength < size;
    const uint16_t length = runs ? runsLength : size;
    uint8_t header[FRAME_HEADER_SIZE] = {sequence, runs ? CODING_RUNS : CODING_RAW, static_cast<uint8_t>(length >> 8),
                                         static_cast<uint8_t>(length)};
    uint32_t crc = crc32_update(CRC32_START, header, FRAME_HEADER_SIZE);
    link_send_block(header, FRAME_HEADER_SIZE);
    if (runs) {
        RunSink sink{};
        sink.sending = true;
        sink.crc = crc;
        encode_runs(sink, buffer, size, size);
        sink_flush(sink);
        crc = sink.crc;
    } else {
        crc = crc32_update(crc, buffer, size);
        link_send_block(buffer, size);
    }
    crc = crc32_end(crc);
    uint8_t trailer[CRC_SIZE];
    for (uint16_t i = CRC_SIZE; i > 0; --i) {
        trailer[i - 1] = static_cast<uint8_t>(crc);
        crc >>= BITS_PER_BYTE;
    }
    link_send_block(trailer, CRC_SIZE);
}

// DAMAGED_WHOLE: it came as long as its header said, but its check failed.
enum class Copy : uint8_t { GOOD, DAMAGED, DAMAGED_WHOLE, LOST };

// One copy of a frame: whether it came whole, and its sequence number.
Copy receive_copy(uint8_t* buffer, uint16_t size, uint8_t& sequence)
{
    const int16_t first = receive_byte();
    if (first < 0) {
        return Copy::LOST;
    }
    uint8_t header[FRAME_HEADER_SIZE];
    header[0] = static_cast<uint8_t>(first);
    if (!take_following(header + 1, FRAME_HEADER_SIZE - 1)) {
        return Copy::DAMAGED;
    }
    sequence = header[0];
    const uint8_t coding = header[1];
    const uint16_t length = static_cast<uint16_t>(bytes_to_number(header + 2, 2));
    if (coding > CODING_RUNS || length > size || (coding == CODING_RAW && length != size)) {
        return Copy::DAMAGED;
    }
    uint32_t crc = crc32_update(CRC32_START, header, FRAME_HEADER_SIZE);
    bool whole = true;
    if (coding == CODING_RAW) {
        whole = take_following(buffer, length);
        crc = crc32_update(crc, buffer, length);
    } else {
        RunDecoder decoder{buffer, size, 0, 0, false, false, false};
        uint8_t chunk[CHUNK_SIZE];
        for (uint16_t done = 0; done < length && whole;) {
            const uint16_t piece = length - done < CHUNK_SIZE ? static_cast<uint16_t>(length - done) : CHUNK_SIZE;
            whole = take_following(chunk, piece);
            crc = crc32_update(crc, chunk, piece);
            decode(decoder, chunk, piece);
            done = static_cast<uint16_t>(done + piece);
        }
        whole = whole && !decoder.bad && !decoder.literal && !decoder.repeat && decoder.done == size;
    }
    uint8_t trailer[CRC_SIZE];
    if (!whole || !take_following(trailer, CRC_SIZE)) {
        return Copy::DAMAGED;
    }
    return bytes_to_number(trailer, CRC_SIZE) == crc32_end(crc) ? Copy::GOOD : Copy::DAMAGED_WHOLE;
}

struct CodeName {
    uint8_t source;
    uint8_t code;
    const char* words;
};

const CodeName CODE_NAMES[] = {
    {1, 20, "error not specified"}, {1, 21, "no sector header"}, {1, 22, "bad sector preamble"},
    {1, 23, "bad sector identifier"}, {1, 24, "header checksum error"}, {1, 25, "checksum error"},
    {1, 26, "too few sectors"}, {1, 27, "bad sector header"}, {1, 28, "write-protected"},
    {1, 29, "no disk in the drive"}, {1, 30, "seek error"}, {1, 31, "out of memory"},
    {1, 32, "no such drive"}, {1, 33, "bad drive type"}, {1, 34, "drive in use"}, {1, 35, "reset"},
    {2, 103, "out of memory"}, {2, 202, "object in use"}, {2, 203, "object exists"},
    {2, 204, "directory not found"}, {2, 205, "object not found"}, {2, 209, "action not known"},
    {2, 210, "invalid name"}, {2, 212, "not a file"}, {2, 213, "disk not validated"},
    {2, 214, "disk write-protected"}, {2, 218, "device not mounted"}, {2, 219, "seek error"},
    {2, 221, "disk full"}, {2, 222, "delete-protected"}, {2, 223, "write-protected"},
    {2, 224, "read-protected"}, {2, 225, "not a DOS disk"}, {2, 226, "no disk"},
    {3, 1, "damaged on the line"}, {3, 2, "read back different"}, {3, 3, "out of range"},
    {3, 4, "name refused"},
};

} // namespace

namespace {

FrameEnd piece_receive(uint8_t* buffer, uint16_t size, uint8_t sequence)
{
    uint16_t damaged = 0;
    for (;;) {
        uint8_t got = 0;
        const Copy copy = receive_copy(buffer, size, got);
        if (copy == Copy::LOST) {
            return FrameEnd::FAILED;
        }
        if (copy == Copy::GOOD) {
            send_byte(ACK);
            // The sender missed the ACK of the frame before: it has it now.
            if (got != sequence && lastGood >= 0 && got == static_cast<uint8_t>(lastGood)) {
                continue;
            }
            lastGood = got;
            extension_count_resends(damaged);
            return FrameEnd::GOOD;
        }
        drain_quiet(copy == Copy::DAMAGED_WHOLE ? QUIET_SHORT_MILLIS : QUIET_MILLIS);
        if (++damaged == SENDS_MAX) {
            send_byte(CAN);
            extension_count_resends(damaged);
            return FrameEnd::GAVE_UP;
        }
        send_byte(NAK);
    }
}

FrameEnd piece_send(const uint8_t* buffer, uint16_t size, uint8_t sequence)
{
    RunSink count{};
    encode_runs(count, buffer, size, size);
    for (uint16_t sends = 1;; ++sends) {
        if (!send_block(buffer, 0)) {
            return FrameEnd::FAILED;
        }
        send_frame_once(buffer, size, sequence, count.length);
        const int16_t answer = receive_byte();
        if (answer < 0) {
            return FrameEnd::FAILED;
        }
        if (answer == ACK) {
            extension_count_resends(static_cast<uint16_t>(sends - 1));
            return FrameEnd::GOOD;
        }
        if (answer == CAN || sends == SENDS_MAX) {
            extension_count_resends(static_cast<uint16_t>(sends - 1));
            return FrameEnd::GAVE_UP;
        }
    }
}

// Piece i of block sequence: its frame's sequence number.
uint8_t piece_sequence(uint8_t sequence, uint16_t piece)
{
    return static_cast<uint8_t>(sequence * PIECES_A_BLOCK + piece);
}

} // namespace

FrameEnd frame_receive(uint8_t* buffer, uint16_t size, uint8_t sequence)
{
    for (uint16_t done = 0, piece = 0; done < size || (size == 0 && piece == 0); ++piece) {
        const uint16_t part = size - done < PIECE_MAX ? static_cast<uint16_t>(size - done) : PIECE_MAX;
        const FrameEnd end = piece_receive(buffer + done, part, piece_sequence(sequence, piece));
        if (end != FrameEnd::GOOD) {
            return end;
        }
        done = static_cast<uint16_t>(done + part);
    }
    return FrameEnd::GOOD;
}

FrameEnd frame_send(const uint8_t* buffer, uint16_t size, uint8_t sequence)
{
    for (uint16_t done = 0, piece = 0; done < size || (size == 0 && piece == 0); ++piece) {
        const uint16_t part = size - done < PIECE_MAX ? static_cast<uint16_t>(size - done) : PIECE_MAX;
        const FrameEnd end = piece_send(buffer + done, part, piece_sequence(sequence, piece));
        if (end != FrameEnd::GOOD) {
            return end;
        }
        done = static_cast<uint16_t>(done + part);
    }
    return FrameEnd::GOOD;
}

// A far block travels through a near piece: the frames' coding and CRC
// read the program's own memory.
uint8_t farPiece[PIECE_MAX];

FrameEnd frame_receive(FarBuffer buffer, uint16_t size, uint8_t sequence)
{
    for (uint16_t done = 0, piece = 0; done < size || (size == 0 && piece == 0); ++piece) {
        const uint16_t part = size - done < PIECE_MAX ? static_cast<uint16_t>(size - done) : PIECE_MAX;
        const FrameEnd end = piece_receive(farPiece, part, piece_sequence(sequence, piece));
        if (end != FrameEnd::GOOD) {
            return end;
        }
        far_copy_in(buffer + done, farPiece, part);
        done = static_cast<uint16_t>(done + part);
    }
    return FrameEnd::GOOD;
}

FrameEnd frame_send(FarBuffer buffer, uint16_t size, uint8_t sequence)
{
    for (uint16_t done = 0, piece = 0; done < size || (size == 0 && piece == 0); ++piece) {
        const uint16_t part = size - done < PIECE_MAX ? static_cast<uint16_t>(size - done) : PIECE_MAX;
        far_copy_out(farPiece, buffer + done, part);
        const FrameEnd end = piece_send(farPiece, part, piece_sequence(sequence, piece));
        if (end != FrameEnd::GOOD) {
            return end;
        }
        done = static_cast<uint16_t>(done + part);
    }
    return FrameEnd::GOOD;
}

bool status_receive(LinkStatus& status)
{
    uint8_t record[8];
    const FrameEnd end = piece_receive(record, sizeof record, STATUS_SEQUENCE);
    lastGood = NO_FRAME;
    if (end != FrameEnd::GOOD) {
        return false;
    }
    status.source = static_cast<StatusSource>(record[0]);
    status.code = static_cast<uint16_t>(bytes_to_number(record + 2, 2));
    status.value = bytes_to_number(record + 4, 4);
    return true;
}

void status_text(const LinkStatus& status, char (&text)[STATUS_TEXT_SIZE])
{
    static const char* const SOURCES[] = {"", "trackdisk", "dos", "server"};
    const uint8_t source = static_cast<uint8_t>(status.source);
    const char* words = "error";
    for (const CodeName& name : CODE_NAMES) {
        if (name.source == source && name.code == status.code) {
            words = name.words;
        }
    }
    text_print(text, STATUS_TEXT_SIZE, "%s (%s %d)", words, source < 4 ? SOURCES[source] : "AMIGA",
               static_cast<int16_t>(status.code));
}

void extension_count_resends(uint16_t count)
{
    resends = static_cast<uint16_t>(resends + count);
}

void extension_say_resends_reset()
{
    resends = 0;
}

void extension_say_resends()
{
    if (resends != 0) {
        char text[STATUS_TEXT_SIZE];
        text_print(text, STATUS_TEXT_SIZE, resends == 1 ? "%d block sent again." : "%d blocks sent again.",
                   static_cast<int16_t>(resends));
        write_final_line(text);
    }
    resends = 0;
}
