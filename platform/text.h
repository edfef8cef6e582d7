// Text helpers shared by both targets (text.cpp, format.cpp).
//
//   text_lowercase   'A'..'Z' to 'a'..'z' in place, every other byte kept
//   text_decimal     skip blanks, optional sign, digits; no digits gives 0
//   text_length      bytes before the terminating zero, at most
//                    TEXT_LENGTH_MAX however long the text
//   text_number      a whole decimal number, an optional '-' and digits and
//                    nothing else, from low to high; false for anything
//                    else, however many digits (value then unchanged)
//   text_shown       a copy for a message line: cut to size - 1 bytes with
//                    "..." at its end, bytes below 32 shown as '?'
//   text_copy        copy with the terminator into a buffer of size bytes
//                    (cut to size - 1); returns the length copied
//   text_equal       byte-for-byte equality of two strings
//   text_format      printf-style formatting into a buffer (see console.h);
//                    returns the length written
//   text_print       the same with the arguments in line
#pragma once

#include <cstdarg>
#include <cstdint>

inline constexpr uint16_t TEXT_LENGTH_MAX = 0xFFFF;

void text_lowercase(char* text);
int32_t text_decimal(const char* text);
uint16_t text_length(const char* text);
bool text_number(const char* text, int32_t low, int32_t high, int32_t& value);
void text_shown(char* target, uint16_t size, const char* text);
uint16_t text_copy(char* target, const char* source, uint16_t size);
bool text_equal(const char* a, const char* b);
uint16_t text_format(char* target, uint16_t size, const char* format, va_list args);
uint16_t text_print(char* target, uint16_t size, const char* format, ...);
