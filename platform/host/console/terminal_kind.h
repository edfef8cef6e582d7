// Whether the terminal that TERM names can address the cursor, and so takes
// the escape sequences that draw the screen, a status row or a title. TERM
// "dumb" cannot; another name is looked up in the terminfo database (its
// compiled entry's cursor_address), and one that is set but has no entry,
// or no TERM at all, is taken as the ANSI terminal nearly every terminal is.
//
//   terminal_addresses_cursor  for `term` (TERM's value, or nullptr), in the
//                              terminfo directories given, or in those the
//                              environment and the system name when none
#pragma once

#include <string>
#include <vector>

bool terminal_addresses_cursor(const char* term);
bool terminal_addresses_cursor(const char* term, const std::vector<std::string>& directories);
