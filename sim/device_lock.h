// The locks of a serial device the simulated AMIGA serves, as tovrel,
// minicom and picocom keep them, so that none of them opens it meanwhile
// and the simulator opens none of theirs: the UUCP lock file
// /run/lock/LCK..NAME (the owner's pid as ten right-aligned digits and a
// newline), under the device's name with links resolved and under the name
// given, when they differ. NAME is the path below /dev with '/' as '_', or
// the last component of a path elsewhere. A lock whose process is gone is
// removed; where /run/lock cannot be written the device goes without one.
//
//   sim_device_lock    false with a message naming the holder when a live
//                      process holds either lock (none is kept then)
//   sim_device_unlock  removes the locks taken; safe in a signal handler,
//                      and run at exit
#pragma once

#include <string>

bool sim_device_lock(const std::string& path, std::string& error);
void sim_device_unlock();
