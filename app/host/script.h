// What a script cannot see on the screen, said on standard error, and the
// stop at the first failure that -c and -e ask for.
//
//   script_stop_on_failure  end the session at the first line that fails
//                           (or does not run), naming it
//   script_commands         the keys of -c's text: its commands, separated
//                           by ';', one line each
//   script_line_fault       the answer to the shell's lines with a fault
//                           (console_listen_line_faults)
#pragma once

#include <string>

#include "platform/system.h"

void script_stop_on_failure(bool stop);
std::string script_commands(const std::string& text);
LineVerdict script_line_fault(LineFault fault, const char* line);
