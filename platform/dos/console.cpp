// The console through the BIOS: int 10h for the screen (page 0), keys from
// the keyboard (DOS and int 16h) or, when standard input is redirected, from
// its bytes.
#include "platform/console.h"

#include "platform/dos/dos_call.h"
#include "platform/dos/keys.h"

namespace {

// int 10h services (AH).
constexpr uint8_t VIDEO_SET_CURSOR = 0x02;
constexpr uint8_t VIDEO_GET_CURSOR = 0x03;
constexpr uint8_t VIDEO_SCROLL_UP = 0x06;
constexpr uint8_t VIDEO_WRITE_CHAR = 0x0A;
constexpr uint8_t VIDEO_TELETYPE = 0x0E;

constexpr uint8_t VIDEO_PAGE = 0;
constexpr uint8_t BLANK_ATTRIBUTE = 0x07;
constexpr int16_t DEFAULT_ROWS = 25;

constexpr char BEL = 7;
constexpr char BS = 8;
constexpr char LF = 10;
constexpr char CR = 13;

struct Cursor {
    int16_t column; // from 0
    int16_t row;    // from 0
};

Cursor cursor_get()
{
    uint16_t ax = register_pair(VIDEO_GET_CURSOR, 0);
    uint16_t cx = 0;
    uint16_t dx = 0;
    bios_video(ax, register_pair(VIDEO_PAGE, 0), cx, dx);
    return Cursor{low_byte(dx), high_byte(dx)};
}

void cursor_set(int16_t column, int16_t row)
{
    uint16_t ax = register_pair(VIDEO_SET_CURSOR, 0);
    uint16_t cx = 0;
    uint16_t dx = register_pair(static_cast<uint8_t>(row), static_cast<uint8_t>(column));
    bios_video(ax, register_pair(VIDEO_PAGE, 0), cx, dx);
}

void teletype(char c)
{
    uint16_t ax = register_pair(VIDEO_TELETYPE, static_cast<uint8_t>(c));
    uint16_t cx = 0;
    uint16_t dx = 0;
    bios_video(ax, register_pair(VIDEO_PAGE, 0), cx, dx);
}

// A byte the teletype would take as a control code (or, on some BIOSes, a
// tab): written in place as its glyph, then the cursor advances as for any
// other character.
void put_glyph(char c)
{
    uint16_t ax = register_pair(VIDEO_WRITE_CHAR, static_cast<uint8_t>(c));
    uint16_t cx = 1;
    uint16_t dx = 0;
    bios_video(ax, register_pair(VIDEO_PAGE, 0), cx, dx);
    Cursor at = cursor_get();
    if (at.column + 1 < CONSOLE_COLUMNS) {
        cursor_set(at.column + 1, at.row);
    } else {
        cursor_set(0, at.row);
        teletype(LF);
    }
}

} // namespace

int16_t console_rows()
{
    uint8_t lastRow = far_read_byte(BIOS_DATA_SEGMENT, BIOS_SCREEN_LAST_ROW);
    return lastRow == 0 ? DEFAULT_ROWS : static_cast<int16_t>(lastRow + 1);
}

void console_clear()
{
    uint16_t ax = register_pair(VIDEO_SCROLL_UP, 0); // 0 lines: blank the window
    uint16_t cx = 0;
    uint16_t dx = register_pair(static_cast<uint8_t>(console_rows() - 1),
                                static_cast<uint8_t>(CONSOLE_COLUMNS - 1));
    bios_video(ax, register_pair(BLANK_ATTRIBUTE, 0), cx, dx);
    cursor_set(0, 0);
}

int16_t console_column()
{
    return static_cast<int16_t>(cursor_get().column + 1);
}

int16_t console_row()
{
    return static_cast<int16_t>(cursor_get().row + 1);
}

void console_move(int16_t column, int16_t row)
{
    int16_t rows = console_rows();
    column = column < 1 ? 1 : (column > CONSOLE_COLUMNS ? CONSOLE_COLUMNS : column);
    row = row < 1 ? 1 : (row > rows ? rows : row);
    cursor_set(static_cast<int16_t>(column - 1), static_cast<int16_t>(row - 1));
}

void console_write(const char* text)
{
    for (; *text != 0; ++text) {
        char c = *text;
        bool teletypeControl = c == BEL || c == BS || c == LF || c == CR;
        if (teletypeControl || static_cast<uint8_t>(c) >= ' ') {
            teletype(c); // keeps the column on LF, stops BS at column 1
        } else {
            put_glyph(c);
        }
    }
}

int16_t console_read_key()
{
    return keys_read();
}

bool console_take_break()
{
    return keys_take_break();
}

bool console_keys_typed()
{
    return true;
}

// A DOS screen has nowhere else to show it.
void console_progress(int32_t, int32_t) {}
