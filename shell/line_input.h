// Reading and splitting command lines.
//
//   read_line    read one line of at most LINE_CHARS_MAX characters into line
//                (WORD_SIZE bytes), redrawing it from its start after every
//                key; Backspace edits, Enter ends it. Says whether the line
//                holds what was typed, or that the keys ran out before
//                anything was typed.
//   split_words  cut line at runs of spaces into the five slots of words
#pragma once

#include <cstdint>

#include "shell/command_words.h"

enum class LineRead : uint8_t {
    WHOLE,     // the line as typed
    CUT,       // character keys came once it was full: they are not in it
    UNTYPABLE, // a character the PC lacks was typed: it is not in it
    ENDED,     // the keys ran out before anything was typed
};

LineRead read_line(char* line);
void split_words(const char* line, CommandWords& words);
