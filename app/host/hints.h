// What a person may do about a port that would not open at start-up: one
// hint line on standard error at exit (platform/host/console/exit_hint.h),
// after the refusal the line backends printed.
//
//   hint_line_refused  the hint for a serial device that would not open:
//                      the group that opens it for a denied user, the
//                      setting that chooses another device otherwise, and
//                      nothing when another program holds it or the
//                      setting named no device
#pragma once

#include "platform/host/lines/line_open.h"

void hint_line_refused(const LineRefusal& refusal);
