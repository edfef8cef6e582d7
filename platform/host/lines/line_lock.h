// UUCP lock files, beside flock and TIOCEXCL, so that minicom and other
// programs that keep them see a serial device as taken, and tovrel sees
// theirs: /run/lock/LCK..NAME holds the owner's pid as ten right-aligned
// digits and a newline. NAME is a device's path below /dev with '/' as '_'
// (/dev/pts/3 gives pts_3), or the last component of a path elsewhere. A
// device is locked under two names when they differ: its path with symbolic
// links resolved (/dev/serial/by-id/usb-... gives ttyUSB0) and the path as
// given (serial_by-id_usb-..., or ptyA for a link /tmp/ptyA), so that a
// program that locks either finds it taken.
//
//   line_lock_take  the device's locks: false with `holder` and `heldLock`
//                   when a live process holds one of them (none is kept
//                   then). A lock left by a process that has died is
//                   removed first. True with no locks when the lock
//                   directory cannot be written (flock still guards the
//                   device)
//   line_lock_give  the locks given back (and `locks` emptied): each file
//                   is removed once no line of this program holds it
//   line_lock_keep  `line` inside a decorator that gives its locks back
//                   when the line stops or goes; locks still held at exit
//                   are removed then
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/host/lines/line.h"

using LineLocks = std::vector<std::string>;

bool line_lock_take(const std::string& device, LineLocks& locks, pid_t& holder, std::string& heldLock);
void line_lock_give(LineLocks& locks);
std::unique_ptr<Line> line_lock_keep(std::unique_ptr<Line> line, LineLocks locks);
