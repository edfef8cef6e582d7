// Shows the console's screen in a Windows console window through the
// console API: cells as the PC's glyphs (console_glyphs.h) written in
// place, a scroll as the window's rows moved up one, a clear as blanks, and
// after each console operation the cursor where the screen's is (sync).
// The screen's rows are the window's visible rows from `top`; a window
// narrower than the screen shows columns 1 to its width.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/host/console/console_screen.h"

class ConsoleWindowRenderer : public ScreenObserver {
public:
    ConsoleWindowRenderer(const ConsoleScreen& screen, HANDLE output, SHORT left, SHORT top, int16_t width);

    // The cells written since the last sync, and the cursor.
    void sync();
    // The program ends: the cursor to the start of the row below the
    // screen's cursor, so that what follows has a row of its own.
    void leave();

    void cell_written(int16_t column, int16_t row, uint8_t byte) override;
    void scrolled() override;
    void clearing() override;
    void bell() override;

private:
    struct Dirty {
        int16_t first = 0;  // 0: the row is as drawn
        int16_t last = 0;
    };

    void draw(int16_t row, int16_t first, int16_t last);
    COORD place(int16_t column, int16_t row) const;

    const ConsoleScreen& screen;
    HANDLE output;
    SHORT left;
    SHORT top;
    int16_t width;
    std::vector<Dirty> dirty;
    wchar_t glyphs[256];
};
