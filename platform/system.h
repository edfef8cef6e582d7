// The program's surroundings.
//
//   system_print     write text to standard output as it stands (LF ends a
//                    line there); keeps the console's screen in step
//   system_exit      end the program with an exit status, leaving the
//                    terminal as it was found
//   system_setting   an environment setting's value, nullptr when unset; one
//                    longer than the platform holds (DOS: 127 characters)
//                    comes cut, ending in "..."
//   system_millis    a clock in milliseconds, for time-outs only
//   system_note      a command line as it starts, for a record of the link
//                    where the platform keeps one (the host's link trace)
#pragma once

#include <cstdint>

void system_print(const char* text);
[[noreturn]] void system_exit(int16_t status);
const char* system_setting(const char* name);
uint32_t system_millis();
void system_note(const char* text);
