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
//   system_line_fault  a command line (lowercased; for UNKNOWN_COMMAND its
//                    first word) with a fault: said where the platform says
//                    it (the host, on standard error); the answer is what
//                    becomes of the line and the session
#pragma once

#include <cstdint>

void system_print(const char* text);
[[noreturn]] void system_exit(int16_t status);
const char* system_setting(const char* name);
uint32_t system_millis();
void system_note(const char* text);

enum class LineFault : uint8_t {
    CUT,             // typed past its last character: not the line as typed
    UNTYPABLE,       // a character typed that the PC's character set lacks
    UNKNOWN_COMMAND, // its first word names no command
    FAILED,          // its command failed, was refused or was stopped
    INPUT_ENDED,     // no line: the keys ran out before quit
};
enum class LineVerdict : uint8_t {
    GO_ON,  // a cut line runs as it stands; the session goes on
    REFUSE, // the line does not run and counts as failed; the session goes on
    STOP,   // as REFUSE, or after a failed command: the session ends here
};
LineVerdict system_line_fault(LineFault fault, const char* line);
