/*
 * Opens and closes the file and ROM exchanges of the extended link; the blocks of content between
 * travel elsewhere. An open call sends the name as block 0 and takes the AMIGA's status, and after
 * the last block x_file_end takes the closing one. A status with an error is told to the user
 * here, while a broken exchange just gives false.
 */
#include "transfer/extension_files.h"

#include "platform/console.h"
#include "platform/text.h"
#include "transfer/extension.h"
#include "transfer/file_transfer.h"
#include "transfer/protocol.h"

namespace {

inline constexpr uint8_t NAME_SEQUENCE = 0;
inline constexpr uint8_t GET_ROM_PARAMETER = 0;
inline constexpr uint16_t BITS_PER_BYTE = 8;
inline constexpr uint16_t ERROR_OBJECT_NOT_FOUND = 205;

// The status of the exchange in hand; false when it did not come.
bool take_status(LinkStatus& status)
{
    return status_receive(status);
}

} // namespace

bool x_get_file_open(const char* remoteName, uint32_t& size)
{
    const uint16_t nameLength = text_length(remoteName);
    // The parameter is a single byte that carries the length of the name, so a name may have at
    // most 255 characters.
    if (!open_exchange(OP_X_GET_FILE, static_cast<uint8_t>(nameLength))) {
        return false;
    }
    console_write("Sending filename...             \r");
    LinkStatus status;
    // Only FAILED ends it here: after GAVE_UP a status still follows and must be taken.
    if (frame_send(reinterpret_cast<const uint8_t*>(remoteName), nameLength, NAME_SEQUENCE) == FrameEnd::FAILED
        || !take_status(status)) {
        return false;
    }
    if (status.source == StatusSource::NONE) {
        // For this opcode the value of a good status is the file's size; size is left alone on
        // failure.
        size = status.value;
        return true;
    }
    char words[STATUS_TEXT_SIZE];
    status_text(status, words);
    // The source is tested as well, since a code has its meaning only together with its source.
    if (status.source == StatusSource::DOS && status.code == ERROR_OBJECT_NOT_FOUND) {
        console_format("The AMIGA has no file %s (object not found, 205)\r\n", remoteName);
    } else {
        console_format("The AMIGA cannot send %s: %s\r\n", remoteName, words);
    }
    return false;
}

bool x_put_file_open(const char* remoteName, uint32_t size)
{
    const uint16_t nameLength = text_length(remoteName);
    if (!open_exchange(OP_X_PUT_FILE, static_cast<uint8_t>(nameLength))) {
        return false;
    }
    FileHeader header;
    // Fills from the last byte back, so the size goes out highest byte first: 0x12345 ends in the
    // bytes 01 23 45.
    for (uint16_t i = FILE_HEADER_SIZE_BYTES; i > 0; --i) {
        header.size[i - 1] = static_cast<uint8_t>(size);
        size >>= BITS_PER_BYTE;
    }
    for (uint16_t i = 0; i < nameLength; ++i) {
        header.name[i] = static_cast<uint8_t>(remoteName[i]);
    }
    console_write("Sending filename...             \r");
    LinkStatus status;
    // The name goes without a closing zero, right behind the size; the parameter already told its
    // length.
    if (frame_send(reinterpret_cast<const uint8_t*>(&header), static_cast<uint16_t>(FILE_HEADER_SIZE_BYTES + nameLength),
                   NAME_SEQUENCE) == FrameEnd::FAILED
        || !take_status(status)) {
        return false;
    }
    if (status.source == StatusSource::NONE) {
        return true;
    }
    char words[STATUS_TEXT_SIZE];
    status_text(status, words);
    console_format("The AMIGA cannot make %s: %s\r\n", remoteName, words);
    return false;
}

bool x_file_end(bool sending)
{
    LinkStatus status;
    // Returns at once when the last block's exchange has already brought the status.
    if (!take_status(status)) {
        return false;
    }
    if (status.source == StatusSource::NONE) {
        return true;
    }
    char words[STATUS_TEXT_SIZE];
    status_text(status, words);
    if (sending) {
        console_format("The AMIGA could not store the file: %s. It removed what it had begun.\r\n", words);
    } else {
        console_format("The AMIGA could not send all of the file: %s\r\n", words);
    }
    return false;
}

bool x_get_rom_open()
{
    // No name and no status here: the caller goes straight on to the ROM's parts.
    return open_exchange(OP_X_GET_ROM, GET_ROM_PARAMETER);
}
