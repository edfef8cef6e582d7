/*
 * Keeps a queue of pending reads and a default byte for each offset; script adds at the back and
 * io_read takes from the front, so repeated calls to script extend the sequence.
 */
#include "scripted_device.h"

ScriptedDevice::ScriptedDevice(uint16_t count, uint8_t fill) : scripted(count), defaults(count, fill) {}

void ScriptedDevice::script(uint16_t offset, std::vector<uint8_t> values)
{
    scripted[offset].insert(scripted[offset].end(), values.begin(), values.end());
}

void ScriptedDevice::set_default(uint16_t offset, uint8_t value) { defaults[offset] = value; }

uint8_t ScriptedDevice::io_read(uint16_t offset)
{
    if (offset >= scripted.size()) return BUS_FLOATING;
    if (scripted[offset].empty()) return defaults[offset];
    const uint8_t value = scripted[offset].front();
    scripted[offset].pop_front();
    return value;
}
