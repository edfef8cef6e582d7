// The emulated PC behind platform/pc.h on the host, and its test access.
//
// The machine: an I/O bus (unclaimed ports read 0xFF), the 8259 at
// 0x20/0x21, an 8250 UART per COM port (COM1 0x3F8 and COM3 0x3E8 on line 4,
// COM2 0x2F8 and COM4 0x2E8 on line 3), 256 interrupt vectors with BIOS-like
// start values, and the processor's interrupt flag. It has one processor:
// the program's thread. A handler runs there, with interrupts disabled and
// never nested, when an interrupt is pending at an instruction boundary
// with interrupts enabled: at a port access, at sti, before cli, and in
// pc_idle. Line threads share nothing with the machine but their lines'
// rings (line_stream.h) and one event count with its wake-up (wake_up.h):
// the processor takes their events in at those same points and sleeps on
// the wake-up in pc_idle. A vector that points at no handler of ours acts
// as the BIOS's default: it sends the end of interrupt and returns.
//
// A COM port's line backend (platform/host/lines/line_open.h) is opened on the
// first access to that UART's registers; the other ports are never touched.
//
// The end of the session, on the processor's thread (main.cpp, and at exit
// for an end that did not pass there):
//   pc_emulator_finish         the bytes each UART holds go on to its line,
//                              and each line's to its far side: waited for
//                              while they move, and at most a couple of
//                              seconds while none does, until `stop` says
//                              so. What was not sent, a line a port ("" when
//                              everything went)
//
// Test access (on the processor's thread, the test's own):
//   pc_emulator_reset          power-on state: lines closed, BIOS vectors and
//                              mask, UARTs reset, attached devices removed,
//                              bus trace off
//   pc_emulator_pic_*          the controller's mask, requests, in-service
//   pc_emulator_uart           a UART's registers, read without side effects
//   pc_emulator_uart_format    the rate and format a UART is programmed for
//   pc_emulator_handler        the handler behind a far pointer, or nullptr
//   pc_emulator_interrupts     how many interrupts have been served
//   pc_emulator_attach_device  map a device in front of whatever answers at
//                              [base, base + count)
//   pc_emulator_attach_line    give COM `com` this line instead of opening
//                              its backend
//   pc_emulator_trace_*        record every port access from now on / take
//                              the record
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/lines/line.h"
#include "platform/host/machine/pc_bus.h"
#include "platform/host/machine/uart_8250.h"
#include "platform/pc.h"

constexpr int PC_COM_PORTS = 4;

struct BusAccess {
    bool write;
    uint16_t port;
    uint8_t value;
    bool operator==(const BusAccess&) const = default;
};

std::string pc_emulator_finish(const std::function<bool()>& stop);
void pc_emulator_reset();
uint8_t pc_emulator_pic_mask();
uint8_t pc_emulator_pic_requests();
uint8_t pc_emulator_pic_in_service();
UartRegisters pc_emulator_uart(int com);
LineFormat pc_emulator_uart_format(int com);
InterruptHandler pc_emulator_handler(FarPointer entry);
uint32_t pc_emulator_interrupts();
void pc_emulator_attach_device(uint16_t base, uint16_t count, std::shared_ptr<IoDevice> device);
void pc_emulator_attach_line(int com, std::unique_ptr<Line> line);
void pc_emulator_trace_start();
std::vector<BusAccess> pc_emulator_trace_take();
