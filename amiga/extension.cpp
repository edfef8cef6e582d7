// The extended link, server side, as docs/link-extension.md gives it byte
// by byte: offered through the seed get-file of a reserved name, then
// opcodes 9 to 14, whose blocks travel as CRC-32 checked frames of at most
// 1024 bytes (run-length coded when that is shorter), answered ACK, NAK or
// CAN, and whose exchanges end with a status record: trackdisk's io_Error,
// dos.library's IoErr() or the server's own code.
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
constexpr uint8_t RECORD_VERSION = 1;
constexpr uint32_t SERVER_VERSION = 1;
constexpr uint32_t RECORD_SIZE = 16;
constexpr uint32_t RECORD_CHECKED_SIZE = 12;   // the CRC covers bytes 0 to 11
constexpr uint32_t RECORD_SERVER_VERSION_AT = 8;
constexpr uint32_t RECORD_SERVER_VERSION_SIZE = 4;
constexpr uint8_t FEATURE_CHECKED = 1u << 0;
constexpr uint8_t FEATURE_RLE = 1u << 1;
constexpr uint8_t FEATURE_DRIVES = 1u << 2;
constexpr uint8_t FEATURE_HD = 1u << 3;
constexpr uint8_t FEATURE_READ_BACK = 1u << 4;
constexpr uint8_t FEATURES = FEATURE_CHECKED | FEATURE_RLE | FEATURE_DRIVES | FEATURE_READ_BACK;

// --- frames ---
constexpr uint32_t FRAME_HEADER_SIZE = 4;   // sequence, coding, length
constexpr uint32_t FRAME_SEQUENCE_AT = 0;
constexpr uint32_t FRAME_CODING_AT = 1;
constexpr uint32_t FRAME_LENGTH_AT = 2;
constexpr uint32_t FRAME_LENGTH_SIZE = 2;
constexpr uint32_t CRC_SIZE = 4;
constexpr uint32_t PIECE_MAX = 1024;
constexpr uint32_t PIECES_A_BLOCK = 8;   // frame i of block b: sequence b * 8 + i
constexpr uint8_t CODING_RAW = 0;
constexpr uint8_t CODING_RUNS = 1;
constexpr int SENDS_MAX = 5;
constexpr uint8_t STATUS_SEQUENCE = 255;
constexpr uint32_t STATUS_SIZE = 8;       // source, 0, code, value
constexpr uint32_t STATUS_SOURCE_AT = 0;
constexpr uint32_t STATUS_CODE_AT = 2;
constexpr uint32_t STATUS_CODE_SIZE = 2;
constexpr uint32_t STATUS_VALUE_AT = 4;
constexpr uint32_t STATUS_VALUE_SIZE = 4;
constexpr int16_t NO_FRAME = -1;
// A received payload is checked as it comes, in pieces of this size.
constexpr uint32_t CHECK_PIECE = 256;
// The document's times hold for the default pause inside a block (2 s);
// a longer SECONDS (the tests' warp) stretches them alike.
constexpr uint32_t DEFAULT_BLOCK_MILLIS = 2000;
constexpr uint32_t FRAME_GAP_MILLIS = 500;     // a frame that stops this long is damaged
constexpr uint32_t QUIET_MILLIS = 250;         // quiet before the NAK of a frame cut or too long
constexpr uint32_t QUIET_SHORT_MILLIS = 20;    // ... of one that came whole but failed its check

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
int16_t lastGood = NO_FRAME;   // the sequence number of the last good frame taken in the exchange
uint32_t resent;               // frames sent again, or had sent again, in the exchange
uint16_t gapTicks, quietTicks, quietShortTicks;
uint8_t drives;            // bit n: DFn: opens

uint8_t frame[FRAME_HEADER_SIZE + PIECE_MAX + CRC_SIZE];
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

// --- frames out ---
enum class Sent { GOOD, GAVE_UP, CLOSED };

// One frame of size bytes, sent again on NAK (or an answer that is none)
// up to SENDS_MAX times. Coded run-length when that is shorter and allowed.
Sent send_piece(uint8_t sequence, const uint8_t* data, uint32_t size, bool mayCode)
{
    uint8_t* const coded = frame + FRAME_HEADER_SIZE;
    const uint32_t codedLength = mayCode ? runs_encode(data, size, coded, size) : 0;
    const uint8_t* payload = codedLength != 0 ? coded : data;
    const uint32_t length = codedLength != 0 ? codedLength : size;
    frame[FRAME_SEQUENCE_AT] = sequence;
    frame[FRAME_CODING_AT] = codedLength != 0 ? CODING_RUNS : CODING_RAW;
    put_number(frame + FRAME_LENGTH_AT, length, FRAME_LENGTH_SIZE);
    uint8_t trailer[CRC_SIZE];
    put_number(trailer, crc32_end(crc32_update(crc32_update(CRC32_START, frame, FRAME_HEADER_SIZE), payload, length)),
               CRC_SIZE);
    for (int sends = 1;; ++sends) {
        if (!line_send(frame, FRAME_HEADER_SIZE) || !line_send(payload, length) || !line_send(trailer, CRC_SIZE)) {
            return Sent::CLOSED;
        }
        int32_t answer = line_answer();
        if (answer == LINE_NO_BYTE) {
            return Sent::CLOSED;
        }
        if (answer == ACK) {
            return Sent::GOOD;
        }
        if (answer == CAN || sends == SENDS_MAX) {
            return Sent::GAVE_UP;
        }
        if (answer == LINE_LOST_BYTE) {
            line_forgive();
        }
        ++resent;
    }
}

// A block as its frames of PIECE_MAX bytes.
Sent send_block(uint8_t block, const uint8_t* data, uint32_t size)
{
    for (uint32_t done = 0, piece = 0; done < size; ++piece) {
        uint32_t part = size - done < PIECE_MAX ? size - done : PIECE_MAX;
        Sent sent = send_piece(static_cast<uint8_t>(block * PIECES_A_BLOCK + piece), data + done, part, true);
        if (sent != Sent::GOOD) {
            return sent;
        }
        done += part;
    }
    return Sent::GOOD;
}

// Every exchange ends with one; false when the line closed under it or the
// client gave it up.
bool send_status(uint8_t source, uint16_t code, uint32_t value)
{
    lastGood = NO_FRAME;
    // Aligned: GCC clears a byte array's start with a CLR.L, which an odd address would fault.
    alignas(2) uint8_t record[STATUS_SIZE] = {};
    record[STATUS_SOURCE_AT] = source;
    put_number(record + STATUS_CODE_AT, code, STATUS_CODE_SIZE);
    put_number(record + STATUS_VALUE_AT, value, STATUS_VALUE_SIZE);
    return send_piece(STATUS_SEQUENCE, record, STATUS_SIZE, false) == Sent::GOOD;
}

// --- frames in ---
// WHOLE: as long as its header said, but its check or its coding failed.
enum class Copy { GOOD, DAMAGED, DAMAGED_WHOLE, CLOSED };

Copy copy_end(LineEnd end)
{
    if (end == LineEnd::BREAK) {
        return Copy::CLOSED;
    }
    line_forgive();   // a lost byte damaged this copy only
    return Copy::DAMAGED;
}

// One copy of a frame of size decoded bytes into out.
Copy receive_copy(uint8_t* out, uint32_t size, uint8_t* sequence)
{
    LineEnd end = line_read(frame, FRAME_HEADER_SIZE, LineWait::FIRST_WAITS, gapTicks);
    if (end != LineEnd::ALL) {
        return copy_end(end);
    }
    *sequence = frame[FRAME_SEQUENCE_AT];
    const uint8_t coding = frame[FRAME_CODING_AT];
    const uint32_t length = get_number(frame + FRAME_LENGTH_AT, FRAME_LENGTH_SIZE);
    if (coding > CODING_RUNS || length > size || (coding == CODING_RAW && length != size)) {
        return Copy::DAMAGED;
    }
    uint32_t crc = crc32_update(CRC32_START, frame, FRAME_HEADER_SIZE);
    // Raw payloads go where they belong; coded ones are decoded from the frame.
    uint8_t* payload = coding == CODING_RAW ? out : frame + FRAME_HEADER_SIZE;
    for (uint32_t done = 0; done < length;) {
        uint32_t part = length - done < CHECK_PIECE ? length - done : CHECK_PIECE;
        end = line_read(payload + done, part, LineWait::ALWAYS, gapTicks);
        if (end != LineEnd::ALL) {
            return copy_end(end);
        }
        crc = crc32_update(crc, payload + done, part);
        done += part;
    }
    uint8_t trailer[CRC_SIZE];
    end = line_read(trailer, CRC_SIZE, LineWait::ALWAYS, gapTicks);
    if (end != LineEnd::ALL) {
        return copy_end(end);
    }
    if (get_number(trailer, CRC_SIZE) != crc32_end(crc)) {
        return Copy::DAMAGED_WHOLE;
    }
    if (coding == CODING_RUNS && !runs_decode(payload, length, out, size)) {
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

bool answer(uint8_t byte)
{
    return line_send(&byte, 1);
}

enum class Taken { GOOD, GAVE_UP, CLOSED };

// A frame of size decoded bytes: damaged copies get a NAK, the SENDS_MAX-th
// a CAN. A good copy of the frame before (the client missed its ACK) gets
// its ACK again and is dropped. With refuse, the frame is taken and given
// up at once (CAN): a write failed.
Taken receive_piece(uint8_t* out, uint32_t size, uint8_t sequence, bool refuse)
{
    for (int damaged = 0;;) {
        uint8_t got = 0;
        Copy copy = receive_copy(out, size, &got);
        if (copy == Copy::CLOSED) {
            return Taken::CLOSED;
        }
        if (copy == Copy::GOOD && !refuse) {
            if (!answer(ACK)) {
                return Taken::CLOSED;
            }
            if (got != sequence && got == lastGood) {
                continue;
            }
            lastGood = got;
            return Taken::GOOD;
        }
        if (!drain_quiet(copy == Copy::DAMAGED ? quietTicks : quietShortTicks)) {
            return Taken::CLOSED;
        }
        if (refuse || ++damaged == SENDS_MAX) {
            return answer(CAN) ? Taken::GAVE_UP : Taken::CLOSED;
        }
        ++resent;
        if (!answer(NAK)) {
            return Taken::CLOSED;
        }
    }
}

Taken receive_block(uint8_t block, uint8_t* out, uint32_t size, bool refuse = false)
{
    for (uint32_t done = 0, piece = 0; done < size; ++piece) {
        uint32_t part = size - done < PIECE_MAX ? size - done : PIECE_MAX;
        Taken taken = receive_piece(out + done, part, static_cast<uint8_t>(block * PIECES_A_BLOCK + piece), refuse);
        if (taken != Taken::GOOD) {
            return taken;
        }
        done += part;
    }
    return Taken::GOOD;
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
    // Blocks of TRACK_SIZE: two for a high-density track.
    Sent sent = Sent::GOOD;
    for (uint32_t done = 0; done < size && sent == Sent::GOOD; done += TRACK_SIZE) {
        sent = send_block(static_cast<uint8_t>(done / TRACK_SIZE), buffer + done, TRACK_SIZE);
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
    return lost != 0 ? send_status(SOURCE_TRACKDISK, static_cast<uint8_t>(error), lost)
                     : send_status(SOURCE_NONE, 0, 0);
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
    uint8_t* buffer = chosen_track_buffer();
    Taken taken = Taken::GOOD;
    for (uint32_t done = 0; done < chosen_track_size() && taken == Taken::GOOD; done += TRACK_SIZE) {
        taken = receive_block(static_cast<uint8_t>(done / TRACK_SIZE), buffer + done, TRACK_SIZE);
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
    return send_status(source, code, 0);
}

// The name of a get or put: its frame, then the name terminated. Null when
// the frame was given up (its status has gone out) or the line closed
// (*inStep false).
const char* take_name(uint32_t offset, uint32_t length, bool* inStep)
{
    Taken taken = receive_block(0, nameBytes, offset + length);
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
        return send_status(SOURCE_DOS, error, 0);
    }
    dos_seek(dos, file, 0, OFFSET_END);
    int32_t end = dos_seek(dos, file, 0, OFFSET_BEGINNING);   // gives the old position: the end
    uint32_t size = end > 0 ? static_cast<uint32_t>(end) : 0;
    uint8_t* buffer = server_track_buffer();
    uint16_t readError = 0;
    Sent sent = send_status(SOURCE_NONE, 0, size) ? Sent::GOOD : Sent::CLOSED;
    uint8_t block = 1;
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
        sent = send_block(block, buffer, count);
        remaining -= count;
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
    return readError != 0 ? send_status(SOURCE_DOS, readError, 0) : send_status(SOURCE_NONE, 0, 0);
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
        return send_status(source, error, 0);
    }
    bool whole = send_status(SOURCE_NONE, 0, 0);
    inStep = whole;
    bool writeFailed = false;
    uint8_t* buffer = server_track_buffer();
    uint8_t block = 1;
    for (uint32_t remaining = size; remaining != 0 && whole; ++block) {
        uint32_t count = block_size(remaining);
        Taken taken = receive_block(block, buffer, count, writeFailed);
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
    return send_status(source, error, 0);
}

bool x_get_rom()
{
    if (!answer(ACK)) {
        return false;
    }
    for (uint32_t part = 0; part < ROM_PART_COUNT; ++part) {
        const auto* address = reinterpret_cast<const uint8_t*>(ROM_BASE + part * ROM_PART_SIZE);
        Sent sent = send_block(static_cast<uint8_t>(part), address, ROM_PART_SIZE);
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
    return send_status(SOURCE_NONE, 0, 0);
}

#ifdef TOVREL_TIMING
// A debug build's figures (-DTOVREL_TIMING), logged once at the start:
// vertical blanks for TIMING_PIECES pieces of 1024 bytes, as frames take them.
constexpr uint32_t TIMING_PIECES = 550;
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
        sink ^= runs_encode(rom + piece * PIECE_MAX, PIECE_MAX, frame + FRAME_HEADER_SIZE, PIECE_MAX);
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
    if (verifyBuffer != nullptr) {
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
    const bool offering = verifyBuffer != nullptr;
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
    lastGood = NO_FRAME;
    resent = 0;
    log_text(offering ? "Asked for the extended link: offered, version 1" : "Asked for the extended link: not offered, size 0 sent");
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
    lastGood = NO_FRAME;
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
