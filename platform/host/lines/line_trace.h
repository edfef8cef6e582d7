// The link trace (TOVREL_TRACE=FILE): every byte each way, as hex lines
// with the seconds since the trace began and the direction, and the bytes
// as ASCII between bars ('.' for those outside 0x20..0x7E), in a column
// that lines up,
//
//      0.012345 PC>AMIGA 01 00                                            |..|
//      0.013001 AMIGA>PC 00 44 4F 53                                      |.DOS|
//      0.013010 # getdisk wb.adf 0 159
//
// up to 16 bytes a line; a new line when the direction changes or the line
// has been quiet for a while. Lines starting "#" after the time are marks:
// the commands as they start, the line's format, a line opened again.
//
//   line_trace_start  open the file TOVREL_TRACE names (once; later calls
//                     do nothing): false with `refusal` when it cannot be
//                     created; true with no trace when the setting is unset
//                     (a file that refuses a write later, /dev/full, is
//                     said once on standard error and the session goes on)
//   line_trace_wrap   with a trace open, `line` inside a decorator that
//                     records what line_send and line_receive carry;
//                     otherwise `line` itself
//   line_trace_mark   a mark in the trace, when one is open
//   line_trace_finish the last bytes written and the file closed (also at
//                     exit)
#pragma once

#include <memory>
#include <string>

#include "platform/host/lines/line.h"

bool line_trace_start(std::string& refusal);
std::unique_ptr<Line> line_trace_wrap(std::unique_ptr<Line> line);
void line_trace_mark(const std::string& text);
void line_trace_finish();
