// The byte protocol spoken with the AMIGA's server program.
//
// Every exchange opens with link_reset_input, an opcode and a parameter
// byte, and waits for ACK; blocks follow, each acknowledged by the side that
// received it.
//
//   wait_ack        take bytes until an ACK (0); others are dropped
//   receive_byte    the next received byte, waiting for it
//   receive_block   size bytes into buffer
//   send_byte/block queue bytes for the line, in order
//
// A wait ends early when the user presses Escape or Ctrl-C, or when no byte
// at all has arrived for TOVREL_TIMEOUT seconds (default 30, 0 for never).
// The waiting operation then writes one line saying why, and the receiving
// functions answer false / -1: the caller closes its file and sends nothing
// more.
#pragma once

#include <cstdint>

inline constexpr uint8_t ACK = 0;
inline constexpr uint8_t OP_READ_TRACK = 1;
inline constexpr uint8_t OP_MOTOR = 2;
inline constexpr uint8_t OP_QUIT = 3;
inline constexpr uint8_t OP_WRITE_TRACK = 4;
inline constexpr uint8_t OP_PUT_FILE = 5;
inline constexpr uint8_t OP_END_WRITE = 6;
inline constexpr uint8_t OP_GET_FILE = 7;
inline constexpr uint8_t OP_GET_ROM = 8;

inline constexpr uint16_t TRACK_SIZE = 5632;
inline constexpr int16_t TRACK_COUNT = 160;

// Every track and ROM part passes through here; it keeps its contents.
extern uint8_t trackBuffer[TRACK_SIZE];

bool wait_ack();
int16_t receive_byte();
bool receive_block(uint8_t* buffer, uint16_t size);
void send_byte(uint8_t value);
void send_block(const uint8_t* buffer, uint16_t size);

// Opens an exchange: empties the receive queue, sends opcode and parameter,
// waits for the ACK.
bool open_exchange(uint8_t opcode, uint8_t parameter);

// Writes a final line over the progress line: text padded to cover it.
void write_final_line(const char* text);
