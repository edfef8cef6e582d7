// The console for tests: the screen alone, with scripted keys.
//
//   console_test_start(rows, keys)  a blank screen of rows rows (80 columns),
//                     cursor at column 1, row 1; every byte of keys is one
//                     key code as it stands ("\r" is Enter, "\b" Backspace,
//                     "\x03" Ctrl-C, "\x1b" Escape; no line-end translation),
//                     read in turn by console_read_key, which then returns
//                     KEY_END_OF_INPUT for good. console_take_break sees 3 and
//                     27 among them (an ESC followed by '[' or 'O' excepted).
//                     They count as typed by a person (console_keys_typed).
//                     Starting again resets everything.
//   console_test_row(row)           the row's bytes, trailing blanks cut
//   console_test_cell(column, row)  one cell's byte (blank: ' ')
//   console_test_screen()           every row, each ended by '\n', from row 1
//                                   down to the last row that is not blank
//   console_test_bells()            BELs written since the start
//   console_test_transcript()       what a piped standard output would have
//                                   received so far (the finished rows)
//   console_test_finish()           finish the transcript as the program's
//                                   end does
//
// Without console_test_start the console is such a screen of 25 rows with no
// keys. The cursor is read with console_column() / console_row().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

void console_test_start(int16_t rows, std::string_view keys = {});
std::string console_test_row(int16_t row);
uint8_t console_test_cell(int16_t column, int16_t row);
std::string console_test_screen();
int console_test_bells();
std::string console_test_transcript();
void console_test_finish();
