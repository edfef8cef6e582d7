#include "transfer/file_transfer.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/text.h"
#include "transfer/extension.h"
#include "transfer/extension_files.h"
#include "transfer/fetch_target.h"
#include "transfer/protocol.h"

namespace {

// The block buffer of the running transfer: the track buffer, which no
// track or ROM part needs meanwhile.
const FarBuffer& fileBlock = trackBuffer;

const char* const NAME_MESSAGE = "Sending filename...             \r";
const char* const SIZE_MESSAGE = "Reading filesize...             \r";
const char* const END_TEXT = "All done.";
inline constexpr uint16_t END_MESSAGE_WIDTH = 29;
const char* const PART_PROGRESS_WIDTH_PATTERN = "Reading file part %ld of %ld...";

inline constexpr uint16_t BITS_PER_BYTE = 8;
inline constexpr int32_t INT32_MAX_VALUE = 0x7FFFFFFF;

uint32_t size_from_bytes(const uint8_t* bytes)
{
    uint32_t size = 0;
    for (uint16_t i = 0; i < FILE_HEADER_SIZE_BYTES; ++i) {
        size = (size << BITS_PER_BYTE) | bytes[i];
    }
    return size;
}

void size_to_bytes(uint32_t size, uint8_t* bytes)
{
    for (uint16_t i = FILE_HEADER_SIZE_BYTES; i > 0; --i) {
        bytes[i - 1] = static_cast<uint8_t>(size & 0xFFu);
        size >>= BITS_PER_BYTE;
    }
}

// Part number part of a file of blocks whole blocks and a final part of
// rest bytes: its size, 0 past the file's end.
uint16_t part_size(int32_t part, int32_t blocks, uint16_t rest)
{
    if (part < blocks) {
        return TRACK_SIZE;
    }
    return part == blocks ? rest : 0;
}

// The end line covers the longest progress line of the transfer: "All
// done." and its 20 spaces, or more for a file of many blocks.
void write_end_message(int32_t blocks)
{
    char progress[FORMAT_BUFFER_SIZE];
    uint16_t width = text_print(progress, FORMAT_BUFFER_SIZE, PART_PROGRESS_WIDTH_PATTERN, blocks, blocks);
    if (width < END_MESSAGE_WIDTH) {
        width = END_MESSAGE_WIDTH;
    }
    console_write(END_TEXT);
    for (uint16_t column = text_length(END_TEXT); column < width; ++column) {
        console_write(" ");
    }
    console_write("\r\n");
}

// The title's progress in the int32_t it takes: halved for files of 2 GiB
// and more.
void show_progress(uint32_t done, uint32_t total)
{
    if (total > static_cast<uint32_t>(INT32_MAX_VALUE)) {
        done /= 2;
        total /= 2;
    }
    console_progress(static_cast<int32_t>(done), static_cast<int32_t>(total));
}

// Receives one block and acknowledges it. It is written unless writing
// failed before or a stop came: the AMIGA stays in step whatever the PC's
// disk does. The first failed write is told at once.
bool fetch_block(FileHandle file, uint16_t size, int32_t part, bool& writeFailed, bool& damaged)
{
    if (link_extended()) {
        // Blocks are numbered from 1: the name was 0.
        const FrameEnd end = frame_receive(fileBlock, size, static_cast<uint8_t>(part + 1));
        if (end == FrameEnd::FAILED) {
            return false;
        }
        if (end == FrameEnd::GAVE_UP) {
            console_format("Block %ld was damaged on the line 5 times: the file was not fetched.\r\n", part);
            damaged = true;
            return true;
        }
        if (!writeFailed && !stop_requested() && file_write(file, fileBlock, size) != size) {
            writeFailed = true;
            fetch_say_dropping();
        }
        return true;
    }
    if (!receive_block(fileBlock, size)) {
        return false;
    }
    if (!writeFailed && !stop_requested() && file_write(file, fileBlock, size) != size) {
        writeFailed = true;
        fetch_say_dropping();
    }
    send_byte(ACK);
    return true;
}

// Reads one block; what the file no longer gives is sent as zeros.
void read_block(FileHandle file, uint16_t size, bool& readFailed)
{
    int32_t got = readFailed ? 0 : file_read(file, fileBlock, size);
    if (got < 0) {
        got = 0;
    }
    if (got < size) {
        readFailed = true;
        const uint16_t kept = static_cast<uint16_t>(got);
        far_fill(fileBlock + kept, 0, static_cast<uint16_t>(size - kept));
    }
}

// The seed exchange up to the blocks: the name sent, the size taken.
bool get_file_size(const char* remoteName, uint32_t& size)
{
    uint16_t nameLength = text_length(remoteName);
    if (!open_exchange(OP_GET_FILE, static_cast<uint8_t>(nameLength))) {
        return false;
    }
    reset_input();
    console_write(NAME_MESSAGE);
    if (!send_block(reinterpret_cast<const uint8_t*>(remoteName), nameLength) || !wait_ack()) {
        return false;
    }
    console_write(SIZE_MESSAGE);
    // The size follows the ACK directly: the queue is not emptied here.
    uint8_t sizeBytes[FILE_HEADER_SIZE_BYTES];
    if (!receive_block(sizeBytes, FILE_HEADER_SIZE_BYTES)) {
        return false;
    }
    send_byte(ACK);
    size = size_from_bytes(sizeBytes);
    return true;
}

bool put_file_header(const char* remoteName, uint32_t size);

} // namespace

bool get_file(const char* remoteName, const char* localName)
{
    FetchTarget target;
    if (!fetch_open(target, localName, false)) {
        return false;
    }
    if (!command_begin(CommandKind::EXCHANGE)) {
        fetch_discard(target);
        return false;
    }
    uint32_t size = 0;
    if (link_extended()) {
        if (!x_get_file_open(remoteName, size)) {
            // No file, or the AMIGA cannot read it: the PC file stays as it was.
            fetch_discard(target);
            fetch_say_kept(target);
            return false;
        }
    } else if (!get_file_size(remoteName, size)) {
        fetch_abandon(target);
        return false;
    }

    int32_t blocks = static_cast<int32_t>(size / TRACK_SIZE);
    uint16_t rest = static_cast<uint16_t>(size % TRACK_SIZE);
    uint32_t left = size;
    uint32_t stored = 0;
    bool writeFailed = false;
    bool damaged = false;
    for (int32_t part = 0; part_size(part, blocks, rest) != 0 && !damaged; ++part) {
        uint16_t partSize = part_size(part, blocks, rest);
        exchange_left(left);
        show_progress(stored, size);
        if (!stop_requested() && !writeFailed) {
            console_format("Reading file part %ld of %ld...\r", part, blocks);
        }
        if (!fetch_block(target.file, partSize, part, writeFailed, damaged)) {
            fetch_abandon(target);
            return false;
        }
        left -= partSize;
        if (!writeFailed && !stop_requested()) {
            stored += partSize;
        }
    }
    if (link_extended() && (!x_file_end(false) || damaged)) {
        fetch_discard(target);
        fetch_say_kept(target);
        extension_say_resends();
        return false;
    }
    if (stop_requested()) {
        fetch_discard(target);
        stop_finished();
        fetch_say_kept(target);
        return false;
    }
    if (writeFailed) {
        fetch_discard(target);
        fetch_write_failed();
        fetch_say_kept(target);
        return false;
    }
    // A seed server answers 0 for a file it lacks as for an empty one:
    // that never replaces a PC file that holds bytes.
    if (size == 0 && target.held && !link_extended()) {
        fetch_discard(target);
        write_final_line("The AMIGA sent 0 bytes: it has no such file, or an empty one.");
        console_format("%s keeps its old content.\r\n", target.name);
        return false;
    }
    if (!fetch_commit(target)) {
        return false;
    }
    write_end_message(blocks);
    if (link_extended()) {
        extension_say_resends();
    }
    return true;
}

bool send_file(const char* localName, const char* remoteName)
{
    FileHandle file = file_open(localName, FileMode::READ);
    if (file == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return false;
    }
    // Measured before the AMIGA is contacted, so that a file the header
    // cannot describe is refused with nothing sent.
    uint32_t size = 0;
    if (!file_seek(file, 0, SeekFrom::END) || !file_tell(file, &size)) {
        file_close(file);
        console_write("Couldn't send file: its size does not fit in 32 bits\r\n");
        return false;
    }
    if (!command_begin(CommandKind::EXCHANGE)) {
        file_close(file);
        return false;
    }
    if (link_extended()) {
        if (!x_put_file_open(remoteName, size)) {
            file_close(file);
            return false;
        }
    } else if (!put_file_header(remoteName, size)) {
        file_close(file);
        return false;
    }
    bool readFailed = !file_seek(file, 0, SeekFrom::START);

    // A stop still sends the whole file: the AMIGA must not be left with a
    // file of wrong content.
    int32_t blocks = static_cast<int32_t>(size / TRACK_SIZE);
    uint16_t rest = static_cast<uint16_t>(size % TRACK_SIZE);
    uint32_t left = size;
    bool damaged = false;
    read_block(file, part_size(0, blocks, rest), readFailed);
    for (int32_t part = 0; part_size(part, blocks, rest) != 0 && !damaged; ++part) {
        uint16_t blockSize = part_size(part, blocks, rest);
        exchange_left(left);
        show_progress(size - left, size);
        if (!stop_requested()) {
            console_format("Sending file part %ld of %ld...\r", part, blocks);
        }
        if (link_extended()) {
            const FrameEnd end = frame_send(fileBlock, blockSize, static_cast<uint8_t>(part + 1));
            if (end == FrameEnd::FAILED) {
                file_close(file);
                return false;
            }
            damaged = end == FrameEnd::GAVE_UP;
            if (damaged) {
                console_format("Block %ld was damaged on the line 5 times, or refused.\r\n", part);
            }
        } else if (!send_block(fileBlock, blockSize)) {
            file_close(file);
            return false;
        }
        // The block is queued by now: the next is read while the AMIGA
        // takes this one.
        const uint16_t nextSize = part_size(part + 1, blocks, rest);
        if (nextSize != 0 && !damaged) {
            read_block(file, nextSize, readFailed);
        }
        if (!link_extended() && !wait_ack()) {
            file_close(file);
            return false;
        }
        left -= blockSize;
    }
    file_close(file);
    if (link_extended() && (!x_file_end(true) || damaged)) {
        extension_say_resends();
        return false;
    }
    if (readFailed) {
        write_final_line("Couldn't read all of the file: zeros were sent in its place");
        return false;
    }
    if (stop_requested()) {
        stop_finished();
        console_write("The whole file was sent all the same: the AMIGA has it complete.\r\n");
        return false;
    }
    write_end_message(blocks);
    if (link_extended()) {
        extension_say_resends();
    }
    return true;
}

namespace {

// The seed exchange up to the blocks.
bool put_file_header(const char* remoteName, uint32_t size)
{
    uint16_t nameLength = text_length(remoteName);
    if (!open_exchange(OP_PUT_FILE, static_cast<uint8_t>(nameLength))) {
        return false;
    }

    FileHeader header;
    size_to_bytes(size, header.size);
    for (uint16_t i = 0; i < nameLength; ++i) {
        header.name[i] = static_cast<uint8_t>(remoteName[i]);
    }
    console_write(NAME_MESSAGE);
    reset_input();
    // The name follows the size directly: the record has no padding.
    if (!send_block(reinterpret_cast<const uint8_t*>(&header), static_cast<uint16_t>(FILE_HEADER_SIZE_BYTES + nameLength))
        || !wait_ack()) {
        return false;
    }
    return true;
}

} // namespace
