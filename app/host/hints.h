// What a person may do about a refusal at start-up: one hint line on
// standard error at exit (platform/host/console/exit_hint.h), after the
// refusal itself.
//
//   hint_line_refused  for a port that would not open, as the line backends
//                      report it: the group that opens a serial device for
//                      a denied user, the setting that chooses another
//                      device otherwise, and nothing when another program
//                      holds it or the setting named no device
//   hint_printed       for the serial driver's refusal of a port (not 1 to
//                      4, so no IRQ is known) or of a rate, as printed: what
//                      the ports or the rates are
#pragma once

#include "platform/host/lines/line_open.h"

void hint_line_refused(const LineRefusal& refusal);
void hint_printed(const char* text);
