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
#pragma once

using PrintListener = void (*)(const char* text);

void console_start();
void console_print(const char* text);
void console_finish();
void console_listen_prints(PrintListener listener);
