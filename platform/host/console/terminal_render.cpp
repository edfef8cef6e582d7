/*
 * Turns changes of the console screen into terminal bytes, which pile up in one buffer until
 * take() hands them over. The observer calls append their bytes as each change comes, while the
 * status row and the final cursor position wait for sync(). Where a screen row lands is worked out
 * from the terminal's height, the view's top and the note's rows. Cursor placement goes through
 * go(), which sends nothing when the tracked position is known and already right.
 */
#include "platform/host/console/terminal_render.h"

#include <algorithm>
#include <cstdio>

#include "platform/host/console/console_glyphs.h"

namespace {

constexpr const char* CSI_HOME_AND_ERASE = "\x1b[H\x1b[2J";
constexpr const char* LINE_BREAK = "\r\n";
constexpr const char* ERASE_TO_END = "\x1b[K";
constexpr const char* ERASE_WHOLE_ROW = "\x1b[2K";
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

int16_t TerminalRenderer::status_rows() const
{
    return height > screen.rows() ? 1 : 0;
}

int16_t TerminalRenderer::view() const
{
    return static_cast<int16_t>(std::max(1, std::min<int>(height - noteRows - status_rows(), screen.rows())));
}

int16_t TerminalRenderer::terminal_row(int16_t row) const
{
    // Counted from the bottom, so spare rows stay above the screen. With 30 terminal rows, a
    // 25-row screen, a status row and top 0, screen row 1 lands on 1 - 0 + 30 - 1 - 25 = 5 and row
    // 25 on 29.
    return static_cast<int16_t>(row - top + height - status_rows() - view());
}

void TerminalRenderer::take_status_off()
{
    if (statusShown.empty()) {
        return;
    }
    go(1, height);
    out += ERASE_WHOLE_ROW;
    statusShown.clear();
}

void TerminalRenderer::draw_status()
{
    if (status_rows() == 0 || statusWanted == statusShown) {
        return;
    }
    std::string text = statusWanted.substr(0, static_cast<size_t>(width));
    go(1, height);
    out += text;
    if (text.size() < static_cast<size_t>(width)) {
        out += ERASE_TO_END;
        terminalColumn = static_cast<int16_t>(terminalColumn + text.size());
    } else {
        // Full: the cursor stands on the last cell, which an erase would take.
        known = false;
    }
    // Kept uncut, so a text longer than the width still compares equal at the next sync and is not
    // drawn again.
    statusShown = statusWanted;
}

bool TerminalRenderer::shown(int16_t row) const
{
    return row > top && row <= top + view();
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
    // Following the cursor may scroll and blank the status row, and drawing that row moves the
    // terminal's cursor, so the cursor is placed last.
    follow_cursor();
    draw_status();
    go(std::min(screen.column(), width), terminal_row(screen.row()));
}

void TerminalRenderer::follow_cursor()
{
    int16_t row = screen.row();
    int16_t rows = view();
    if (shown(row)) {
        return;
    }
    // With 10 rows shown, top 0 and the cursor on row 12, newTop is 2: two line feeds scroll, then
    // rows 11 and 12 are drawn. A jump of 10 or more would keep no old row, so the view is drawn
    // anew.
    auto newTop = static_cast<int16_t>(row > top ? row - rows : row - 1);
    if (newTop > top && newTop - top < rows) {
        // Down by a few rows: the terminal scrolls them in as output does.
        int16_t firstNew = static_cast<int16_t>(top + rows + 1);
        take_status_off();
        go(1, height);
        out.append(static_cast<size_t>(newTop - top), '\n');
        top = newTop;
        for (int16_t r = firstNew; r <= top + rows; ++r) {
            draw_row(r);
        }
    } else {
        top = newTop;
        draw_view();
    }
}

void TerminalRenderer::draw_row(int16_t row)
{
    std::string text = screen.text(row);
    for (size_t i = 0; i < text.size(); ++i) {
        cell_written(static_cast<int16_t>(i + 1), row, static_cast<uint8_t>(text[i]));
    }
}

void TerminalRenderer::draw_view()
{
    out += CSI_HOME_AND_ERASE;
    known = false;
    statusShown.clear();
    for (int16_t row = static_cast<int16_t>(top + 1); row <= top + view(); ++row) {
        draw_row(row);
    }
}

void TerminalRenderer::cell_written(int16_t column, int16_t row, uint8_t byte)
{
    // A row outside the view can be dropped: draw_row() reads it from the screen once the view
    // reaches it.
    if (!shown(row) || column > width) {
        return;
    }
    go(column, terminal_row(row));
    console_glyph(byte, utf8, out);
    if (column < width && byte >= ' ' && byte < 127) {
        ++terminalColumn;
    } else {
        // At the last column the cursor stays or not, depending on the
        // terminal; a glyph outside ASCII may be drawn wide.
        known = false;
    }
}

void TerminalRenderer::row_changed()
{
    follow_cursor();
}

void TerminalRenderer::scrolled()
{
    // The cursor is on the last row, so the view holds it: the terminal
    // scrolls with the screen.
    take_status_off();
    go(1, height);
    // On the last row a line feed moves the text up and leaves the cursor where it is, so the
    // tracked position stays right.
    out += '\n';
}

void TerminalRenderer::clearing()
{
    out += CSI_HOME_AND_ERASE;
    top = 0;
    // The erase took the note away too, so its rows go back to the view.
    noteRows = 0;
    known = false;
    statusShown.clear();
}

void TerminalRenderer::bell()
{
    out += BEL;
}

std::string TerminalRenderer::narrow_note() const
{
    char text[80];
    std::snprintf(text, sizeof text, "Window too narrow: %d of %d columns shown", width, CONSOLE_COLUMNS);
    // Broken between words to fit: the terminal does not wrap.
    std::string note;
    std::string row;
    for (const char* word = text; *word != '\0';) {
        const char* end = word;
        while (*end != ' ' && *end != '\0') {
            ++end;
        }
        std::string piece(word, end);
        // At width 20, "Window too narrow:" takes 18 columns; a space and "20" would make 21, so
        // the number starts the next row.
        if (!row.empty() && row.size() + 1 + piece.size() > static_cast<size_t>(width)) {
            note += row + LINE_BREAK;
            row.clear();
        }
        row += (row.empty() ? "" : " ") + piece.substr(0, static_cast<size_t>(width));
        word = *end == ' ' ? end + 1 : end;
    }
    // The last row ends in a break too, so redraw() can count line feeds to get the note's rows.
    return note + row + LINE_BREAK;
}

bool TerminalRenderer::take_narrow_note(std::string& note)
{
    if (narrowSaid || width >= CONSOLE_COLUMNS) {
        return false;
    }
    narrowSaid = true;
    note = narrow_note();
    return true;
}

void TerminalRenderer::redraw()
{
    out += CSI_HOME_AND_ERASE;
    noteRows = 0;
    statusShown.clear();
    std::string note;
    if (height > 1 && !narrowSaid && width < CONSOLE_COLUMNS) {
        // Said once, above the screen, where the next scrolls take it away.
        take_narrow_note(note);
        noteRows = static_cast<int16_t>(std::count(note.begin(), note.end(), '\n'));
        noteRows = std::min<int16_t>(noteRows, static_cast<int16_t>(height - 1));
        go(1, static_cast<int16_t>(std::max(1, height - status_rows() - view() - noteRows + 1)));
        out += note;
        known = false;
    }
    int16_t rows = view();
    // With 25 screen rows and 10 shown, cursor row 18 gives top 8; row 5 would give -5 and is
    // clamped to 0.
    top = static_cast<int16_t>(std::clamp(screen.row() - rows, 0, screen.rows() - rows));
    for (int16_t row = static_cast<int16_t>(top + 1); row <= top + rows; ++row) {
        draw_row(row);
    }
    sync();
}
