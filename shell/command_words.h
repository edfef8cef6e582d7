// The words of one command line: slot 0 the command name, slots 1 to 4 its
// arguments, each a zero-terminated string of at most LINE_CHARS_MAX bytes.
#pragma once

#include <cstdint>

inline constexpr uint16_t WORD_SLOTS = 5;
inline constexpr uint16_t WORD_SIZE = 80;
inline constexpr uint16_t LINE_CHARS_MAX = WORD_SIZE - 1;

struct CommandWords {
    char slot[WORD_SLOTS][WORD_SIZE];
};
