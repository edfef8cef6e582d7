// The serial link driver: one 8250-family UART, interrupt-driven, with a
// receive and a transmit ByteQueue.
//
//   link_open          check the settings, install link_interrupt, program
//                      the UART and unmask its line; LINK_OPEN, or the
//                      refusal of a setting, with nothing changed
//   link_refusal_text  the line a refusal prints, LF included
//   link_rate          the rate index of the last link_open
//   link_close         silence the UART, restore the vector, leave the
//                      line's mask bit as link_open found it
//   link_reset_input   discard every byte received so far, and the
//                      overruns counted so far
//   link_overruns      how often the UART lost a received byte (an
//                      overrun: the PC did not keep up with the rate) since
//                      link_open or the last link_reset_input
//   link_send          queue one byte (the low 8 bits); waits while the
//                      transmit queue is full
//   link_send_block    queue size bytes; waits while the transmit queue is
//                      full
//   link_send_pending  how many queued bytes the UART has not taken yet
//   link_sent_all      the queue is empty and the UART has sent every bit
//                      (its transmitter empty: holding and shift register,
//                      and a FIFO an earlier program left on)
//   link_receive       the oldest received byte, 0..255, or -1
//   link_receive_block up to size received bytes, oldest first, into
//                      buffer: how many (0 when none has come)
//   (the block operations take a near or a far buffer)
//   link_interrupt     the UART's interrupt handler
//   link_line_closed   the far side is known to be gone
//   link_line_reopen   open the line again after it closed
#pragma once

#include <cstdint>

#include "platform/far_buffer.h"

struct LinkSettings {
    int16_t port;
    int16_t irq;
    int16_t rate;
    int16_t dataBits;
    int16_t parity;
    int16_t stopBits;
};

inline constexpr int16_t LINK_OPEN = 0;
inline constexpr int16_t LINK_BAD_IRQ = 1;
inline constexpr int16_t LINK_BAD_RATE = 2;
inline constexpr int16_t LINK_BAD_DATA_BITS = 3;
inline constexpr int16_t LINK_BAD_STOP_BITS = 4;
inline constexpr int16_t LINK_BAD_PARITY = 5;

int16_t link_open(LinkSettings* settings);
const char* link_refusal_text(int16_t refusal);
int16_t link_rate();
void link_close();
void link_reset_input();
uint16_t link_overruns();
void link_send(int16_t value);
void link_send_block(const uint8_t* bytes, uint16_t size);
void link_send_block(FarBuffer bytes, uint16_t size);
uint16_t link_send_pending();
bool link_sent_all();
int16_t link_receive();
uint16_t link_receive_block(uint8_t* buffer, uint16_t size);
uint16_t link_receive_block(FarBuffer buffer, uint16_t size);
void link_interrupt();

// The far side is known to be gone: a TCP peer closed, a pseudo-terminal's
// other end or a device went away. The driver sees it as the modem status
// shows it: DSR was on since link_open and has gone off (a line that never
// shows DSR, such as a three-wire cable, is never taken as closed). True
// only once every byte received before it went has been taken: what the
// UART still holds is queued first, and while the receive queue holds a
// byte the line is not closed, so a caller that polls link_receive and
// then link_line_closed gets every byte.
bool link_line_closed();

enum class LineReopen : uint8_t { UP, WAITING, FAILED };
// Open the line again after it closed (a restarted emulator or simulator
// is found again, tcp-listen waits for a new client, a re-plugged device is
// opened). UP: ready now. WAITING: it is coming (tcp-listen, a
// slow connect): the caller polls link_line_closed() with its own time-out
// and break key, and may call link_line_reopen again, which then reports
// how that attempt stands without starting another. FAILED: it cannot
// be opened now. reason holds one short line for the user (what failed, or
// what it waits for), e.g. "tcp:127.0.0.1:4000: connection refused"; empty
// for UP. Both queues start empty: bytes from before the reopen are
// gone. On a line that is still up it changes nothing but the queues.
// Never blocks for long (at most a few hundred ms), never exits the program.
LineReopen link_line_reopen(char* reason, uint16_t size);
