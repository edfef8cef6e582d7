// UUCP lock files, beside flock and TIOCEXCL, so that minicom and other
// programs that keep them see a serial device as taken, and tovrel sees
// theirs: /run/lock/LCK..NAME holds the owner's pid as ten right-aligned
// digits and a newline. NAME is the device's path below /dev once symbolic
// links are resolved, with '/' as '_' (/dev/serial/by-id/usb-... gives
// ttyUSB0, /dev/pts/3 gives pts_3).
//
//   line_lock_take  the device's lock: false with `holder` when a live
//                   process holds it. A lock left by a process that has
//                   died is removed first. True with an empty `lockPath`
//                   when the lock directory cannot be written (flock
//                   still guards the device)
//   line_lock_give  the lock taken as `lockPath` given back: the file is
//                   removed once no line of this program holds it
//   line_lock_keep  `line` inside a decorator that gives its lock back when
//                   the line stops or goes; locks still held at exit are
//                   removed then
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/host/lines/line.h"

bool line_lock_take(const std::string& device, std::string& lockPath, pid_t& holder);
void line_lock_give(const std::string& lockPath);
std::unique_ptr<Line> line_lock_keep(std::unique_ptr<Line> line, const std::string& lockPath);
