// The serial link driver: one 8250-family UART, interrupt-driven, with a
// receive and a transmit ByteQueue.
//
//   link_open          check the settings, install link_interrupt, program
//                      the UART and unmask its line; a refused setting prints
//                      its message and ends the program with status 1
//   link_close         silence the UART, mask its line, restore the vector
//   link_reset_input   discard every byte received so far
//   link_send          queue one byte (the low 8 bits); waits while the
//                      transmit queue is full
//   link_receive       the oldest received byte, 0..255, or -1
//   link_interrupt     the UART's interrupt handler
#pragma once

#include <cstdint>

struct LinkSettings {
    int16_t port;
    int16_t irq;
    int16_t rate;
    int16_t dataBits;
    int16_t parity;
    int16_t stopBits;
};

int16_t link_open(LinkSettings* settings);
void link_close();
void link_reset_input();
void link_send(int16_t value);
int16_t link_receive();
void link_interrupt();
