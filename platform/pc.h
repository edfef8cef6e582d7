// The PC under the serial driver: I/O ports, interrupt vectors, the
// processor's interrupt flag. On DOS these are the real thing; on the host an
// emulated PC (platform/host) answers them.
//
//   port_in/out           one byte from / to an I/O port
//   pc_get/set_vector     read / write interrupt vector number (DOS 35h / 25h)
//   pc_handler_entry      the far address through which a hardware interrupt
//                         reaches handler: entered with interrupts disabled,
//                         every register restored on return
//   pc_disable/enable_interrupts   the processor's interrupt flag (cli / sti)
//   pc_idle               sleep until an interrupt has been served or a short
//                         while has passed; never loses a wake-up that came
//                         since the last call
//   pc_line_reopen        open the far side of the UART at portBase again
//                         after it went (a new connection, the device
//                         opened again); never blocks for long, never ends
//                         the program. UP: ready; WAITING:
//                         coming, the UART's modem inputs come on when it
//                         is there; FAILED: not now. reason gets one
//                         short line (what failed or what it waits for),
//                         zero-terminated within size
#pragma once

#include <cstdint>

struct FarPointer {
    uint16_t offset;
    uint16_t segment;
};

using InterruptHandler = void (*)();

uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);
FarPointer pc_get_vector(uint8_t number);
void pc_set_vector(uint8_t number, FarPointer handler);
FarPointer pc_handler_entry(InterruptHandler handler);
void pc_disable_interrupts();
void pc_enable_interrupts();
void pc_idle();

enum class PcLineState : uint8_t { UP, WAITING, FAILED };

PcLineState pc_line_reopen(uint16_t portBase, char* reason, uint16_t size);
