// Reading and splitting command lines.
//
//   read_line    read one line of at most LINE_CHARS_MAX characters into line
//                (WORD_SIZE bytes), redrawing it from its start after every
//                key; Backspace edits, Enter ends it. False when the keys
//                have run out before anything was typed.
//   split_words  cut line at runs of spaces into the five slots of words
#pragma once

#include "shell/command_words.h"

bool read_line(char* line);
void split_words(const char* line, CommandWords& words);
