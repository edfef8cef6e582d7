// Text console: one screen of CONSOLE_COLUMNS columns with a cursor.
// Columns and rows count from 1.
//
//   console_clear        blank the screen, cursor to column 1, row 1
//   console_column/row   where the cursor stands
//   console_rows         the screen's height
//   console_move         put the cursor at a column and row
//   console_write        write bytes at the cursor: CR to column 1, LF one row
//                        down keeping the column, BS one left unless at column 1,
//                        BEL rings, wrap past the last column, scroll past the
//                        last row; nothing is translated
//   console_format       console_write after formatting (platform/common/format.cpp)
//   console_read_key     wait for one key code, 0..255, no echo; Ctrl-C is 3;
//                        KEY_END_OF_INPUT once scripted input has ended;
//                        KEY_UNTYPABLE for a character typed that the PC's
//                        character set lacks (the host's UTF-8 input)
//   console_keys_typed   whether keys come from a person at a keyboard, not
//                        from a script's bytes
//   console_take_break   true, and the key removed, when Escape or Ctrl-C has
//                        been typed and not yet read; other keys stay typed
//   console_progress     a transfer has done `done` bytes of `total`: shown
//                        outside the screen where the platform can (on the
//                        host the terminal's title and a status row), never
//                        on it
#pragma once

#include <cstdint>

inline constexpr int16_t CONSOLE_COLUMNS = 80;
inline constexpr int16_t KEY_END_OF_INPUT = -1;
inline constexpr int16_t KEY_UNTYPABLE = -2;
inline constexpr int16_t KEY_BACKSPACE = 8;
inline constexpr int16_t KEY_ENTER = 13;
inline constexpr int16_t KEY_CTRL_C = 3;
inline constexpr int16_t KEY_ESCAPE = 27;

void console_clear();
int16_t console_column();
int16_t console_row();
int16_t console_rows();
void console_move(int16_t column, int16_t row);
void console_write(const char* text);
int16_t console_read_key();
bool console_keys_typed();
bool console_take_break();
void console_progress(int32_t done, int32_t total);

// Formats like printf, then writes the result. Conversions: %s, %d (the
// argument's low 16 bits, signed), %ld (an int32_t), %%; a decimal field
// width right-aligns (%14s). Output longer than FORMAT_BUFFER_SIZE - 1 is cut.
inline constexpr uint16_t FORMAT_BUFFER_SIZE = 256;
void console_format(const char* format, ...);
