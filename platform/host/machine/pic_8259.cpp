/*
 * Answers the interrupt controller's port accesses: writes change the mask, the in-service bits or
 * which register command reads return, and changes that can alter the pending line end in refresh,
 * which recomputes it and tells the listener.
 */
#include "platform/host/machine/pic_8259.h"

namespace {

constexpr uint16_t PIC_OFFSET_COMMAND = 0;
constexpr uint16_t PIC_OFFSET_MASK = 1;
constexpr uint8_t ICW1_BIT = 0x10;
constexpr uint8_t OCW3_BIT = 0x08;
constexpr uint8_t OCW3_READ_REGISTER = 0x02;  // with bit 0: which register port 0x20 reads
constexpr uint8_t OCW3_READ_ISR = 0x01;
constexpr uint8_t OCW2_COMMAND_SHIFT = 5;
constexpr uint8_t OCW2_NONSPECIFIC_EOI = 1;
constexpr uint8_t OCW2_SPECIFIC_EOI = 3;
constexpr uint8_t OCW2_LINE_MASK = 0x07;

// The highest-priority (lowest-numbered) line set in bits, or -1.
int highest(uint8_t bits)
{
    return bits == 0 ? -1 : __builtin_ctz(bits);
}

}  // namespace

void Pic8259::reset()
{
    maskRegister = PIC_BIOS_MASK;
    requestRegister = 0;
    inService = 0;
    readInService = false;
    // With no source left high, the next one driven high counts as a rising edge and latches a
    // request.
    for (uint32_t& s : sources) s = 0;
    refresh();
}

uint8_t Pic8259::io_read(uint16_t offset)
{
    if (offset == PIC_OFFSET_COMMAND) return readInService ? inService : requestRegister;
    if (offset == PIC_OFFSET_MASK) return maskRegister;
    return BUS_FLOATING;
}

void Pic8259::io_write(uint16_t offset, uint8_t value)
{
    if (offset == PIC_OFFSET_MASK) {
        maskRegister = value;
        // Requests latch even while masked, so unmasking can make an old one pending.
        refresh();
        return;
    }
    if (offset != PIC_OFFSET_COMMAND || (value & ICW1_BIT)) return;
    if (value & OCW3_BIT) {
        if (value & OCW3_READ_REGISTER) readInService = (value & OCW3_READ_ISR) != 0;
        return;
    }
    const uint8_t command = value >> OCW2_COMMAND_SHIFT;
    if (command == OCW2_NONSPECIFIC_EOI) {
        const int line = highest(inService);
        // -1 means nothing was in service; shifting by it would be undefined.
        if (line >= 0) inService &= static_cast<uint8_t>(~(1u << line));
    } else if (command == OCW2_SPECIFIC_EOI) {
        inService &= static_cast<uint8_t>(~(1u << (value & OCW2_LINE_MASK)));
    }
    refresh();
}
