// The console's life in the host program (main.cpp, system.cpp).
//
//   console_start    choose how the console meets the world: a terminal on
//                    standard output shows the screen (its height is the
//                    screen's, less the last row, kept for a transfer's
//                    status row, when it has more than 25; the cursor starts
//                    where the terminal's stands), otherwise standard output
//                    gets the transcript (console_transcript.h) of a 25-row
//                    screen, as does a terminal that takes no escapes
//                    (terminal_kind.h); a transfer's progress then goes to
//                    standard error when that is a terminal; keys come
//                    from a terminal on standard input in raw mode, otherwise
//                    from its bytes with line ends as Enter. SIGTERM,
//                    SIGHUP and SIGINT then end the program at the next
//                    console operation or wait for a key, through std::exit
//                    on the main thread (the row ended, the terminal given
//                    back, every atexit cleanup run), and it dies of the
//                    signal; a second one ends it at once
//   console_print    text at the cursor with each LF shown as a line break
//                    (CR LF)
//   console_finish   the end of the program: the rest of the transcript out,
//                    the terminal given back (idempotent; also run at exit)
//   console_listen_prints the program's own listener for each system_print text
//                    once it is shown (one listener; nullptr for none)
//   console_start_keys  before console_start: the keys are the bytes of
//                    script (line ends as Enter), as if piped; standard
//                    input is not read
//   console_tell     one line for whoever reads standard error, UTF-8,
//                    given without "tovrel: " and the line end: written there,
//                    or shown on the screen in a row of its own when standard
//                    error is the terminal that shows the screen
//   console_tell_printed  the same for a line that system_print has already
//                    put on standard output: nothing when that is where
//                    standard error leads too
//   console_take_untypable  the characters of the KEY_UNTYPABLE keys read
//                    since the last call (keys.h), "" when none
//   console_listen_line_faults  the program's own answer to system_line_fault
//                    (nullptr: no word, every line runs and the session goes on)
#pragma once

#include <string>

#include "platform/system.h"

using PrintListener = void (*)(const char* text);
using LineFaultListener = LineVerdict (*)(LineFault fault, const char* line);

void console_start();
void console_print(const char* text);
void console_finish();
void console_listen_prints(PrintListener listener);
void console_start_keys(const std::string& script);
void console_tell(const std::string& line);
void console_tell_printed(const std::string& line);
std::string console_take_untypable();
void console_listen_line_faults(LineFaultListener listener);
