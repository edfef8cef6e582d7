// The terminal's modes while the program runs, and their return on every way
// out.
//
//   terminal_enter      save the modes of the terminals on standard input and
//                       output and set ours: keys from a terminal arrive raw
//                       (no echo, no line editing, Ctrl-C as code 3, no flow
//                       control); output to a terminal goes unprocessed with
//                       auto-wrap off; a terminal that only shows output does
//                       not echo either. Installs the signal handlers that
//                       give the modes back (quit, crash signals, job-control
//                       stop; the ones of terminal_catch_signals end through
//                       the program's exit).
//   terminal_leave      give the saved modes back, dropping keys typed but
//                       not read (idempotent; the signal handlers use it too)
//   terminal_size       the output terminal's columns and rows
//   terminal_wake_fd    readable after a resize, a return from a stop or a
//                       request to end
//   terminal_take_redraw  true once after each of those (and empties the pipe)
//   terminal_reply_fd   where replies to queries to the output terminal come
//                       from (-1 when nowhere); the caller closes it when it
//                       is not standard input
//   terminal_catch_signals  SIGTERM, SIGHUP and SIGINT only ask the program
//                       to end: the first is noted (and wakes the wake fd);
//                       a second one ends the program at once, the terminal
//                       given back
//   terminal_asked_to_end   the signal that asked, 0 while none has
//   terminal_end_by_signal  at the very end: die of that signal's default
//                       action (nothing when none asked)
#pragma once

#include <cstdint>

bool terminal_enter(bool inputIsTerminal, bool outputIsTerminal);
void terminal_leave();
bool terminal_size(int16_t& width, int16_t& height);
int terminal_wake_fd();
bool terminal_take_redraw();
int terminal_reply_fd();
void terminal_catch_signals();
int terminal_asked_to_end();
void terminal_end_by_signal();
