#include "transfer/extension.h"

#include "platform/console.h"
#include "platform/pc.h"
#include "platform/system.h"
#include "platform/text.h"
#include "serial/link.h"
#include "transfer/protocol.h"

namespace {

inline constexpr uint16_t CRC_SIZE = 4;
// A block travels as segments of at most this many bytes, sent back to
// back in one burst and answered once: one damaged byte costs its segment
// only. A block has at most SEGMENTS_MAX of them.
inline constexpr uint16_t SEGMENT_MAX = 1152;
inline constexpr uint16_t SEGMENTS_MAX = 6;
// A burst's first byte: BURST_FLAG and the mask of the segments that
// follow; the answers: ACK, CAN or NAK_FLAG and the mask of those wanted.
inline constexpr uint8_t BURST_FLAG = 0x80;
inline constexpr uint8_t NAK_FLAG = 0x40;
inline constexpr uint8_t KIND_BITS = 0xC0;
inline constexpr uint8_t MASK_BITS = 0x3F;
// The header: first byte, coded mask, status form, the status when given.
inline constexpr uint16_t HEADER_SIZE = 3;
inline constexpr uint16_t STATUS_SIZE = 8;
inline constexpr uint8_t FORM_NONE = 0;
inline constexpr uint8_t FORM_ALL_WELL = 1;
inline constexpr uint8_t FORM_GIVEN = 2;
inline constexpr uint16_t LENGTH_SIZE = 2;
inline constexpr uint8_t STATUS_BLOCK = 255;
inline constexpr uint16_t SENDS_MAX = 5;
// A burst's bytes follow each other: this long without one, it was shorter
// than its header said. After a damaged one the line must be quiet this
// long before the answer.
inline constexpr uint32_t FRAME_GAP_MILLIS = 500;
inline constexpr uint32_t QUIET_MILLIS = 250;
// A burst that came whole leaves nothing behind but what was on its way.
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

const char* const NO_STATUS_TEXT = "The AMIGA ended the exchange without its status: the link is out of step.";

// The exchange in hand: its opcode and parameter begin every CRC.
uint8_t exchangeTag[2];
// The status of the exchange, once a burst or an answer brought it.
bool statusTaken = false;
LinkStatus takenStatus;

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


void put_number(uint8_t* to, uint32_t value, uint16_t count)
{
    for (uint16_t i = count; i > 0; --i) {
        to[i - 1] = static_cast<uint8_t>(value);
        value >>= BITS_PER_BYTE;
    }
}

uint8_t segment_count(uint16_t size)
{
    return size == 0 ? 1 : static_cast<uint8_t>((size + SEGMENT_MAX - 1) / SEGMENT_MAX);
}

uint16_t segment_size(uint16_t size, uint8_t segment)
{
    const uint16_t left = static_cast<uint16_t>(size - segment * SEGMENT_MAX);
    return left < SEGMENT_MAX ? left : SEGMENT_MAX;
}

// The CRC every segment of a burst starts from: the exchange, the block,
// the header as it went.
uint32_t burst_crc(uint8_t block, const uint8_t* header, uint16_t headerSize)
{
    uint32_t crc = crc32_update(CRC32_START, exchangeTag, sizeof exchangeTag);
    crc = crc32_update(crc, &block, 1);
    return crc32_update(crc, header, headerSize);
}

void send_crc(uint32_t crc)
{
    uint8_t trailer[CRC_SIZE];
    put_number(trailer, crc32_end(crc), CRC_SIZE);
    link_send_block(trailer, CRC_SIZE);
}

// One segment as it goes on the line: coded when runsLength is shorter.
void send_segment(const uint8_t* data, uint16_t size, uint16_t runsLength, uint32_t crc)
{
    if (runsLength < size) {
        uint8_t length[LENGTH_SIZE];
        put_number(length, runsLength, LENGTH_SIZE);
        crc = crc32_update(crc, length, LENGTH_SIZE);
        link_send_block(length, LENGTH_SIZE);
        RunSink sink{};
        sink.sending = true;
        sink.crc = crc;
        encode_runs(sink, data, size, size);
        sink_flush(sink);
        crc = sink.crc;
    } else {
        crc = crc32_update(crc, data, size);
        link_send_block(data, size);
    }
    send_crc(crc);
}

// DAMAGED_WHOLE: it came as long as its header said, but its check failed.
enum class Copy : uint8_t { GOOD, DAMAGED_WHOLE, DAMAGED };

// A segment lands here before it is known good.
uint8_t piece[SEGMENT_MAX];

Copy receive_segment(uint16_t size, bool coded, uint32_t crc)
{
    if (!coded) {
        if (!take_following(piece, size)) {
            return Copy::DAMAGED;
        }
        crc = crc32_update(crc, piece, size);
    } else {
        uint8_t lengthBytes[LENGTH_SIZE];
        if (!take_following(lengthBytes, LENGTH_SIZE)) {
            return Copy::DAMAGED;
        }
        const uint16_t length = static_cast<uint16_t>(bytes_to_number(lengthBytes, LENGTH_SIZE));
        if (length == 0 || length >= size) {
            return Copy::DAMAGED;
        }
        crc = crc32_update(crc, lengthBytes, LENGTH_SIZE);
        RunDecoder decoder{piece, size, 0, 0, false, false, false};
        uint8_t chunk[CHUNK_SIZE];
        for (uint16_t done = 0; done < length;) {
            const uint16_t part = length - done < CHUNK_SIZE ? static_cast<uint16_t>(length - done) : CHUNK_SIZE;
            if (!take_following(chunk, part)) {
                return Copy::DAMAGED;
            }
            crc = crc32_update(crc, chunk, part);
            decode(decoder, chunk, part);
            done = static_cast<uint16_t>(done + part);
        }
        if (decoder.bad || decoder.literal || decoder.repeat || decoder.done != size) {
            crc = ~crc32_end(crc);   // counts as a failed check
        }
    }
    uint8_t trailer[CRC_SIZE];
    if (!take_following(trailer, CRC_SIZE)) {
        return Copy::DAMAGED;
    }
    return bytes_to_number(trailer, CRC_SIZE) == crc32_end(crc) ? Copy::GOOD : Copy::DAMAGED_WHOLE;
}

// A block being taken: the segments still wanted, and how often each came
// damaged.
struct Taking {
    uint8_t block;
    uint16_t size;
    uint8_t all;
    uint8_t wanted;
    uint8_t rounds;
    uint8_t damaged[SEGMENTS_MAX];
};

void count_damaged(Taking& taking, uint8_t mask)
{
    for (uint8_t s = 0; s < SEGMENTS_MAX; ++s) {
        if ((mask >> s) & 1u) {
            ++taking.damaged[s];
            ++resends;
        }
    }
}

void take_status(const uint8_t* header)
{
    statusTaken = true;
    takenStatus = {StatusSource::NONE, 0, 0};
    if (header[2] == FORM_GIVEN) {
        const uint8_t* record = header + HEADER_SIZE;
        takenStatus.source = static_cast<StatusSource>(record[0]);
        takenStatus.code = static_cast<uint16_t>(bytes_to_number(record + 2, 2));
        takenStatus.value = bytes_to_number(record + 4, 4);
    }
}

// One burst, its first byte taken: the good segments land, the damaged
// ones are counted. The copy that says how to wait for quiet before the
// answer (GOOD: no need).
Copy take_burst(Taking& taking, FarBuffer landing, uint8_t first)
{
    uint8_t header[HEADER_SIZE + STATUS_SIZE];
    header[0] = first;
    const uint8_t present = first & MASK_BITS;
    if ((first & KIND_BITS) != BURST_FLAG || present == 0 || (present & ~taking.all) != 0
        || !take_following(header + 1, HEADER_SIZE - 1) || (header[1] & ~present) != 0 || header[2] > FORM_GIVEN
        || (header[2] == FORM_GIVEN && !take_following(header + HEADER_SIZE, STATUS_SIZE))) {
        count_damaged(taking, taking.wanted);
        return Copy::DAMAGED;
    }
    const uint16_t headerSize = header[2] == FORM_GIVEN ? HEADER_SIZE + STATUS_SIZE : HEADER_SIZE;
    const uint32_t start = burst_crc(taking.block, header, headerSize);
    Copy worst = Copy::GOOD;
    bool anyGood = false;
    for (uint8_t s = 0; s < SEGMENTS_MAX; ++s) {
        const uint8_t bit = static_cast<uint8_t>(1u << s);
        if ((present & bit) == 0) {
            continue;
        }
        const uint16_t size = segment_size(taking.size, s);
        const Copy copy = receive_segment(size, (header[1] & bit) != 0, crc32_update(start, &s, 1));
        if (copy == Copy::DAMAGED) {
            // The rest of the burst is lost with it.
            count_damaged(taking, static_cast<uint8_t>(present & taking.wanted & ~(bit - 1u)));
            return Copy::DAMAGED;
        }
        if (copy == Copy::DAMAGED_WHOLE) {
            count_damaged(taking, static_cast<uint8_t>(present & taking.wanted & bit));
            worst = Copy::DAMAGED_WHOLE;
            continue;
        }
        anyGood = true;
        if ((taking.wanted & bit) != 0) {
            far_copy_in(landing + static_cast<uint16_t>(s * SEGMENT_MAX), piece, size);
            taking.wanted = static_cast<uint8_t>(taking.wanted & ~bit);
        }
    }
    // Every segment's CRC covers the header: one good one vouches for it.
    if (anyGood && header[2] != FORM_NONE) {
        take_status(header);
    }
    return worst;
}

// A block of size bytes; first: its first byte when already taken, or -1.
FrameEnd take_block(uint8_t block, uint16_t size, FarBuffer landing, int16_t first)
{
    Taking taking{};
    taking.block = block;
    taking.size = size;
    taking.all = static_cast<uint8_t>((1u << segment_count(size)) - 1u);
    taking.wanted = taking.all;
    for (;;) {
        if (first < 0) {
            first = receive_byte();
            if (first < 0) {
                return FrameEnd::FAILED;
            }
        }
        const Copy copy = take_burst(taking, landing, static_cast<uint8_t>(first));
        first = -1;
        if (copy != Copy::GOOD) {
            drain_quiet(copy == Copy::DAMAGED_WHOLE ? QUIET_SHORT_MILLIS : QUIET_MILLIS);
        }
        if (taking.wanted == 0) {
            send_byte(ACK);
            return FrameEnd::GOOD;
        }
        for (uint8_t s = 0; s < SEGMENTS_MAX; ++s) {
            if (((taking.wanted >> s) & 1u) != 0 && taking.damaged[s] >= SENDS_MAX) {
                // A status burst follows; no header of this block counts.
                statusTaken = false;
                send_byte(CAN);
                return FrameEnd::GAVE_UP;
            }
        }
        // After a burst sent again that came damaged, one segment at a time.
        const uint8_t asked = ++taking.rounds > 1 ? static_cast<uint8_t>(taking.wanted & (0u - taking.wanted)) : taking.wanted;
        send_byte(static_cast<uint8_t>(NAK_FLAG | asked));
    }
}

FrameEnd receive_landing(uint16_t size, uint8_t block, FarBuffer landing)
{
    statusTaken = false;
    return take_block(block, size, landing, -1);
}

// Where a block to send comes from: near or far memory.
struct Source {
    const uint8_t* near;
    FarBuffer far;
};

const uint8_t* segment_bytes(const Source& source, uint16_t at, uint16_t size)
{
    if (source.near != nullptr) {
        return source.near + at;
    }
    far_copy_out(piece, source.far + at, size);
    return piece;
}

FrameEnd send_source(const Source& source, uint16_t size, uint8_t block)
{
    statusTaken = false;
    const uint8_t count = segment_count(size);
    const uint8_t all = static_cast<uint8_t>((1u << count) - 1u);
    uint16_t runsLength[SEGMENTS_MAX];
    uint8_t sends[SEGMENTS_MAX] = {};
    uint8_t coded = 0;
    for (uint8_t s = 0; s < count; ++s) {
        const uint16_t part = segment_size(size, s);
        RunSink counting{};
        encode_runs(counting, segment_bytes(source, static_cast<uint16_t>(s * SEGMENT_MAX), part), part, part);
        runsLength[s] = counting.length;
        if (counting.length < part) {
            coded = static_cast<uint8_t>(coded | 1u << s);
        }
    }
    uint8_t present = all;
    for (;;) {
        if (!send_block(piece, 0)) {
            return FrameEnd::FAILED;
        }
        const uint8_t header[HEADER_SIZE] = {static_cast<uint8_t>(BURST_FLAG | present),
                                             static_cast<uint8_t>(coded & present), FORM_NONE};
        const uint32_t start = burst_crc(block, header, HEADER_SIZE);
        link_send_block(header, HEADER_SIZE);
        for (uint8_t s = 0; s < count; ++s) {
            if (((present >> s) & 1u) != 0) {
                const uint16_t part = segment_size(size, s);
                ++sends[s];
                send_segment(segment_bytes(source, static_cast<uint16_t>(s * SEGMENT_MAX), part), part, runsLength[s],
                             crc32_update(start, &s, 1));
            }
        }
        const int16_t answer = receive_byte();
        if (answer < 0) {
            return FrameEnd::FAILED;
        }
        if (answer == ACK) {
            statusTaken = true;
            takenStatus = {StatusSource::NONE, 0, 0};
            return FrameEnd::GOOD;
        }
        if (answer == CAN) {
            return FrameEnd::GAVE_UP;
        }
        if ((answer & KIND_BITS) == BURST_FLAG) {
            // The answer is the exchange's status.
            const FrameEnd end = take_block(STATUS_BLOCK, 0, trackBuffer, answer);
            if (end == FrameEnd::GOOD && !statusTaken) {
                exchange_out_of_step(NO_STATUS_TEXT);
                return FrameEnd::FAILED;
            }
            return end;
        }
        const uint8_t asked = static_cast<uint8_t>(answer & MASK_BITS);
        if ((answer & KIND_BITS) != NAK_FLAG || asked == 0 || (asked & ~all) != 0) {
            // A damaged ACK, perhaps: the AMIGA may have gone on, and would
            // take the block's bytes for commands.
            exchange_out_of_step("The AMIGA's answer was damaged on the line: nothing is sent again.");
            return FrameEnd::FAILED;
        }
        present = asked;
        for (uint8_t s = 0; s < count; ++s) {
            if (((present >> s) & 1u) != 0) {
                if (sends[s] == SENDS_MAX) {
                    exchange_out_of_step("The AMIGA asked for a part sent 5 times already: the link is out of step.");
                    return FrameEnd::FAILED;
                }
                ++resends;
            }
        }
    }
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

void frames_begin(uint8_t opcode, uint8_t parameter)
{
    exchangeTag[0] = opcode;
    exchangeTag[1] = parameter;
    statusTaken = false;
}

FrameEnd frame_receive(FarBuffer buffer, uint16_t size, uint8_t sequence)
{
    return receive_landing(size, sequence, buffer);
}

FrameEnd frame_send(const uint8_t* buffer, uint16_t size, uint8_t sequence)
{
    return send_source(Source{buffer, FarBuffer{}}, size, sequence);
}

FrameEnd frame_send(FarBuffer buffer, uint16_t size, uint8_t sequence)
{
    return send_source(Source{nullptr, buffer}, size, sequence);
}

bool status_receive(LinkStatus& status)
{
    // A status burst's one segment is empty: nothing lands.
    if (!statusTaken && receive_landing(0, STATUS_BLOCK, trackBuffer) != FrameEnd::GOOD) {
        return false;
    }
    if (!statusTaken) {
        exchange_out_of_step(NO_STATUS_TEXT);
        return false;
    }
    statusTaken = false;
    status = takenStatus;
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
