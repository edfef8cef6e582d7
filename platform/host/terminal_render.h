// Shows the console's screen on a terminal whose auto-wrap and output
// post-processing are off, so that the terminal's cursor moves only where it
// is sent. Every change of the screen becomes the bytes that make the same
// change on the terminal: cells as their glyphs (console_glyphs.h), a scroll
// as a line feed on the terminal's last row, a clear as erase-display, the
// bell as BEL, and after each console operation the cursor where the
// screen's cursor is (sync).
//
// A terminal narrower than the screen shows columns 1 to its width and keeps
// the cursor in its last column while the screen's cursor is beyond; one that
// is lower than the screen shows the screen's bottom rows. The screen itself
// is never cut: only what is shown.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/console_screen.h"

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
    // Bytes for the terminal since the last take.
    std::string take();

    void cell_written(int16_t column, int16_t row, uint8_t byte) override;
    void scrolled() override;
    void clearing() override;
    void bell() override;

private:
    void go(int16_t column, int16_t terminalRow);
    int16_t offset() const;

    const ConsoleScreen& screen;
    int16_t width;
    int16_t height;
    bool utf8;
    bool known = false;
    int16_t terminalColumn = 1;
    int16_t terminalRow = 1;
    std::string out;
};
