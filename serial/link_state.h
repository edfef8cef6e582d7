// The serial driver's own state and inner steps, shared by the set-up and
// the interrupt service (and visible to the driver's tests).
#pragma once

#include <cstdint>

#include "platform/pc.h"

constexpr int16_t COM_PORT_COUNT = 4;
constexpr int16_t RATE_COUNT = 11;

// UART base address of COM1..COM4 (index port - 1), and the interrupt line
// each uses when none is given.
extern const uint16_t COM_PORT_BASES[COM_PORT_COUNT];
extern const int16_t COM_PORT_IRQS[COM_PORT_COUNT];
// 115200 / bits per second, indexed by LinkSettings::rate.
extern const uint16_t RATE_DIVISORS[RATE_COUNT];

// Set by link_open, valid until link_close.
extern uint16_t portBase;
extern int16_t irqLine;
extern int16_t irqMask;
// The line's bit in the 8259's mask as link_open found it (0: unmasked).
extern uint8_t irqMaskedBefore;
extern FarPointer savedVector;

// The receive drain saw the transmit holding register empty: the handler
// sends once more before it leaves.
extern uint8_t transmitterEmptySeen;

// The modem status register as last read (by the handler, link_open or
// link_line_reopen), and 1 once it has shown DSR on (or changed) since
// link_open.
extern uint8_t modemStatus;
extern uint8_t dsrSeen;

// How often the handler (or a drain) saw the UART report an overrun (OE)
// since link_open or the last link_reset_input; it stops at 0xFFFF.
extern uint16_t overrunCount;

// Keep a modem status reading; with interrupts disabled.
void link_note_modem(uint8_t status);
// Send queued bytes while the transmit holding register is empty.
void link_transmit_next();
// Move every byte the UART holds into receiveQueue.
void link_drain_receive();
