// Text helpers shared by both targets (text.cpp, format.cpp).
//
//   text_lowercase   'A'..'Z' to 'a'..'z' in place, every other byte kept
//   text_decimal     skip blanks, optional sign, digits; no digits gives 0
//   text_length      bytes before the terminating zero
//   text_copy        copy with the terminator into a buffer of size bytes
//                    (cut to size - 1); returns the length copied
//   text_equal       byte-for-byte equality of two strings
//   text_format      printf-style formatting into a buffer (see console.h);
//                    returns the length written
//   text_print       the same with the arguments in line
#pragma once

#include <cstdarg>
#include <cstdint>

void text_lowercase(char* text);
int32_t text_decimal(const char* text);
uint16_t text_length(const char* text);
uint16_t text_copy(char* target, const char* source, uint16_t size);
bool text_equal(const char* a, const char* b);
uint16_t text_format(char* target, uint16_t size, const char* format, va_list args);
uint16_t text_print(char* target, uint16_t size, const char* format, ...);
