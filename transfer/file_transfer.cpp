#include "transfer/file_transfer.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/text.h"
#include "shell/messages.h"
#include "serial/link.h"
#include "transfer/protocol.h"

namespace {

// The block buffer of the running transfer.
uint8_t fileBlock[TRACK_SIZE];

const char* const NAME_MESSAGE = "Sending filename...             \r";
const char* const SIZE_MESSAGE = "Reading filesize...             \r";
const char* const END_MESSAGE = "All done.                    \r\n";

inline constexpr uint16_t BITS_PER_BYTE = 8;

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

// Receives one block, writes it unless writing has failed before, then
// acknowledges it: the server stays in step whatever the PC's disk does.
bool fetch_block(FileHandle file, uint16_t size, bool& writeFailed)
{
    if (!receive_block(fileBlock, size)) {
        return false;
    }
    if (!writeFailed && file_write(file, fileBlock, size) != size) {
        writeFailed = true;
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
        for (uint16_t i = static_cast<uint16_t>(got); i < size; ++i) {
            fileBlock[i] = 0;
        }
    }
}

} // namespace

void get_file(const char* remoteName, const char* localName)
{
    FileHandle file = file_open(localName, FileMode::FILE_CREATE);
    if (file == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return;
    }
    uint16_t nameLength = text_length(remoteName);
    if (!open_exchange(OP_GET_FILE, static_cast<uint8_t>(nameLength))) {
        file_close(file);
        return;
    }
    link_reset_input();
    console_write(NAME_MESSAGE);
    send_block(reinterpret_cast<const uint8_t*>(remoteName), nameLength);
    if (!wait_ack()) {
        file_close(file);
        return;
    }
    console_write(SIZE_MESSAGE);
    // The size follows the ACK directly: the queue is not emptied here.
    uint8_t sizeBytes[FILE_HEADER_SIZE_BYTES];
    if (!receive_block(sizeBytes, FILE_HEADER_SIZE_BYTES)) {
        file_close(file);
        return;
    }
    send_byte(ACK);

    uint32_t size = size_from_bytes(sizeBytes);
    int32_t blocks = static_cast<int32_t>(size / TRACK_SIZE);
    uint16_t rest = static_cast<uint16_t>(size % TRACK_SIZE);
    bool writeFailed = false;
    for (int32_t part = 0; part_size(part, blocks, rest) != 0; ++part) {
        console_format("Reading file part %ld of %ld...\r", part, blocks);
        if (!fetch_block(file, part_size(part, blocks, rest), writeFailed)) {
            file_close(file);
            return;
        }
    }
    if (!file_close(file) || writeFailed) {
        write_final_line("Couldn't write file: the disk is full or failing");
        return;
    }
    console_write(END_MESSAGE);
}

void send_file(const char* localName, const char* remoteName)
{
    FileHandle file = file_open(localName, FileMode::FILE_READ);
    if (file == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return;
    }
    // Measured before the AMIGA is contacted, so that a file the header
    // cannot describe is refused with nothing sent.
    uint32_t size = 0;
    if (!file_seek(file, 0, SeekFrom::END) || !file_tell(file, &size)) {
        file_close(file);
        console_write("Couldn't send file: its size does not fit in 32 bits\r\n");
        return;
    }
    uint16_t nameLength = text_length(remoteName);
    if (!open_exchange(OP_PUT_FILE, static_cast<uint8_t>(nameLength))) {
        file_close(file);
        return;
    }

    FileHeader header;
    size_to_bytes(size, header.size);
    for (uint16_t i = 0; i < nameLength; ++i) {
        header.name[i] = static_cast<uint8_t>(remoteName[i]);
    }
    console_write(NAME_MESSAGE);
    link_reset_input();
    // The name follows the size directly: the record has no padding.
    send_block(reinterpret_cast<const uint8_t*>(&header), static_cast<uint16_t>(FILE_HEADER_SIZE_BYTES + nameLength));
    if (!wait_ack()) {
        file_close(file);
        return;
    }
    bool readFailed = !file_seek(file, 0, SeekFrom::START);

    int32_t blocks = static_cast<int32_t>(size / TRACK_SIZE);
    uint16_t rest = static_cast<uint16_t>(size % TRACK_SIZE);
    for (int32_t part = 0; part_size(part, blocks, rest) != 0; ++part) {
        uint16_t blockSize = part_size(part, blocks, rest);
        read_block(file, blockSize, readFailed);
        console_format("Sending file part %ld of %ld...\r", part, blocks);
        send_block(fileBlock, blockSize);
        if (!wait_ack()) {
            file_close(file);
            return;
        }
    }
    file_close(file);
    if (readFailed) {
        write_final_line("Couldn't read all of the file: zeros were sent in its place");
        return;
    }
    console_write(END_MESSAGE);
}
