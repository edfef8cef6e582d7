// The terminal's modes while the program runs, and their return on every way
// out.
//
//   terminal_enter      save the modes of the terminals on standard input and
//                       output and set ours: keys from a terminal arrive raw
//                       (no echo, no line editing, Ctrl-C as code 3, no flow
//                       control); output to a terminal goes unprocessed with
//                       auto-wrap off; a terminal that only shows output does
//                       not echo either. Installs the signal handlers that
//                       give the modes back (termination, hang-up, interrupt
//                       from outside, crash signals, job-control stop).
//   terminal_leave      give the saved modes back, dropping keys typed but
//                       not read (idempotent; the signal handlers use it too)
//   terminal_size       the output terminal's columns and rows
//   terminal_wake_fd    readable after a resize or a return from a stop
//   terminal_take_redraw  true once after each of those (and empties the pipe)
//   terminal_reply_fd   where replies to queries to the output terminal come
//                       from (-1 when nowhere); the caller closes it when it
//                       is not standard input
#pragma once

#include <cstdint>

bool terminal_enter(bool inputIsTerminal, bool outputIsTerminal);
void terminal_leave();
bool terminal_size(int16_t& width, int16_t& height);
int terminal_wake_fd();
bool terminal_take_redraw();
int terminal_reply_fd();
