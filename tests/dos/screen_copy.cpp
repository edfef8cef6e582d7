// SCRCOPY.COM: saves the text screen into the file named by its argument,
// one line per row (trailing blanks kept), so a headless test can read it.
#include "platform/dos/dos_call.h"
#include "platform/files.h"
#include "platform/system.h"
#include "shell/startup.h"

namespace {

// Reads the characters straight from colour text memory, sized by what the BIOS data area says,
// and writes each row with CR LF at its end. The exit status is 1 without an argument or if the
// file cannot be created or closed.
constexpr uint16_t TEXT_SEGMENT = 0xB800;
constexpr uint16_t BIOS_SCREEN_COLUMNS = 0x004A;
constexpr uint16_t ROW_SIZE_MAX = 132;

} // namespace

int16_t program_main(int16_t count, const char* const* args)
{
    if (count < 1) {
        system_print("usage: SCRCOPY file\n");
        return 1;
    }
    FileHandle file = file_open(args[0], FileMode::CREATE);
    if (file == FILE_NONE) {
        system_print("SCRCOPY: cannot create the file\n");
        return 1;
    }
    uint8_t lastRow = far_read_byte(BIOS_DATA_SEGMENT, BIOS_SCREEN_LAST_ROW);
    // The BIOS keeps the last row's index, so 24 means 25 rows; 0 is taken as not set.
    uint16_t rows = lastRow == 0 ? 25 : lastRow + 1;
    uint16_t columns = far_read_word(BIOS_DATA_SEGMENT, BIOS_SCREEN_COLUMNS);
    // Keeps a row and its CR LF within line.
    if (columns == 0 || columns > ROW_SIZE_MAX) {
        columns = 80;
    }
    char line[ROW_SIZE_MAX + 2];
    for (uint16_t row = 0; row < rows; ++row) {
        for (uint16_t column = 0; column < columns; ++column) {
            // A cell is a character byte and then its attribute, so at 80 columns row 1 starts at
            // offset 160.
            uint16_t cell = static_cast<uint16_t>((row * columns + column) * 2);
            line[column] = static_cast<char>(far_read_byte(TEXT_SEGMENT, cell));
        }
        line[columns] = '\r';
        line[columns + 1] = '\n';
        file_write(file, line, static_cast<uint16_t>(columns + 2));
    }
    return file_close(file) ? 0 : 1;
}
