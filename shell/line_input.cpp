#include "shell/line_input.h"

#include "platform/console.h"

namespace {

inline constexpr int16_t FIRST_CHARACTER_KEY = 32;

// Where character index of a line begun at startColumn lands, given that the
// console continues a long line on the next row.
void cell_of(int16_t startColumn, int16_t startRow, uint16_t index, int16_t& column, int16_t& row)
{
    int16_t offset = static_cast<int16_t>(startColumn - 1 + index);
    column = static_cast<int16_t>(offset % CONSOLE_COLUMNS + 1);
    row = static_cast<int16_t>(startRow + offset / CONSOLE_COLUMNS);
}

} // namespace

LineRead read_line(char* line)
{
    int16_t startColumn = console_column();
    int16_t startRow = console_row();
    uint16_t length = 0;
    LineRead read = LineRead::WHOLE;
    line[0] = '\0';

    for (;;) {
        int16_t key = console_read_key();
        if (key == KEY_END_OF_INPUT) {
            // A last line without its Enter still counts; nothing typed ends input.
            if (length == 0 && read == LineRead::WHOLE) {
                return LineRead::ENDED;
            }
            key = KEY_ENTER;
        }
        if (key == KEY_UNTYPABLE) {
            read = LineRead::UNTYPABLE;
        }
        if (key >= FIRST_CHARACTER_KEY) {
            if (length < LINE_CHARS_MAX) {
                line[length++] = static_cast<char>(key);
                line[length] = '\0';
            } else if (read == LineRead::WHOLE) {
                read = LineRead::CUT;
            }
        }
        if (key == KEY_BACKSPACE && length > 0) {
            line[--length] = '\0';
            int16_t column;
            int16_t row;
            cell_of(startColumn, startRow, length, column, row);
            console_move(column, row);
            console_write(" ");
        }
        console_move(startColumn, startRow);
        console_write(line);

        // A redraw that ran off the last row scrolled the screen: the line's
        // start moved up with it.
        int16_t endColumn;
        int16_t endRow;
        cell_of(startColumn, startRow, length, endColumn, endRow);
        if (console_row() < endRow) {
            startRow = static_cast<int16_t>(startRow - (endRow - console_row()));
        }

        if (key == KEY_ENTER) {
            break;
        }
    }
    console_write("\r\n");
    return read;
}

void split_words(const char* line, CommandWords& words)
{
    uint16_t j = 0;
    const char* p = line;
    while (j < WORD_SLOTS) {
        while (*p == ' ') {
            ++p;
        }
        uint16_t length = 0;
        while (*p != ' ' && *p != '\0') {
            words.slot[j][length++] = *p++;
        }
        words.slot[j][length] = '\0';
        ++j;
        if (*p == '\0') {
            break;
        }
    }
    for (; j < WORD_SLOTS; ++j) {
        words.slot[j][0] = '\0';
    }
}
