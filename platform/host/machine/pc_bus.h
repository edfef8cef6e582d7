// A device on the emulated PC's I/O bus: reads and writes at offsets from
// the base address it is mapped at, on the processor's thread.
#pragma once

#include <cstdint>

class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read(uint16_t offset) = 0;
    virtual void io_write(uint16_t offset, uint8_t value) = 0;
};

// What an unclaimed port reads as: nothing drives the bus.
constexpr uint8_t BUS_FLOATING = 0xFF;
