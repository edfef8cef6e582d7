// The extended link, server side, as docs/link-extension.md gives it byte
// by byte: offered through the seed get-file of a reserved name, then
// opcodes 9 to 14, whose blocks travel as bursts of CRC-32 checked segments
// of at most 1152 bytes (run-length coded when that is shorter), answered
// once (ACK, CAN, or the segments wanted again), and whose exchanges end
// with a status: trackdisk's io_Error, dos.library's IoErr() or the
// server's own code.
#include "amiga/extension.h"

#include "amiga/crc32.h"
#include "amiga/runs.h"
#include "amiga/server.h"

namespace {

constexpr uint8_t ACK = 0;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;

constexpr uint8_t OP_X_DRIVE = 9;
constexpr uint8_t OP_X_READ_TRACK = 10;
constexpr uint8_t OP_X_WRITE_TRACK = 11;
constexpr uint8_t OP_X_GET_FILE = 12;
constexpr uint8_t OP_X_PUT_FILE = 13;
constexpr uint8_t OP_X_GET_ROM = 14;
constexpr uint8_t OP_X_FIRST = OP_X_DRIVE;
constexpr uint8_t OP_X_LAST = OP_X_GET_ROM;

constexpr uint32_t TRACK_SIZE = 5632;
constexpr uint32_t SECTOR_SIZE = 512;
constexpr uint32_t SECTORS = TRACK_SIZE / SECTOR_SIZE;
// A high-density disk's track: twice the sectors, sent as two blocks.
constexpr uint32_t HD_TRACK_SIZE = 2 * TRACK_SIZE;
constexpr uint32_t HD_SECTORS = HD_TRACK_SIZE / SECTOR_SIZE;
constexpr uint32_t TRACK_COUNT = 160;
constexpr uint8_t TRACK_LAST = TRACK_COUNT - 1;
constexpr uint8_t UNIT_COUNT = 4;   // DF0: to DF3:
constexpr uint8_t NAME_LENGTH_MAX = 79;
constexpr uint32_t FILE_SIZE_BYTES = 4;
constexpr uint32_t ROM_BASE = 0xF80000;
constexpr uint32_t ROM_PART_SIZE = 4096;
constexpr uint32_t ROM_PART_COUNT = 128;
constexpr uint8_t ROM_PARAMETER = 0;

// --- the question and the capability record ---
const char QUESTION_NAME[] = "\x01tovrel.link";
constexpr uint32_t QUESTION_LENGTH = sizeof(QUESTION_NAME) - 1;
constexpr uint8_t RECORD_MAGIC[] = {'T', 'V', 'X', 'L'};
constexpr uint8_t RECORD_VERSION = 2;
constexpr uint32_t SERVER_VERSION = 1;
constexpr uint32_t RECORD_SIZE = 16;
constexpr uint32_t RECORD_CHECKED_SIZE = 12;   // the CRC covers bytes 0 to 11
constexpr uint32_t RECORD_SERVER_VERSION_AT = 8;
constexpr uint32_t RECORD_SERVER_VERSION_SIZE = 4;
constexpr uint8_t FEATURE_BURSTS = 1u << 5;   // bit 0, version 1's frames, is not offered
constexpr uint8_t FEATURE_RLE = 1u << 1;
constexpr uint8_t FEATURE_DRIVES = 1u << 2;
constexpr uint8_t FEATURE_HD = 1u << 3;
constexpr uint8_t FEATURE_READ_BACK = 1u << 4;
constexpr uint8_t FEATURES = FEATURE_BURSTS | FEATURE_RLE | FEATURE_DRIVES | FEATURE_READ_BACK;

// --- bursts ---
// A block travels as segments of at most SEGMENT_MAX bytes, all in one
// burst: a header (BURST_FLAG and the mask of the segments that follow, the
// mask of those coded, the status form and the status when given), then
// each segment (its coded length when coded, its bytes, its CRC-32). The
// receiver answers once: ACK, CAN, or NAK_FLAG and the mask it wants again.
constexpr uint32_t SEGMENT_MAX = 1152;
constexpr uint32_t SEGMENTS_MAX = 6;
constexpr uint8_t BURST_FLAG = 0x80;
constexpr uint8_t NAK_FLAG = 0x40;
constexpr uint8_t KIND_BITS = 0xC0;
constexpr uint8_t MASK_BITS = 0x3F;
constexpr uint32_t HEADER_SIZE = 3;
constexpr uint32_t HEADER_CODED_AT = 1;
constexpr uint32_t HEADER_FORM_AT = 2;
constexpr uint8_t FORM_NONE = 0;
constexpr uint8_t FORM_ALL_WELL = 1;
constexpr uint8_t FORM_GIVEN = 2;
constexpr uint32_t LENGTH_SIZE = 2;
constexpr uint32_t CRC_SIZE = 4;
constexpr uint32_t TAG_SIZE = 3;   // opcode, parameter, block
constexpr int SENDS_MAX = 5;
constexpr uint8_t STATUS_BLOCK = 255;
constexpr uint32_t STATUS_SIZE = 8;       // source, 0, code, value
constexpr uint32_t STATUS_SOURCE_AT = 0;
constexpr uint32_t STATUS_CODE_AT = 2;
constexpr uint32_t STATUS_CODE_SIZE = 2;
constexpr uint32_t STATUS_VALUE_AT = 4;
constexpr uint32_t STATUS_VALUE_SIZE = 4;
// A received payload is checked as it comes, in pieces of this size.
constexpr uint32_t CHECK_PIECE = 256;
// The document's times hold for the default pause inside a block (2 s);
// a longer SECONDS (the tests' warp) stretches them alike.
constexpr uint32_t DEFAULT_BLOCK_MILLIS = 2000;
constexpr uint32_t FRAME_GAP_MILLIS = 500;     // a burst that stops this long is damaged
constexpr uint32_t QUIET_MILLIS = 250;         // quiet before the answer to a burst cut or too long
constexpr uint32_t QUIET_SHORT_MILLIS = 20;    // ... to one that came whole but failed a check

// --- status records ---
constexpr uint8_t SOURCE_NONE = 0;
constexpr uint8_t SOURCE_TRACKDISK = 1;
constexpr uint8_t SOURCE_DOS = 2;
constexpr uint8_t SOURCE_SERVER = 3;
constexpr uint16_t SERVER_DAMAGED = 1;
constexpr uint16_t SERVER_VERIFY = 2;
constexpr uint16_t SERVER_REFUSED = 4;
constexpr uint16_t TDERR_WRITE_PROT = 28;
constexpr int8_t TDERR_DISK_CHANGED = 29;
constexpr uint16_t TDERR_BAD_UNIT_NUM = 32;
constexpr int32_t ERROR_OBJECT_NOT_FOUND = 205;
constexpr int32_t ERROR_OBJECT_WRONG_TYPE = 212;
// OP_X_DRIVE's value: sectors a track (byte 4), flags (byte 5), tracks (bytes 6-7).
constexpr uint32_t GEOMETRY_SECTORS_SHIFT = 24;
constexpr uint32_t GEOMETRY_FLAGS_SHIFT = 16;
constexpr uint32_t DRIVE_DISK_IN = 1u << 0;
constexpr uint32_t DRIVE_PROTECTED = 1u << 1;

constexpr uint32_t BITS_PER_BYTE = 8;
const char TRACKDISK_NAME[] = "trackdisk.device";
// Where a sent file grows until it is whole: beside its name, in its directory.
const char PART_NAME[] = ".tovrel-part";
constexpr uint32_t PART_NAME_LENGTH = sizeof(PART_NAME) - 1;
constexpr char FIRST_PRINTABLE = ' ';

// --- module-level state ---
bool offered;              // the record went out: opcodes 9 to 14 are served
uint8_t* verifyBuffer;     // TRACK_SIZE bytes of chip memory: a written track read back
// HD_TRACK_SIZE bytes of chip memory for a high-density track; only from
// Kickstart 2.0 on (TD_GETGEOMETRY), and without it no such disk is served.
uint8_t* hdBuffer;
uint8_t chosenUnit;
bool chosenHd;             // the disk in the chosen drive has HD_SECTORS a track
IOStdReq unitRequests[UNIT_COUNT];   // units 1 to 3 (0 is the server's own request)
bool unitOpen[UNIT_COUNT];
uint8_t tag[TAG_SIZE];         // the exchange's opcode and parameter, and the block: every CRC begins with them
uint32_t resent;               // segments sent again, or had sent again, in the exchange
uint16_t gapTicks, quietTicks, quietShortTicks;
uint8_t drives;            // bit n: DFn: opens

// TRACK_SIZE bytes, each segment's run-length coding, or a copy as it
// comes, in its own place.
uint8_t* codedBlock;
constexpr uint32_t MEMF_ANY = 0;
uint8_t header[HEADER_SIZE + STATUS_SIZE];
uint8_t nameBytes[FILE_SIZE_BYTES + NAME_LENGTH_MAX + 1];
char partName[NAME_LENGTH_MAX + PART_NAME_LENGTH + 1];

void put_number(uint8_t* to, uint32_t value, uint32_t bytes)
{
    for (uint32_t i = bytes; i > 0; --i) {
        to[i - 1] = static_cast<uint8_t>(value);
        value >>= BITS_PER_BYTE;
    }
}

uint32_t get_number(const uint8_t* from, uint32_t bytes)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        value = value << BITS_PER_BYTE | from[i];
    }
    return value;
}

uint16_t ticks_for(uint32_t millis)
{
    return static_cast<uint16_t>(line_block_ticks() * millis / DEFAULT_BLOCK_MILLIS + 1);
}

// --- bursts out ---
enum class Sent { GOOD, GAVE_UP, CLOSED };

uint32_t segment_count(uint32_t size)
{
    return size == 0 ? 1 : (size + SEGMENT_MAX - 1) / SEGMENT_MAX;
}

uint32_t segment_size(uint32_t size, uint32_t segment)
{
    uint32_t left = size - segment * SEGMENT_MAX;
    return left < SEGMENT_MAX ? left : SEGMENT_MAX;
}

// The CRC a segment's bytes continue: the tag, the header, the index.
uint32_t segment_crc(uint8_t block, uint32_t headerSize, uint32_t segment)
{
    tag[TAG_SIZE - 1] = block;
    const uint8_t index = static_cast<uint8_t>(segment);
    return crc32_update(crc32_update(crc32_update(CRC32_START, tag, TAG_SIZE), header, headerSize), &index, 1);
}

uint32_t header_size()
{
    return header[HEADER_FORM_AT] == FORM_GIVEN ? HEADER_SIZE + STATUS_SIZE : HEADER_SIZE;
}

// A block of size bytes as bursts, its segments run-length coded where that
// is shorter and mayCode; status: null, or the 8 bytes the burst carries
// (all zero: the short form). Damaged segments go again as the answer
// asks, each up to SENDS_MAX times; an answer that is none asks for all.
Sent send_burst(uint8_t block, const uint8_t* data, uint32_t size, const uint8_t* status, bool mayCode)
{
    const uint32_t count = segment_count(size);
    const uint8_t all = static_cast<uint8_t>((1u << count) - 1);
    uint16_t codedLength[SEGMENTS_MAX];
    alignas(2) uint8_t sends[SEGMENTS_MAX] = {};
    uint8_t coded = 0;
    for (uint32_t s = 0; s < count; ++s) {
        uint32_t part = segment_size(size, s);
        uint32_t at = s * SEGMENT_MAX;
        codedLength[s] = static_cast<uint16_t>(mayCode ? runs_encode(data + at, part, codedBlock + at, part) : 0);
        if (codedLength[s] != 0) {
            coded = static_cast<uint8_t>(coded | 1u << s);
        }
    }
    uint8_t form = FORM_NONE;
    if (status != nullptr) {
        form = FORM_ALL_WELL;
        for (uint32_t i = 0; i < STATUS_SIZE; ++i) {
            if (status[i] != 0) {
                form = FORM_GIVEN;
            }
        }
    }
    for (uint32_t i = 0; form == FORM_GIVEN && i < STATUS_SIZE; ++i) {
        header[HEADER_SIZE + i] = status[i];
    }
    uint8_t present = all;
    for (;;) {
        header[0] = static_cast<uint8_t>(BURST_FLAG | present);
        header[HEADER_CODED_AT] = static_cast<uint8_t>(coded & present);
        header[HEADER_FORM_AT] = form;
        const uint32_t headerSize = header_size();
        if (!line_send(header, headerSize)) {
            return Sent::CLOSED;
        }
        for (uint32_t s = 0; s < count; ++s) {
            if ((present & 1u << s) == 0) {
                continue;
            }
            ++sends[s];
            uint32_t at = s * SEGMENT_MAX;
            uint32_t crc = segment_crc(block, headerSize, s);
            const uint8_t* payload = data + at;
            uint32_t length = segment_size(size, s);
            if (codedLength[s] != 0) {
                alignas(2) uint8_t lengthBytes[LENGTH_SIZE];
                put_number(lengthBytes, codedLength[s], LENGTH_SIZE);
                crc = crc32_update(crc, lengthBytes, LENGTH_SIZE);
                payload = codedBlock + at;
                length = codedLength[s];
                if (!line_send(lengthBytes, LENGTH_SIZE)) {
                    return Sent::CLOSED;
                }
            }
            alignas(2) uint8_t trailer[CRC_SIZE];
            put_number(trailer, crc32_end(crc32_update(crc, payload, length)), CRC_SIZE);
            if (!line_send(payload, length) || !line_send(trailer, CRC_SIZE)) {
                return Sent::CLOSED;
            }
        }
        int32_t answer = line_answer();
        if (answer == LINE_NO_BYTE) {
            return Sent::CLOSED;
        }
        if (answer == ACK) {
            return Sent::GOOD;
        }
        if (answer == CAN) {
            return Sent::GAVE_UP;
        }
        if (answer == LINE_LOST_BYTE) {
            line_forgive();
        }
        const uint8_t asked = static_cast<uint8_t>(answer & MASK_BITS);
        present = (answer & KIND_BITS) == NAK_FLAG && asked != 0 && (asked & ~all) == 0 ? asked : all;
        for (uint32_t s = 0; s < count; ++s) {
            if ((present & 1u << s) != 0) {
                if (sends[s] == SENDS_MAX) {
                    return Sent::GAVE_UP;
                }
                ++resent;
            }
        }
    }
}

void put_status(uint8_t* record, uint8_t source, uint16_t code, uint32_t value)
{
    record[STATUS_SOURCE_AT] = source;
    record[1] = 0;
    put_number(record + STATUS_CODE_AT, code, STATUS_CODE_SIZE);
    put_number(record + STATUS_VALUE_AT, value, STATUS_VALUE_SIZE);
}

// A status as a burst of its own (block 255); false when the line closed
// under it or the client gave it up.
bool send_status(uint8_t source, uint16_t code, uint32_t value)
{
    alignas(2) uint8_t record[STATUS_SIZE];
    put_status(record, source, code, value);
    return send_burst(STATUS_BLOCK, nullptr, 0, record, false) == Sent::GOOD;
}

bool answer(uint8_t byte)
{
    return line_send(&byte, 1);
}

// The answer to the client's last burst that is the exchange's status too:
// ACK alone when all is well and the value 0, its burst otherwise.
bool answer_status(uint8_t source, uint16_t code, uint32_t value)
{
    if (source == SOURCE_NONE && code == 0 && value == 0) {
        return answer(ACK);
    }
    return send_status(source, code, value);
}

// --- bursts in ---
// DAMAGED_WHOLE: it came as long as its header said, but a check failed.
enum class Copy { GOOD, DAMAGED_WHOLE, DAMAGED, CLOSED };

Copy copy_end(LineEnd end)
{
    if (end == LineEnd::BREAK) {
        return Copy::CLOSED;
    }
    line_forgive();   // a lost byte damaged this burst only
    return Copy::DAMAGED;
}

// One segment of size decoded bytes: raw into place when wanted, else into
// its place in codedBlock; coded decoded from there into out.
Copy receive_segment(uint8_t* out, uint8_t* spare, uint32_t size, bool coded, bool wanted, uint32_t crc)
{
    uint32_t length = size;
    if (coded) {
        alignas(2) uint8_t lengthBytes[LENGTH_SIZE];
        LineEnd end = line_read(lengthBytes, LENGTH_SIZE, LineWait::ALWAYS, gapTicks);
        if (end != LineEnd::ALL) {
            return copy_end(end);
        }
        length = get_number(lengthBytes, LENGTH_SIZE);
        if (length == 0 || length >= size) {
            return Copy::DAMAGED;
        }
        crc = crc32_update(crc, lengthBytes, LENGTH_SIZE);
    }
    uint8_t* payload = coded || !wanted ? spare : out;
    for (uint32_t done = 0; done < length;) {
        uint32_t part = length - done < CHECK_PIECE ? length - done : CHECK_PIECE;
        LineEnd end = line_read(payload + done, part, LineWait::ALWAYS, gapTicks);
        if (end != LineEnd::ALL) {
            return copy_end(end);
        }
        crc = crc32_update(crc, payload + done, part);
        done += part;
    }
    alignas(2) uint8_t trailer[CRC_SIZE];
    LineEnd end = line_read(trailer, CRC_SIZE, LineWait::ALWAYS, gapTicks);
    if (end != LineEnd::ALL) {
        return copy_end(end);
    }
    if (get_number(trailer, CRC_SIZE) != crc32_end(crc)) {
        return Copy::DAMAGED_WHOLE;
    }
    if (coded && wanted && !runs_decode(payload, length, out, size)) {
        return Copy::DAMAGED_WHOLE;
    }
    return Copy::GOOD;
}

// Drops what comes until the line has been quiet for `ticks`; false on Ctrl-C.
bool drain_quiet(uint16_t ticks)
{
    for (;;) {
        uint8_t byte;
        LineEnd end = line_read(&byte, 1, LineWait::ALWAYS, ticks);
        if (end == LineEnd::BREAK) {
            return false;
        }
        if (end == LineEnd::SILENCE) {
            return true;
        }
        line_forgive();
    }
}

enum class Taken { GOOD, GAVE_UP, CLOSED };

// One burst: the good segments taken off *wanted, the damaged counted.
Copy take_burst(uint8_t block, uint8_t* out, uint32_t size, uint8_t all, uint8_t* wanted, uint8_t* damaged)
{
    LineEnd end = line_read(header, HEADER_SIZE, LineWait::FIRST_WAITS, gapTicks);
    if (end != LineEnd::ALL) {
        return copy_end(end);
    }
    const uint8_t present = header[0] & MASK_BITS;
    const uint8_t coded = header[HEADER_CODED_AT];
    if ((header[0] & KIND_BITS) != BURST_FLAG || present == 0 || (present & ~all) != 0 || (coded & ~present) != 0
        || header[HEADER_FORM_AT] != FORM_NONE) {
        return Copy::DAMAGED;
    }
    Copy worst = Copy::GOOD;
    for (uint32_t s = 0; s < SEGMENTS_MAX; ++s) {
        const uint8_t bit = static_cast<uint8_t>(1u << s);
        if ((present & bit) == 0) {
            continue;
        }
        uint32_t at = s * SEGMENT_MAX;
        Copy copy = receive_segment(out + at, codedBlock + at, segment_size(size, s), (coded & bit) != 0,
                                    (*wanted & bit) != 0, segment_crc(block, HEADER_SIZE, s));
        if (copy == Copy::CLOSED || copy == Copy::DAMAGED) {
            return copy;   // the rest of the burst is lost with it
        }
        if (copy == Copy::GOOD) {
            *wanted = static_cast<uint8_t>(*wanted & ~bit);
        } else if ((*wanted & bit) != 0) {
            ++damaged[s];
            worst = Copy::DAMAGED_WHOLE;
        }
    }
    return worst;
}

// A block of size decoded bytes: damaged segments asked for again, CAN for
// one damaged the SENDS_MAX-th time. With answerIt false a block taken whole
// leaves its answer to the caller (answer_status). With refuse, the burst
// is taken and given up at once (CAN): a write failed.
Taken receive_block(uint8_t block, uint8_t* out, uint32_t size, bool answerIt = true, bool refuse = false)
{
    const uint8_t all = static_cast<uint8_t>((1u << segment_count(size)) - 1);
    uint8_t wanted = all;
    alignas(2) uint8_t damaged[SEGMENTS_MAX] = {};
    for (uint32_t rounds = 0;; ++rounds) {
        Copy copy = take_burst(block, out, size, all, &wanted, damaged);
        if (copy == Copy::CLOSED) {
            return Taken::CLOSED;
        }
        if (copy == Copy::DAMAGED) {
            // Cut or not understood: every segment still wanted counts.
            for (uint32_t s = 0; s < SEGMENTS_MAX; ++s) {
                damaged[s] = static_cast<uint8_t>(damaged[s] + (wanted >> s & 1u));
            }
        }
        if (copy != Copy::GOOD && !drain_quiet(copy == Copy::DAMAGED ? quietTicks : quietShortTicks)) {
            return Taken::CLOSED;
        }
        if (refuse) {
            return answer(CAN) ? Taken::GAVE_UP : Taken::CLOSED;
        }
        if (wanted == 0) {
            return !answerIt || answer(ACK) ? Taken::GOOD : Taken::CLOSED;
        }
        bool spent = false;
        for (uint32_t s = 0; s < SEGMENTS_MAX; ++s) {
            spent = spent || ((wanted >> s & 1u) != 0 && damaged[s] >= SENDS_MAX);
        }
        if (spent) {
            return answer(CAN) ? Taken::GAVE_UP : Taken::CLOSED;
        }
        // After a burst sent again that came damaged, one segment at a time.
        uint8_t asked = rounds > 0 ? static_cast<uint8_t>(wanted & (0u - wanted)) : wanted;
        for (uint32_t s = 0; s < SEGMENTS_MAX; ++s) {
            resent += asked >> s & 1u;
        }
        if (!answer(static_cast<uint8_t>(NAK_FLAG | asked))) {
            return Taken::CLOSED;
        }
    }
}

// --- the console ---
void log_resent()
{
    if (resent != 0) {
        log_text(", frames sent again: ");
        log_number(resent);
        resent = 0;
    }
}

void log_status(const char* source, uint32_t code)
{
    log_text(" (");
    log_text(source);
    log_text(" ");
    log_number(code);
    log_text(")");
}

// --- the drives ---

// Unit 0 is the server's own request; 1 to 3 are opened when first chosen.
IOStdReq* unit_request(uint8_t unit)
{
    if (unit == 0) {
        return server_df0();
    }
    if (!unitOpen[unit]) {
        IOStdReq& request = unitRequests[unit];
        request.message.node.type = NT_MESSAGE;
        request.message.replyPort = server_disk_port();
        request.message.length = sizeof(IOStdReq);
        if (exec_open_device(TRACKDISK_NAME, unit, &request, 0) != 0) {
            return nullptr;
        }
        unitOpen[unit] = true;
    }
    return &unitRequests[unit];
}

// Bit n for each DFn: that trackdisk.device opens; each is closed again.
uint8_t drives_present()
{
    uint8_t present = 1;
    for (uint8_t unit = 1; unit < UNIT_COUNT; ++unit) {
        IOStdReq request{};
        request.message.node.type = NT_MESSAGE;
        request.message.replyPort = server_disk_port();
        request.message.length = sizeof(IOStdReq);
        int8_t error = exec_open_device(TRACKDISK_NAME, unit, &request, 0);
        if (error == 0) {
            present = static_cast<uint8_t>(present | 1u << unit);
            exec_close_device(&request);
        }
    }
    return present;
}

void log_drive(uint8_t unit)
{
    log_text("DF");
    log_number(unit);
    log_text(":");
}

// --- the exchanges ---
bool x_choose_drive(uint8_t unit)
{
    if (!answer(ACK)) {
        return false;
    }
    log_text("Drive ");
    log_drive(unit);
    IOStdReq* request = unit_request(unit);
    if (request == nullptr) {
        log_text(" cannot be opened");
        log_status("trackdisk", TDERR_BAD_UNIT_NUM);
        log_end();
        return send_status(SOURCE_TRACKDISK, TDERR_BAD_UNIT_NUM, 0);
    }
    chosenUnit = unit;
    trackdisk_io(*request, TD_CHANGESTATE, nullptr, 0, 0);
    bool diskIn = request->actual == 0;
    trackdisk_io(*request, TD_PROTSTATUS, nullptr, 0, 0);
    bool protectedDisk = diskIn && request->actual != 0;
    uint32_t flags = (diskIn ? DRIVE_DISK_IN : 0) | (protectedDisk ? DRIVE_PROTECTED : 0);
    chosenHd = false;
    if (diskIn && hdBuffer != nullptr) {
        DriveGeometry geometry{};
        chosenHd = trackdisk_io(*request, TD_GETGEOMETRY, &geometry, 0, sizeof(geometry)) == 0 &&
                   geometry.trackSectors == HD_SECTORS;
    }
    log_text(diskIn ? " has a disk" : " has no disk");
    if (chosenHd) {
        log_text(", high-density");
    }
    if (protectedDisk) {
        log_text(", write-protected");
    }
    log_end();
    return send_status(SOURCE_NONE, 0,
                       (chosenHd ? HD_SECTORS : SECTORS) << GEOMETRY_SECTORS_SHIFT | flags << GEOMETRY_FLAGS_SHIFT |
                           TRACK_COUNT);
}

// The chosen disk's tracks: their size, and the chip buffer they go through.
uint32_t chosen_track_size()
{
    return chosenHd ? HD_TRACK_SIZE : TRACK_SIZE;
}

uint8_t* chosen_track_buffer()
{
    return chosenHd ? hdBuffer : server_track_buffer();
}

// The whole track at once; when that fails, sector by sector, keeping what
// reads and zeros where nothing does. The mask of the sectors lost.
uint32_t read_track_sectors(IOStdReq& request, uint8_t track, uint8_t* buffer, uint32_t size, int8_t* error)
{
    // Only double-density tracks are read ahead.
    *error = size == TRACK_SIZE ? disk_read_track(request, track, buffer)
                                : trackdisk_io(request, CMD_READ, buffer, track * size, size);
    if (*error == 0) {
        return 0;
    }
    for (uint32_t i = 0; i < size; ++i) {
        buffer[i] = 0;
    }
    const uint32_t sectors = size / SECTOR_SIZE;
    if (*error == TDERR_DISK_CHANGED) {
        return (1u << sectors) - 1;   // no disk: no sector will read
    }
    uint32_t lost = 0;
    int8_t lastError = *error;
    for (uint32_t sector = 0; sector < sectors; ++sector) {
        uint8_t* at = buffer + sector * SECTOR_SIZE;
        int8_t sectorError = trackdisk_io(request, CMD_READ, at, track * size + sector * SECTOR_SIZE, SECTOR_SIZE);
        if (sectorError != 0) {
            lastError = sectorError;
            lost |= 1u << sector;
            for (uint32_t i = 0; i < SECTOR_SIZE; ++i) {
                at[i] = 0;
            }
        }
    }
    *error = lost != 0 ? lastError : 0;
    return lost;
}

bool x_read_track(uint8_t track)
{
    uint8_t* buffer = chosen_track_buffer();
    const uint32_t size = chosen_track_size();
    int8_t error = 0;
    uint32_t lost = read_track_sectors(x_drive(), track, buffer, size, &error);
    if (size == TRACK_SIZE) {
        disk_read_ahead(x_drive(), static_cast<uint8_t>(track + 1));
    }
    if (!answer(ACK)) {
        return false;
    }
    // Blocks of TRACK_SIZE, two for a high-density track; the status rides
    // in the last one's burst.
    alignas(2) uint8_t status[STATUS_SIZE];
    put_status(status, lost != 0 ? SOURCE_TRACKDISK : SOURCE_NONE, lost != 0 ? static_cast<uint8_t>(error) : 0, lost);
    Sent sent = Sent::GOOD;
    for (uint32_t done = 0; done < size && sent == Sent::GOOD; done += TRACK_SIZE) {
        const bool last = done + TRACK_SIZE >= size;
        sent = send_burst(static_cast<uint8_t>(done / TRACK_SIZE), buffer + done, TRACK_SIZE, last ? status : nullptr,
                          true);
    }
    if (sent == Sent::CLOSED) {
        return false;
    }
    log_text("Read track ");
    log_number(track);
    if (chosenUnit != 0) {
        log_text(" (");
        log_drive(chosenUnit);
        log_text(")");
    }
    if (lost != 0) {
        log_text(", sectors unreadable:");
        for (uint32_t sector = 0; sector < size / SECTOR_SIZE; ++sector) {
            if ((lost & 1u << sector) != 0) {
                log_text(" ");
                log_number(sector);
            }
        }
        log_status("trackdisk", static_cast<uint8_t>(error));
    }
    log_resent();
    if (sent == Sent::GAVE_UP) {
        log_text(": damaged on the line, given up");
        log_end();
        return send_status(SOURCE_SERVER, SERVER_DAMAGED, 0);
    }
    log_end();
    return true;
}

// Writes the track in the buffer and reads it back; the status to send.
void write_track_checked(uint8_t track, uint8_t* source, uint16_t* code)
{
    IOStdReq& request = x_drive();
    uint8_t* buffer = chosen_track_buffer();
    const uint32_t size = chosen_track_size();
    trackdisk_io(request, TD_PROTSTATUS, nullptr, 0, 0);
    if (request.actual != 0) {
        // AROS drops writes to a protected disk and reports nothing.
        *source = SOURCE_TRACKDISK;
        *code = TDERR_WRITE_PROT;
        return;
    }
    drive_inhibit(chosenUnit);
    int8_t error = trackdisk_io(request, CMD_WRITE, buffer, track * size, size);
    if (error == 0) {
        error = trackdisk_io(request, CMD_UPDATE, nullptr, 0, 0);
    }
    if (error == 0) {
        trackdisk_io(request, CMD_CLEAR, nullptr, 0, 0);   // or the read-back comes from trackdisk's buffer
    }
    // Read back TRACK_SIZE at a time: a high-density track in two halves.
    for (uint32_t done = 0; done < size && error == 0; done += TRACK_SIZE) {
        error = trackdisk_io(request, CMD_READ, verifyBuffer, track * size + done, TRACK_SIZE);
        for (uint32_t i = 0; i < TRACK_SIZE && error == 0; ++i) {
            if (verifyBuffer[i] != buffer[done + i]) {
                *source = SOURCE_SERVER;
                *code = SERVER_VERIFY;
                return;
            }
        }
    }
    if (error != 0) {
        *source = SOURCE_TRACKDISK;
        *code = static_cast<uint8_t>(error);
        return;
    }
    *source = SOURCE_NONE;
    *code = 0;
}

bool x_write_track(uint8_t track)
{
    if (!answer(ACK)) {
        return false;
    }
    // Blocks of TRACK_SIZE, two for a high-density track; the last one's
    // answer is the status.
    uint8_t* buffer = chosen_track_buffer();
    const uint32_t size = chosen_track_size();
    Taken taken = Taken::GOOD;
    for (uint32_t done = 0; done < size && taken == Taken::GOOD; done += TRACK_SIZE) {
        const bool last = done + TRACK_SIZE >= size;
        taken = receive_block(static_cast<uint8_t>(done / TRACK_SIZE), buffer + done, TRACK_SIZE, !last);
    }
    if (taken == Taken::CLOSED) {
        return false;
    }
    uint8_t source = SOURCE_SERVER;
    uint16_t code = SERVER_DAMAGED;
    if (taken == Taken::GOOD) {
        write_track_checked(track, &source, &code);
    }
    log_text("Wrote track ");
    log_number(track);
    if (chosenUnit != 0) {
        log_text(" (");
        log_drive(chosenUnit);
        log_text(")");
    }
    if (source == SOURCE_TRACKDISK) {
        log_text(": not written");
        log_status("trackdisk", code);
    } else if (source == SOURCE_SERVER) {
        log_text(code == SERVER_VERIFY ? ": read back different" : ": damaged on the line, not written");
    }
    log_resent();
    log_end();
    return taken == Taken::GAVE_UP ? send_status(source, code, 0) : answer_status(source, code, 0);
}

// The name of a get or put: its burst, then the name terminated. Null when
// the burst was given up (its status has gone out) or the line closed
// (*inStep false).
const char* take_name(uint32_t offset, uint32_t length, bool* inStep)
{
    Taken taken = receive_block(0, nameBytes, offset + length, false);
    *inStep = taken != Taken::CLOSED;
    if (taken != Taken::GOOD) {
        if (taken == Taken::GAVE_UP) {
            log_text("A name damaged on the line, given up");
            log_end();
            *inStep = send_status(SOURCE_SERVER, SERVER_DAMAGED, 0);
        }
        return nullptr;
    }
    nameBytes[offset + length] = 0;
    return reinterpret_cast<const char*>(nameBytes + offset);
}

uint16_t dos_error()
{
    int32_t error = dos_io_err(server_dos());
    return static_cast<uint16_t>(error != 0 ? error : ERROR_OBJECT_NOT_FOUND);
}

uint32_t block_size(uint32_t remaining)
{
    return remaining < TRACK_SIZE ? remaining : TRACK_SIZE;
}

bool x_get_file(uint8_t nameLength)
{
    if (!answer(ACK)) {
        return false;
    }
    bool inStep = true;
    const char* name = take_name(0, nameLength, &inStep);
    if (name == nullptr) {
        return inStep;
    }
    void* dos = server_dos();
    int32_t file = dos_open(dos, name, MODE_OLDFILE);
    if (file == 0) {
        uint16_t error = dos_error();
        log_text("No file ");
        log_text(name);
        log_status("dos", error);
        log_end();
        return answer_status(SOURCE_DOS, error, 0);
    }
    dos_seek(dos, file, 0, OFFSET_END);
    int32_t end = dos_seek(dos, file, 0, OFFSET_BEGINNING);   // gives the old position: the end
    uint32_t size = end > 0 ? static_cast<uint32_t>(end) : 0;
    uint8_t* buffer = server_track_buffer();
    uint16_t readError = 0;
    Sent sent = answer_status(SOURCE_NONE, 0, size) ? Sent::GOOD : Sent::CLOSED;
    uint8_t block = 1;
    // The last block carries the final status.
    alignas(2) uint8_t status[STATUS_SIZE];
    for (uint32_t remaining = size; remaining != 0 && sent == Sent::GOOD; ++block) {
        uint32_t count = block_size(remaining);
        int32_t got = readError != 0 ? 0 : dos_read(dos, file, buffer, static_cast<int32_t>(count));
        if (got != static_cast<int32_t>(count)) {
            if (readError == 0) {
                readError = dos_error();
            }
            for (uint32_t i = got > 0 ? static_cast<uint32_t>(got) : 0; i < count; ++i) {
                buffer[i] = 0;   // the announced size still goes out
            }
        }
        remaining -= count;
        put_status(status, readError != 0 ? SOURCE_DOS : SOURCE_NONE, readError, 0);
        sent = send_burst(block, buffer, count, remaining == 0 ? status : nullptr, true);
    }
    dos_close(dos, file);
    log_text("Sent ");
    log_text(name);
    log_text(", ");
    log_number(size);
    log_text(" bytes");
    if (readError != 0) {
        log_text(": read failed");
        log_status("dos", readError);
    }
    log_resent();
    if (sent == Sent::CLOSED) {
        log_text(" (stopped)");
        log_end();
        return false;
    }
    if (sent == Sent::GAVE_UP) {
        log_text(": given up");
        log_end();
        return send_status(SOURCE_SERVER, SERVER_DAMAGED, 0);
    }
    log_end();
    return size == 0 ? send_status(SOURCE_NONE, 0, 0) : true;
}

// A name to store under: printable, and naming a file, not a directory.
bool name_acceptable(const char* name)
{
    char last = 0;
    for (const char* c = name; *c != 0; ++c) {
        if (static_cast<uint8_t>(*c) < FIRST_PRINTABLE) {
            return false;
        }
        last = *c;
    }
    return last != ':' && last != '/';
}

// The part file's name: the name's directory, then PART_NAME.
const char* part_name_for(const char* name)
{
    uint32_t directoryEnd = 0;
    for (uint32_t i = 0; name[i] != 0; ++i) {
        if (name[i] == ':' || name[i] == '/') {
            directoryEnd = i + 1;
        }
    }
    uint32_t length = 0;
    for (; length < directoryEnd; ++length) {
        partName[length] = name[length];
    }
    for (uint32_t i = 0; i <= PART_NAME_LENGTH; ++i) {
        partName[length + i] = PART_NAME[i];
    }
    return partName;
}

// The part file, whole, takes the name's place; the old file goes only then.
uint16_t put_in_place(const char* part, const char* name)
{
    void* dos = server_dos();
    if (!dos_delete_file(dos, name)) {
        int32_t error = dos_io_err(dos);
        if (error != ERROR_OBJECT_NOT_FOUND) {
            return static_cast<uint16_t>(error);
        }
    }
    return dos_rename(dos, part, name) ? 0 : dos_error();
}

bool x_put_file(uint8_t nameLength)
{
    if (!answer(ACK)) {
        return false;
    }
    bool inStep = true;
    const char* name = take_name(FILE_SIZE_BYTES, nameLength, &inStep);
    if (name == nullptr) {
        return inStep;
    }
    const uint32_t size = get_number(nameBytes, FILE_SIZE_BYTES);
    void* dos = server_dos();
    uint8_t source = SOURCE_NONE;
    uint16_t error = 0;
    int32_t file = 0;
    if (!name_acceptable(name)) {
        source = SOURCE_SERVER;
        error = SERVER_REFUSED;
    } else {
        // A directory of that name is never replaced.
        int32_t old = dos_open(dos, name, MODE_OLDFILE);
        if (old != 0) {
            dos_close(dos, old);
        } else if (dos_io_err(dos) == ERROR_OBJECT_WRONG_TYPE) {
            source = SOURCE_DOS;
            error = ERROR_OBJECT_WRONG_TYPE;
        }
    }
    const char* part = part_name_for(name);
    if (source == SOURCE_NONE) {
        file = dos_open(dos, part, MODE_NEWFILE);
        if (file == 0) {
            source = SOURCE_DOS;
            error = dos_error();
        }
    }
    log_text("Received ");
    log_text(name);
    log_text(", ");
    log_number(size);
    log_text(" bytes");
    if (file == 0) {
        log_text(": cannot be made");
        log_status(source == SOURCE_DOS ? "dos" : "server", error);
        log_end();
        return answer_status(source, error, 0);
    }
    bool whole = answer_status(SOURCE_NONE, 0, 0);
    inStep = whole;
    bool writeFailed = false;
    uint8_t* buffer = server_track_buffer();
    uint8_t block = 1;
    for (uint32_t remaining = size; remaining != 0 && whole; ++block) {
        uint32_t count = block_size(remaining);
        // The answer to the last block is the final status.
        Taken taken = receive_block(block, buffer, count, count < remaining, writeFailed);
        whole = taken == Taken::GOOD;
        inStep = taken != Taken::CLOSED;
        if (whole && dos_write(dos, file, buffer, static_cast<int32_t>(count)) != static_cast<int32_t>(count)) {
            writeFailed = true;
            source = SOURCE_DOS;
            error = dos_error();
        }
        remaining -= count;
    }
    dos_close(dos, file);
    if (whole && !writeFailed) {
        error = put_in_place(part, name);
        source = error != 0 ? SOURCE_DOS : SOURCE_NONE;
    } else if (!writeFailed) {
        source = SOURCE_SERVER;
        error = SERVER_DAMAGED;
    }
    if (source != SOURCE_NONE) {
        dos_delete_file(dos, part);
        log_text(writeFailed ? ": write failed" : !whole ? ": given up" : ": cannot take its name");
        if (source == SOURCE_DOS) {
            log_status("dos", error);
        }
        log_text(", the part written is deleted");
    }
    log_resent();
    if (!inStep) {
        log_text(" (stopped)");
        log_end();
        return false;
    }
    log_end();
    // After the last block taken whole the status is its answer; after a
    // CAN, or with no block, a burst of its own.
    return whole && size != 0 ? answer_status(source, error, 0) : send_status(source, error, 0);
}

bool x_get_rom()
{
    if (!answer(ACK)) {
        return false;
    }
    alignas(2) uint8_t status[STATUS_SIZE] = {};
    for (uint32_t part = 0; part < ROM_PART_COUNT; ++part) {
        const auto* address = reinterpret_cast<const uint8_t*>(ROM_BASE + part * ROM_PART_SIZE);
        // The last part carries the status.
        Sent sent = send_burst(static_cast<uint8_t>(part), address, ROM_PART_SIZE,
                               part == ROM_PART_COUNT - 1 ? status : nullptr, true);
        if (sent != Sent::GOOD) {
            log_text("ROM given up at part ");
            log_number(part);
            log_resent();
            log_end();
            return sent == Sent::GAVE_UP && send_status(SOURCE_SERVER, SERVER_DAMAGED, 0);
        }
    }
    log_text("Sent the ROM from 0xF80000, 128 parts of 4096 bytes, checked");
    log_resent();
    log_end();
    return true;
}

#ifdef TOVREL_TIMING
// A debug build's figures (-DTOVREL_TIMING), logged once at the start:
// vertical blanks for TIMING_PIECES pieces of 1024 bytes, as frames take them.
constexpr uint32_t TIMING_PIECES = 550;
constexpr uint32_t PIECE_MAX = 1024;
constexpr uint32_t TIMING_LITERALS_LIMIT = PIECE_MAX + PIECE_MAX / 64;   // room for literal runs

void log_timing(const char* what, uint16_t start)
{
    uint16_t ticks = static_cast<uint16_t>(line_ticks() - start);
    log_text("Timing: ");
    log_text(what);
    log_text(", ");
    log_number(TIMING_PIECES * PIECE_MAX);
    log_text(" bytes in ");
    log_number(ticks);
    log_text(" ticks");
    log_end();
}

uint16_t timing_start()
{
    uint16_t now = line_ticks();
    while (line_ticks() == now) {
    }
    return line_ticks();
}

void time_codecs()
{
    const auto* rom = reinterpret_cast<const uint8_t*>(ROM_BASE);
    uint8_t* zeros = verifyBuffer;
    uint8_t* coded = verifyBuffer + PIECE_MAX;
    uint8_t* decoded = verifyBuffer + 3 * PIECE_MAX;
    for (uint32_t i = 0; i < PIECE_MAX; ++i) {
        zeros[i] = 0;
    }
    uint32_t sink = 0;
    uint16_t start = timing_start();
    for (uint32_t piece = 0; piece < TIMING_PIECES; ++piece) {
        sink ^= crc32_update(CRC32_START, rom + piece * PIECE_MAX, PIECE_MAX);
    }
    log_timing("CRC-32 of the ROM", start);
    start = timing_start();
    for (uint32_t piece = 0; piece < TIMING_PIECES; ++piece) {
        sink ^= runs_encode(rom + piece * PIECE_MAX, PIECE_MAX, codedBlock, PIECE_MAX);
    }
    log_timing("run-length trial of the ROM (not shorter)", start);
    start = timing_start();
    for (uint32_t piece = 0; piece < TIMING_PIECES; ++piece) {
        sink ^= runs_encode(zeros, PIECE_MAX, coded, PIECE_MAX);
    }
    log_timing("run-length coding of zeros", start);
    uint32_t zerosLength = runs_encode(zeros, PIECE_MAX, coded, PIECE_MAX);
    start = timing_start();
    for (uint32_t piece = 0; piece < TIMING_PIECES; ++piece) {
        sink ^= runs_decode(coded, zerosLength, decoded, PIECE_MAX);
    }
    log_timing("run-length decoding of zeros", start);
    uint32_t romLength = runs_encode(rom, PIECE_MAX, coded, TIMING_LITERALS_LIMIT);
    start = timing_start();
    for (uint32_t piece = 0; piece < TIMING_PIECES; ++piece) {
        sink ^= runs_decode(coded, romLength, decoded, PIECE_MAX);
    }
    log_timing("run-length decoding of ROM bytes", start);
    log_text("Timing: done ");
    log_number(sink & 1);
    log_end();
}
#endif

} // namespace

void x_start()
{
    crc32_init();
    verifyBuffer = static_cast<uint8_t*>(exec_alloc_mem(TRACK_SIZE, MEMF_CHIP));
    codedBlock = static_cast<uint8_t*>(exec_alloc_mem(TRACK_SIZE, MEMF_ANY));
    const uint16_t execVersion = *reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(exec_base()) +
                                                                    LIBRARY_VERSION_OFFSET);
    if (execVersion >= KICKSTART_2_VERSION) {
        hdBuffer = static_cast<uint8_t*>(exec_alloc_mem(HD_TRACK_SIZE, MEMF_CHIP));
    }
    gapTicks = ticks_for(FRAME_GAP_MILLIS);
    quietTicks = ticks_for(QUIET_MILLIS);
    quietShortTicks = ticks_for(QUIET_SHORT_MILLIS);
    drives = drives_present();
#ifdef TOVREL_TIMING
    if (verifyBuffer != nullptr && codedBlock != nullptr) {
        time_codecs();
    }
#endif
}

void x_stop()
{
    for (uint8_t unit = 1; unit < UNIT_COUNT; ++unit) {
        if (unitOpen[unit]) {
            exec_close_device(&unitRequests[unit]);
            unitOpen[unit] = false;
        }
    }
    if (codedBlock != nullptr) {
        exec_free_mem(codedBlock, TRACK_SIZE);
        codedBlock = nullptr;
    }
    if (verifyBuffer != nullptr) {
        exec_free_mem(verifyBuffer, TRACK_SIZE);
        verifyBuffer = nullptr;
    }
    if (hdBuffer != nullptr) {
        exec_free_mem(hdBuffer, HD_TRACK_SIZE);
        hdBuffer = nullptr;
    }
    chosenHd = false;
    offered = false;
}

bool x_is_question(const char* name, uint32_t length)
{
    if (length != QUESTION_LENGTH) {
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (name[i] != QUESTION_NAME[i]) {
            return false;
        }
    }
    return true;
}

bool x_answer_question()
{
    const bool offering = verifyBuffer != nullptr && codedBlock != nullptr;
    const uint8_t features = FEATURES | (hdBuffer != nullptr ? FEATURE_HD : 0);
    alignas(2) uint8_t record[RECORD_SIZE] = {RECORD_MAGIC[0], RECORD_MAGIC[1], RECORD_MAGIC[2], RECORD_MAGIC[3],
                                              RECORD_VERSION, features, drives, 0};
    put_number(record + RECORD_SERVER_VERSION_AT, SERVER_VERSION, RECORD_SERVER_VERSION_SIZE);
    put_number(record + RECORD_CHECKED_SIZE,
               crc32_end(crc32_update(CRC32_START, record, RECORD_CHECKED_SIZE)), CRC_SIZE);
    alignas(2) uint8_t sizeStep[1 + FILE_SIZE_BYTES] = {ACK};
    put_number(sizeStep + 1, offering ? RECORD_SIZE : 0, FILE_SIZE_BYTES);
    bool inStep = line_send(sizeStep, sizeof(sizeStep)) && line_take_ack();
    if (inStep && offering) {
        inStep = line_send(record, RECORD_SIZE) && line_take_ack();
    }
    // A new session: it starts on DF0:.
    offered = inStep && offering;
    chosenUnit = 0;
    chosenHd = false;
    resent = 0;
    log_text(offering ? "Asked for the extended link: offered, version 2" : "Asked for the extended link: not offered, size 0 sent");
    if (!inStep) {
        log_text(" (stopped)");
    }
    log_end();
    return inStep;
}

bool x_opcode_known(int32_t opcode)
{
    return offered && opcode >= OP_X_FIRST && opcode <= OP_X_LAST;
}

bool x_parameter_fits(uint8_t opcode, uint8_t parameter)
{
    switch (opcode) {
    case OP_X_DRIVE: return parameter < UNIT_COUNT;
    case OP_X_READ_TRACK:
    case OP_X_WRITE_TRACK: return parameter <= TRACK_LAST;
    case OP_X_GET_FILE:
    case OP_X_PUT_FILE: return parameter >= 1 && parameter <= NAME_LENGTH_MAX;
    case OP_X_GET_ROM: return parameter == ROM_PARAMETER;
    default: return false;
    }
}

bool x_serve(uint8_t opcode, uint8_t parameter)
{
    tag[0] = opcode;
    tag[1] = parameter;
    resent = 0;
    switch (opcode) {
    case OP_X_DRIVE: return x_choose_drive(parameter);
    case OP_X_READ_TRACK: return x_read_track(parameter);
    case OP_X_WRITE_TRACK: return x_write_track(parameter);
    case OP_X_GET_FILE: return x_get_file(parameter);
    case OP_X_PUT_FILE: return x_put_file(parameter);
    case OP_X_GET_ROM: return x_get_rom();
    default: return true;
    }
}

IOStdReq& x_drive()
{
    IOStdReq* request = unit_request(chosenUnit);
    return request != nullptr ? *request : *server_df0();
}
