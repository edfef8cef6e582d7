// The text screen behind the console: CONSOLE_COLUMNS columns, a number of
// rows fixed when it is made, one byte per cell and a cursor. Columns and rows
// count from 1.
//
// Writing a byte: CR to column 1, LF one row down keeping the column, BS one
// column left unless at column 1, BEL rings; every other byte, the codes below
// 32 included, fills the cell at the cursor (as the PC's text screen shows
// them, as glyphs) and advances the cursor. Past the last column the cursor
// goes to column 1 of the next row; past the last row the screen scrolls up
// one row and the cursor stays on the last row.
//
// An observer (the terminal renderer, the transcript) follows every change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/console.h"

inline constexpr uint8_t CHAR_BELL = 7;
inline constexpr uint8_t CHAR_BACKSPACE = 8;
inline constexpr uint8_t CHAR_LINE_FEED = 10;
inline constexpr uint8_t CHAR_RETURN = 13;
inline constexpr uint8_t CHAR_BLANK = ' ';

class ScreenObserver {
public:
    virtual ~ScreenObserver() = default;
    // A byte has been stored in a cell (the cursor has not moved yet).
    virtual void cell_written(int16_t /*column*/, int16_t /*row*/, uint8_t /*byte*/) {}
    // The rows are about to move up one; row 1 is about to be lost.
    virtual void scrolling() {}
    // The rows have moved up one.
    virtual void scrolled() {}
    // The screen is about to be blanked.
    virtual void clearing() {}
    virtual void bell() {}
    // The cursor may have changed rows (line feed, wrap, scroll, move, clear).
    virtual void row_changed() {}
};

class ConsoleScreen {
public:
    explicit ConsoleScreen(int16_t rows = 25);

    void set_observer(ScreenObserver* observer) { watcher = observer; }

    void write(const char* text);
    void put(uint8_t byte);
    // Clamped to the screen.
    void move(int16_t column, int16_t row);
    void clear();

    int16_t column() const { return cursorColumn; }
    int16_t row() const { return cursorRow; }
    int16_t rows() const { return rowCount; }

    // Cells outside the screen read as blanks.
    uint8_t cell(int16_t column, int16_t row) const;
    // The row's bytes without its trailing blanks.
    std::string text(int16_t row) const;
    bool blank(int16_t row) const { return text(row).empty(); }

private:
    void line_feed();

    int16_t rowCount;
    int16_t cursorColumn = 1;
    int16_t cursorRow = 1;
    std::vector<uint8_t> cells;
    ScreenObserver* watcher = nullptr;
};
