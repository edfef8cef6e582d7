/*
 * Keeps a console window in step with a ConsoleScreen by putting off the drawing of cells:
 * cell_written only widens a span of marked columns for the row, and sync later copies those cells
 * from the screen and places the cursor. Scrolls and clears go to the window at once, so they also
 * have to move or drop the marks, or sync would redraw the wrong cells. Rows and columns count
 * from 1.
 */
#include "platform/windows/console/console_window.h"

#include <algorithm>
#include <string>

#include "platform/host/console/console_glyphs.h"

namespace {
constexpr wchar_t BELL = L'\a';
constexpr wchar_t UNKNOWN_GLYPH = L'?';
}

// The marks have one element more than the screen has rows, so a row number indexes them directly
// and element 0 stays unused.
ConsoleWindowRenderer::ConsoleWindowRenderer(const ConsoleScreen& screen, HANDLE output, SHORT left, SHORT top,
                                             int16_t width)
    : screen(screen), output(output), left(left), top(top), width(std::min<int16_t>(width, CONSOLE_COLUMNS)),
      dirty(static_cast<size_t>(screen.rows()) + 1)
{
    for (int byte = 0; byte < 256; ++byte) {
        std::string utf8;
        console_glyph(static_cast<uint8_t>(byte), true, utf8);
        wchar_t wide[2] = {UNKNOWN_GLYPH, 0};
        // One UTF-16 unit: every glyph of the PC's set lies in the BMP.
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide, 2);
        glyphs[byte] = wide[0];
    }
}

COORD ConsoleWindowRenderer::place(int16_t column, int16_t row) const
{
    // With left 0 and top 5, column 3 of row 2 lies at X 2, Y 6.
    return COORD{static_cast<SHORT>(left + column - 1), static_cast<SHORT>(top + row - 1)};
}

void ConsoleWindowRenderer::draw(int16_t row, int16_t first, int16_t last)
{
    last = std::min(last, width);
    // Marks wholly beyond a narrow window leave nothing to draw: with width 40, columns 50 to 60
    // become 50 to 40.
    if (first > last) return;
    std::wstring text;
    for (int16_t column = first; column <= last; ++column) text += glyphs[screen.cell(column, row)];
    DWORD written = 0;
    WriteConsoleOutputCharacterW(output, text.data(), static_cast<DWORD>(text.size()), place(first, row), &written);
}

void ConsoleWindowRenderer::sync()
{
    for (int16_t row = 1; row <= screen.rows(); ++row) {
        Dirty& marks = dirty[static_cast<size_t>(row)];
        if (marks.first != 0) draw(row, marks.first, marks.last);
        marks = Dirty{};
    }
    SetConsoleCursorPosition(output, place(std::min(screen.column(), width), screen.row()));
}

void ConsoleWindowRenderer::leave()
{
    sync();
    if (screen.row() < screen.rows()) {
        SetConsoleCursorPosition(output, place(1, static_cast<int16_t>(screen.row() + 1)));
    } else {
        // Below the last row there is no screen row to move to, so a line end makes the console
        // itself move down or scroll.
        DWORD written = 0;
        WriteConsoleW(output, L"\r\n", 2, &written, nullptr);
    }
}

void ConsoleWindowRenderer::cell_written(int16_t column, int16_t row, uint8_t /*byte*/)
{
    // Writes at columns 10 and 4 give one span, 4 to 10; the cells between are redrawn unchanged.
    Dirty& marks = dirty[static_cast<size_t>(row)];
    marks.first = marks.first == 0 ? column : std::min(marks.first, column);
    marks.last = std::max(marks.last, column);
}

// The window's rows move up one, as the screen's did; the marks with them.
void ConsoleWindowRenderer::scrolled()
{
    const SMALL_RECT moved{left, static_cast<SHORT>(top + 1), static_cast<SHORT>(left + width - 1),
                           static_cast<SHORT>(top + screen.rows() - 1)};
    CHAR_INFO fill{};
    fill.Char.UnicodeChar = L' ';
    fill.Attributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(output, &info)) fill.Attributes = info.wAttributes;
    const SMALL_RECT clip{left, top, static_cast<SHORT>(left + width - 1), static_cast<SHORT>(top + screen.rows() - 1)};
    ScrollConsoleScreenBufferW(output, &moved, &clip, COORD{left, top}, &fill);
    // Element 1 is the top row: its marks rotate to the end and are dropped, as the fill has just
    // blanked the bottom row.
    std::rotate(dirty.begin() + 1, dirty.begin() + 2, dirty.end());
    dirty.back() = Dirty{};
}

void ConsoleWindowRenderer::clearing()
{
    DWORD written = 0;
    for (int16_t row = 1; row <= screen.rows(); ++row) {
        FillConsoleOutputCharacterW(output, L' ', static_cast<DWORD>(width), place(1, row), &written);
        dirty[static_cast<size_t>(row)] = Dirty{};
    }
}

void ConsoleWindowRenderer::bell()
{
    DWORD written = 0;
    WriteConsoleW(output, &BELL, 1, &written, nullptr);
}
