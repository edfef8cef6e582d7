// The byte protocol spoken with the AMIGA's server program.
//
// Every exchange opens with link_reset_input, an opcode and a parameter
// byte, and waits for ACK; blocks follow, each acknowledged by the side that
// received it.
//
//   wait_ack        take bytes until an ACK (0); others are dropped, and
//                   counted: TOVREL_TIMEOUT after it began the wait ends
//                   however many came
//   receive_byte    the next received byte, waiting for it
//   receive_block   size bytes into buffer
//   send_byte/block queue bytes for the line, in order
//   (the block operations take a near or a far buffer)
//
// The protocol has no cancel and no resynchronisation, so the client keeps
// the AMIGA in step itself:
// - A first Escape or Ctrl-C asks the running command to stop where the
//   AMIGA is back in its command loop: stop_requested() turns true and the
//   command finishes its exchange (storing nothing), showing what is left
//   (exchange_left). A second one abandons at once.
// - A wait also ends early when no byte at all has arrived for
//   TOVREL_TIMEOUT seconds (a wait for an ACK: when none has), or when the
//   line to the AMIGA is closed.
// Then the receiving functions answer false / -1 after one line saying why
// and what to do; the caller closes its file and sends nothing more. The
// link counts as out of step from then on: the next AMIGA command says so
// and first checks that the AMIGA answers as a server in its command loop
// (command_begin), so that no command takes an old exchange's bytes for its
// own.
#pragma once

#include <cstdint>

#include "platform/far_buffer.h"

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
// A high-density disk's track: 22 sectors, twice a double-density one.
inline constexpr uint16_t HD_TRACK_SIZE = 2 * TRACK_SIZE;

// Every track and ROM part passes through here; it keeps its contents.
// HD_TRACK_SIZE bytes of far storage.
extern const FarBuffer trackBuffer;

// Starts a session in step and reads TOVREL_TIMEOUT; false, after one line
// on standard output naming the setting, when it is not a number of seconds
// the program can count.
bool protocol_load_settings();

// Starts a command that speaks to the AMIGA. An exchange opens a closed
// line again and, after an exchange that ended early, checks the AMIGA
// first; quit leaves a closed line closed; a single byte (ok, ko) only
// needs the line. False, after a line saying why, when the command must
// not go ahead.
enum class CommandKind : uint8_t { EXCHANGE, QUIT, SINGLE_BYTE };
bool command_begin(CommandKind kind);

bool wait_ack();
int16_t receive_byte();
bool receive_block(uint8_t* buffer, uint16_t size);
bool receive_block(FarBuffer buffer, uint16_t size);
void send_byte(uint8_t value);
bool send_block(const uint8_t* buffer, uint16_t size);
bool send_block(FarBuffer buffer, uint16_t size);

// Opens an exchange: empties the receive queue, sends opcode and parameter,
// waits for the ACK.
bool open_exchange(uint8_t opcode, uint8_t parameter);
// An exchange cannot go on in step (an answer that is none): text says why,
// and the link counts as out of step, as after a wait that ended early.
void exchange_out_of_step(const char* text);
// Empties the receive queue within an exchange, where its steps ask it.
void reset_input();

// A first stop came: finish the exchange, store nothing.
bool stop_requested();
// How many bytes the running command still has to move before the AMIGA is
// back in its command loop; shown while a stop finishes. Unknown until the
// command first says.
void exchange_left(uint32_t bytes);
// Writes the line that says a stop is being finished, with what is left.
void show_stopping();
// The line after a stop that finished: the AMIGA is in step.
void stop_finished();

// Writes a final line over the progress line: text padded to cover it.
void write_final_line(const char* text);

// At the session's end: waits while the driver still holds bytes for the
// line (ok and ko wait for nothing), until none is left, none has moved for
// a while, or Escape stops the wait. False, after a line saying how many
// were not sent, when some are left.
bool finish_sending();
