// Shows the console's screen on a terminal whose auto-wrap and output
// post-processing are off, so that the terminal's cursor moves only where it
// is sent. Every change of the screen becomes the bytes that make the same
// change on the terminal: cells as their glyphs (console_glyphs.h), a scroll
// as a line feed on the terminal's last row, a clear as erase-display, the
// bell as BEL, and after each console operation the cursor where the
// screen's cursor is (sync).
//
// A terminal narrower than the screen shows columns 1 to its width and keeps
// the cursor in its last column while the screen's cursor is beyond; it is
// told so once (take_narrow_note, or above the screen at a redraw). One lower
// than the screen shows a view of as many rows that always holds the cursor:
// when the cursor goes below it the terminal scrolls as for output, when it
// goes above it the view is drawn anew from the cursor's row; a redraw puts
// the cursor's row at the bottom with the rows above it. One higher than the
// screen shows it on its bottom rows. The screen itself is never cut: only
// what is shown.
//
// A terminal higher than the screen keeps its last row for a status row
// (status): the screen stands on the rows above it, a scroll takes the row's
// text off first so that it never scrolls into the screen or the terminal's
// history, and it is drawn again at the next sync. A lower terminal has no
// room for one and shows none.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/console/console_screen.h"

class TerminalRenderer : public ScreenObserver {
public:
    TerminalRenderer(const ConsoleScreen& screen, int16_t width, int16_t height, bool utf8);

    // The terminal's new size; the caller redraws.
    void resize(int16_t width, int16_t height);
    // Blank the terminal and draw the whole screen.
    void redraw();
    // Put the terminal's cursor where the screen's is.
    void sync();
    // The terminal's cursor is where nobody knows; the next output places it.
    void forget_cursor() { known = false; }
    // The status row's text (ASCII, "" for a blank row), drawn at the next
    // sync where there is room for it.
    void status(const std::string& text) { statusWanted = text; }
    bool has_status_row() const { return status_rows() > 0; }
    // Bytes for the terminal since the last take.
    std::string take();
    // Once, when the terminal is narrower than the screen: a line (or a few,
    // broken to fit) that says so, for the caller to write before the screen.
    bool take_narrow_note(std::string& note);

    void cell_written(int16_t column, int16_t row, uint8_t byte) override;
    void scrolled() override;
    void clearing() override;
    void bell() override;
    void row_changed() override;

private:
    void go(int16_t column, int16_t terminalRow);
    // How many screen rows are shown, and where screen row r is on the terminal.
    int16_t view() const;
    int16_t status_rows() const;
    // The status row blanked (before the terminal scrolls), and drawn.
    void take_status_off();
    void draw_status();
    int16_t terminal_row(int16_t row) const;
    bool shown(int16_t row) const;
    void follow_cursor();
    void draw_row(int16_t row);
    void draw_view();
    std::string narrow_note() const;

    const ConsoleScreen& screen;
    int16_t width;
    int16_t height;
    bool utf8;
    bool known = false;
    int16_t terminalColumn = 1;
    int16_t terminalRow = 1;
    int16_t top = 0;      // screen rows above the view
    int16_t noteRows = 0; // the narrow note's rows above the view, since a redraw
    bool narrowSaid = false;
    std::string statusWanted;
    std::string statusShown; // on the terminal's last row, "" when blank
    std::string out;
};
