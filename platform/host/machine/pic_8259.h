// The PC's first 8259 interrupt controller at 0x20/0x21, as a BIOS leaves
// it: edge-triggered, fixed priority (line 0 highest), vectors 8..15, the
// mask register, and non-specific / specific end of interrupt. A line in
// service holds back itself and every lower line until its EOI.
//
// Port 0x20 reads the request register (or the in-service register after
// OCW3 0x0B), 0x21 the mask. Initialisation words (ICW1..4) are not
// emulated: the BIOS has done that.
#pragma once

#include <cstdint>

#include "platform/host/machine/pc_bus.h"
#include "platform/pc_hardware.h"

// Timer, keyboard and the cascade unmasked; lines 3 (COM2/4), 4 (COM1/3),
// 5 (LPT2/sound) and 7 (LPT1) masked, as a BIOS leaves them.
constexpr uint8_t PIC_BIOS_MASK = 0xB8;
constexpr int PIC_LINES = 8;

class Pic8259 : public IoDevice {
public:
    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;

    void reset();
    // A write to port 0x20 as io_write does it, the non-specific end of
    // interrupt answered inline.
    void command(uint8_t value)
    {
        if (value != PIC_EOI) [[unlikely]] {
            io_write(0, value);
            return;
        }
        if (inService == 0) return;
        inService &= static_cast<uint8_t>(inService - 1);  // the highest-priority one
        refresh();
    }
    // The source with bit `sourceBit` drives line `line` (valid) at
    // `level`; lines are wired-OR. A rising edge of the line latches a
    // request.
    void drive(int line, uint32_t sourceBit, bool level)
    {
        const uint32_t before = sources[line];
        if (!level) {
            sources[line] = before & ~sourceBit;
            return;
        }
        sources[line] = before | sourceBit;
        if (before == 0) {
            requestRegister |= static_cast<uint8_t>(1u << line);
            refresh();
        }
    }
    // The line the processor would be interrupted by now, or -1.
    int pending() const { return pendingLine; }
    // Interrupt acknowledge: the pending line goes in service; -1 if none.
    int acknowledge()
    {
        const int line = pendingLine;
        if (line < 0) return -1;
        requestRegister &= static_cast<uint8_t>(~(1u << line));
        inService |= static_cast<uint8_t>(1u << line);
        refresh();
        return line;
    }

    uint8_t mask() const { return maskRegister; }
    uint8_t requests() const { return requestRegister; }
    uint8_t in_service() const { return inService; }
    // `changed(context)` is called after every refresh of what pending
    // answers (nullptr: none).
    void notify_changes(void (*changed)(void*), void* context)
    {
        listener = changed;
        listenerContext = context;
    }

private:
    // After any change of requests, mask or in-service.
    void refresh()
    {
        pendingLine = choose();
        if (listener != nullptr) listener(listenerContext);
    }
    int choose() const
    {
        const uint8_t waiting = static_cast<uint8_t>(requestRegister & ~maskRegister);
        if (waiting == 0) return -1;
        const int line = __builtin_ctz(waiting);
        if (inService != 0 && __builtin_ctz(inService) <= line) return -1;
        return line;
    }

    int pendingLine = -1;  // what pending answers, kept up to date
    uint8_t maskRegister = PIC_BIOS_MASK;
    uint8_t requestRegister = 0;
    uint8_t inService = 0;
    bool readInService = false;
    uint32_t sources[PIC_LINES] = {};
    void (*listener)(void*) = nullptr;
    void* listenerContext = nullptr;
};
