/*
 * Keeps the screen as a grid of bytes, stored row after row, with a cursor counted from 1. Text
 * goes through write to put, which acts on control codes or stores a cell and advances, scrolling
 * through line_feed at the bottom. An optional watcher hears of changes as they happen, before or
 * after the cells change depending on the call.
 */
#include "platform/host/console/console_screen.h"

#include <algorithm>
#include <cstddef>

ConsoleScreen::ConsoleScreen(int16_t rows)
    : rowCount(std::max<int16_t>(rows, 1)),
      cells(static_cast<size_t>(rowCount) * CONSOLE_COLUMNS, CHAR_BLANK)
{
}

void ConsoleScreen::write(const char* text)
{
    for (; *text != '\0'; ++text) {
        put(static_cast<uint8_t>(*text));
    }
}

void ConsoleScreen::put(uint8_t byte)
{
    switch (byte) {
    case CHAR_RETURN:
        cursorColumn = 1;
        return;
    case CHAR_LINE_FEED:
        line_feed();
        return;
    case CHAR_BACKSPACE:
        // Only the cursor moves; the cell keeps its byte, and the row above is never entered.
        if (cursorColumn > 1) {
            --cursorColumn;
        }
        return;
    case CHAR_BELL:
        if (watcher != nullptr) {
            watcher->bell();
        }
        return;
    default:
        break;
    }
    cells[static_cast<size_t>(cursorRow - 1) * CONSOLE_COLUMNS + static_cast<size_t>(cursorColumn - 1)] = byte;
    if (watcher != nullptr) {
        watcher->cell_written(cursorColumn, cursorRow, byte);
    }
    // The wrap happens at once, so the cursor always stands on a real cell, and filling the bottom
    // right one scrolls immediately.
    if (cursorColumn < CONSOLE_COLUMNS) {
        ++cursorColumn;
    } else {
        cursorColumn = 1;
        line_feed();
    }
}

void ConsoleScreen::line_feed()
{
    if (cursorRow < rowCount) {
        ++cursorRow;
    } else {
        // The watcher is called before the top row is lost and again once the rows have moved. The
        // column is left alone; only a carriage return resets it.
        if (watcher != nullptr) {
            watcher->scrolling();
        }
        std::copy(cells.begin() + CONSOLE_COLUMNS, cells.end(), cells.begin());
        std::fill(cells.end() - CONSOLE_COLUMNS, cells.end(), CHAR_BLANK);
        if (watcher != nullptr) {
            watcher->scrolled();
        }
    }
    if (watcher != nullptr) {
        watcher->row_changed();
    }
}

void ConsoleScreen::move(int16_t column, int16_t row)
{
    cursorColumn = std::clamp<int16_t>(column, 1, CONSOLE_COLUMNS);
    cursorRow = std::clamp<int16_t>(row, 1, rowCount);
    if (watcher != nullptr) {
        watcher->row_changed();
    }
}

void ConsoleScreen::clear()
{
    // Told before the fill, while the old cells can still be read.
    if (watcher != nullptr) {
        watcher->clearing();
    }
    std::fill(cells.begin(), cells.end(), CHAR_BLANK);
    cursorColumn = 1;
    cursorRow = 1;
    if (watcher != nullptr) {
        watcher->row_changed();
    }
}

uint8_t ConsoleScreen::cell(int16_t column, int16_t row) const
{
    if (column < 1 || column > CONSOLE_COLUMNS || row < 1 || row > rowCount) {
        return CHAR_BLANK;
    }
    return cells[static_cast<size_t>(row - 1) * CONSOLE_COLUMNS + static_cast<size_t>(column - 1)];
}

// Trailing blanks are dropped, so a blank row gives "". The bytes are still the PC's codes, not
// UTF-8.
std::string ConsoleScreen::text(int16_t row) const
{
    if (row < 1 || row > rowCount) {
        return {};
    }
    auto first = cells.begin() + static_cast<std::ptrdiff_t>(row - 1) * CONSOLE_COLUMNS;
    auto last = first + CONSOLE_COLUMNS;
    while (last != first && *(last - 1) == CHAR_BLANK) {
        --last;
    }
    return std::string(first, last);
}
