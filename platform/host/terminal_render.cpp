/*
 * Turns screen changes into escape sequences and glyphs appended to one pending string, which
 * take() hands over and empties. Output is placed through go(), which remembers where the
 * terminal's cursor was left and sends a move only when the target differs or the position is
 * unknown. offset() maps screen rows to terminal rows, so a changed height shifts every cell and
 * resize() needs a redraw() after it.
 */
#include "platform/host/terminal_render.h"

#include <algorithm>
#include <cstdio>

#include "platform/host/console_glyphs.h"

namespace {

constexpr const char* CSI_HOME_AND_ERASE = "\x1b[H\x1b[2J";
constexpr char BEL = '\a';

} // namespace

TerminalRenderer::TerminalRenderer(const ConsoleScreen& screen, int16_t width, int16_t height, bool utf8)
    : screen(screen), width(std::max<int16_t>(width, 1)), height(std::max<int16_t>(height, 1)), utf8(utf8)
{
}

void TerminalRenderer::resize(int16_t newWidth, int16_t newHeight)
{
    width = std::max<int16_t>(newWidth, 1);
    height = std::max<int16_t>(newHeight, 1);
    known = false;
}

int16_t TerminalRenderer::offset() const
{
    // With 25 screen rows and height 20 this is 5: screen row 6 lands on terminal row 1. A taller
    // terminal gives 0.
    return static_cast<int16_t>(std::max(0, screen.rows() - height));
}

std::string TerminalRenderer::take()
{
    std::string bytes;
    bytes.swap(out);
    return bytes;
}

void TerminalRenderer::go(int16_t column, int16_t row)
{
    if (known && column == terminalColumn && row == terminalRow) {
        return;
    }
    char sequence[24];
    std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    out += sequence;
    terminalColumn = column;
    terminalRow = row;
    known = true;
}

void TerminalRenderer::sync()
{
    // A cursor above the shown rows is held on row 1.
    int16_t row = static_cast<int16_t>(std::max(1, screen.row() - offset()));
    go(std::min(screen.column(), width), row);
}

void TerminalRenderer::cell_written(int16_t column, int16_t row, uint8_t byte)
{
    int16_t shownRow = static_cast<int16_t>(row - offset());
    if (shownRow < 1 || column > width) {
        return;
    }
    go(column, shownRow);
    console_glyph(byte, utf8, out);
    if (column < width && byte >= ' ' && byte < 127) {
        ++terminalColumn;
    } else {
        // At the last column the cursor stays or not, depending on the
        // terminal; a glyph outside ASCII may be drawn wide.
        known = false;
    }
}

void TerminalRenderer::scrolled()
{
    // A line feed scrolls only from the last row; the cursor stays there in column 1, so the
    // remembered position still holds.
    go(1, height);
    out += '\n';
}

void TerminalRenderer::clearing()
{
    out += CSI_HOME_AND_ERASE;
    terminalColumn = 1;
    terminalRow = 1;
    known = true;
}

void TerminalRenderer::bell()
{
    out += BEL;
}

void TerminalRenderer::redraw()
{
    clearing();
    // Rows above the shown part are visited too; cell_written() drops them.
    for (int16_t row = 1; row <= screen.rows(); ++row) {
        std::string text = screen.text(row);
        for (size_t i = 0; i < text.size(); ++i) {
            cell_written(static_cast<int16_t>(i + 1), row, static_cast<uint8_t>(text[i]));
        }
    }
    sync();
}
