// Windows keeps no lock files for serial ports: a COM port opened without
// sharing (sim_open_device) is refused to every other program while it is
// open, and freed when this one ends, however it ends.
#include "sim/device_lock.h"

bool sim_device_lock(const std::string& /*path*/, std::string& /*error*/)
{
    return true;
}

void sim_device_unlock() {}
