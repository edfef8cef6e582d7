// The console's transcript, for when standard output is no terminal: every
// row of the screen is written once, when it is finished, as a line of its
// glyphs (console_glyphs.h) without trailing blanks, ended by LF.
//
// A row is finished when
//   - the cursor goes below it (line feed, wrap, a move further down; rows
//     that the cursor jumps over are finished too, blank ones as empty lines),
//   - it scrolls off the top of the screen,
//   - the screen is cleared or the program ends: then the rows not yet
//     written, down to the last one that is not blank, are finished.
// A row that has been written is not written again, even if the cursor comes
// back to it and changes it: a line redrawn in place (a progress line ending
// in CR) shows what stood on it when it was finished.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/console/console_screen.h"

class ConsoleTranscript : public ScreenObserver {
public:
    explicit ConsoleTranscript(const ConsoleScreen& screen, bool utf8 = true);

    // Lines finished since the last take.
    std::string take();
    // The end of the program: finish what is left on the screen.
    void finish();

    void scrolling() override;
    void scrolled() override;
    void clearing() override;
    void row_changed() override;

private:
    // Screen row r is line base + r.
    int64_t line_of(int16_t row) const { return base + row; }
    void emit_through(int64_t line);
    void finish_pending();

    const ConsoleScreen& screen;
    bool utf8;
    int64_t base = 0;
    int64_t next = 1; // the first line not yet written
    std::string out;
};
