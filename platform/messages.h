// The standard messages, written by number, each followed by CR LF, and
// the texts of a failing PC disk. Shared by the command shell and the
// transfers, below both.
#pragma once

#include <cstdint>

inline constexpr int16_t MSG_NO_FILENAME = 0;
inline constexpr int16_t MSG_NO_DIRNAME = 1;
inline constexpr int16_t MSG_OPEN_FAILED = 2;

// Any other number writes nothing.
void print_message(int16_t number);

// What a write to the PC's disk that failed says, alone or after the name
// of what could not be written.
extern const char* const DISK_FAILING_TEXT;
extern const char* const WRITE_FAILED_TEXT;
