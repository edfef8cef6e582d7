// How a cell's byte is shown on a terminal or in a transcript: codes 32..126
// as themselves, every other code as the PC's character set draws it (the
// codes below 32 as their glyphs, 127 as a house, 128..255 as letters, lines
// and blocks), in UTF-8. Never a control code, so nothing that reaches the
// screen (a file name, a message from the line) can steer the terminal.
// Without UTF-8 such cells show as GLYPH_UNSHOWN.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char GLYPH_UNSHOWN = '?';

// The Unicode code point the PC's screen shows for byte.
uint16_t console_glyph_point(uint8_t byte);
// Appends byte's glyph to out, in UTF-8 or as plain ASCII.
void console_glyph(uint8_t byte, bool utf8, std::string& out);
// Whether the locale settings (LC_ALL, LC_CTYPE, LANG; the first one set
// wins) name UTF-8.
bool console_locale_is_utf8(const char* lcAll, const char* lcCtype, const char* lang);

// Host names in UTF-8 and the PC's bytes for them:
//   console_pc_name    the name in the PC's character set: ASCII as it is,
//                      each other character as the byte whose glyph it is;
//                      false when some character has none (or the name is
//                      not UTF-8), and each such one is then GLYPH_UNSHOWN
//   console_host_name  the PC's bytes back in UTF-8 (bytes 128..255 as their
//                      glyphs, the rest kept)
bool console_pc_name(const char* host, std::string& pc);
std::string console_host_name(const std::string& pc);

// UTF-8 one character at a time:
//   console_utf8_length  how many bytes the sequence that lead begins has
//                        (2 to 4); 0 when lead begins none
//   console_utf8_point   the code point of the sequence at text and its
//                        length; 0 when it is not well formed (text ends in
//                        a zero byte)
//   console_pc_byte      the code 127..255 whose glyph point is; false when
//                        the PC's character set has none there
int console_utf8_length(uint8_t lead);
int console_utf8_point(const char* text, uint32_t& point);
bool console_pc_byte(uint32_t point, uint8_t& byte);
