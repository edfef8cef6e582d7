// A register device for the handler's tests, in front of the emulated PC's
// bus: each read at an offset takes the next scripted value for that
// offset, or the offset's default when none is left; writes are only
// recorded (see the bus trace).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/host/machine/pc_bus.h"

class ScriptedDevice : public IoDevice {
public:
    explicit ScriptedDevice(uint16_t count, uint8_t fill = BUS_FLOATING);
    void script(uint16_t offset, std::vector<uint8_t> values);
    void set_default(uint16_t offset, uint8_t value);

    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t, uint8_t) override {}

private:
    std::vector<std::deque<uint8_t>> scripted;
    std::vector<uint8_t> defaults;
};
