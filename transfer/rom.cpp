#include "transfer/rom.h"

#include "platform/console.h"
#include "platform/files.h"
#include "shell/messages.h"
#include "transfer/protocol.h"

namespace {

inline constexpr uint8_t GET_ROM_PARAMETER = 0;

} // namespace

void get_rom(const char* name)
{
    FileHandle file = file_open(name, FileMode::FILE_CREATE);
    if (file == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return;
    }
    if (!open_exchange(OP_GET_ROM, GET_ROM_PARAMETER)) {
        file_close(file);
        return;
    }
    // Every part is taken and acknowledged even after a failed write, so
    // the server program ends its exchange in step.
    bool writeFailed = false;
    for (int16_t part = 0; part < ROM_PART_COUNT; ++part) {
        console_format("Reading ROM part %d of 127...\r", part);
        if (!receive_block(trackBuffer, ROM_PART_SIZE)) {
            file_close(file);
            return;
        }
        if (!writeFailed && file_write(file, trackBuffer, ROM_PART_SIZE) != ROM_PART_SIZE) {
            writeFailed = true;
        }
        send_byte(ACK);
    }
    if (!file_close(file) || writeFailed) {
        write_final_line("Couldn't write file: the disk is full or failing");
        return;
    }
    console_write("All done.                     \r\n");
}
