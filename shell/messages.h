// The standard messages, written by number, each followed by CR LF.
#pragma once

#include <cstdint>

inline constexpr int16_t MSG_NO_FILENAME = 0;
inline constexpr int16_t MSG_NO_DIRNAME = 1;
inline constexpr int16_t MSG_OPEN_FAILED = 2;

// Any other number writes nothing.
void print_message(int16_t number);
