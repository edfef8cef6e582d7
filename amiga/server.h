// What server.cpp lends the extended link (amiga/extension.cpp): its serial
// line, its console, its disk and dos.library.
//
//   line_read         count bytes; with FIRST_WAITS the first may take any
//                     time; after that no two bytes more than gapTicks apart
//   line_answer       one byte, waited for without limit; LINE_NO_BYTE on
//                     Ctrl-C, LINE_LOST_BYTE when bytes were lost on the way
//   line_send         bytes out; false on Ctrl-C
//   line_take_ack     the client's ACK; any other byte ends the exchange
//   line_forgive      bytes lost until now no longer end the exchange
//   line_block_ticks  the longest pause inside a block (SECONDS), in ticks
//   log_text, log_number, log_end
//                     one console line, in pieces
//   server_dos, server_track_buffer
//   server_df0        the open request of trackdisk.device unit 0
//   trackdisk_io      one request to trackdisk, waited for: its io_Error
//   disk_read_track   a whole track by one CMD_READ, or from the read-ahead
//                     when that read this track of this drive: its io_Error
//   disk_read_ahead   the track read into the second buffer meanwhile
//   server_disk_port  its reply port, for requests of other units
//   drive_inhibit     keeps DFn:'s file system off its disk (raw writes)
#pragma once

#include "amiga/os.h"

enum class LineEnd : uint8_t { ALL, BREAK, SILENCE, LOST };
enum class LineWait : uint8_t { FIRST_WAITS, ALWAYS };

constexpr int32_t LINE_NO_BYTE = -1;
constexpr int32_t LINE_LOST_BYTE = -2;

LineEnd line_read(void* buffer, uint32_t count, LineWait wait, uint16_t gapTicks);
int32_t line_answer();
bool line_send(const void* data, uint32_t count);
bool line_take_ack();
void line_forgive();
uint16_t line_block_ticks();
#ifdef TOVREL_TIMING
uint16_t line_ticks();   // vertical blanks since the start (a debug build's timing)
#endif

void log_text(const char* text);
void log_number(uint32_t value);
void log_end();

void* server_dos();
uint8_t* server_track_buffer();
IOStdReq* server_df0();
int8_t trackdisk_io(IOStdReq& request, uint16_t command, void* data, uint32_t offset, uint32_t length);
int8_t disk_read_track(IOStdReq& drive, uint8_t track, uint8_t* buffer);
void disk_read_ahead(const IOStdReq& drive, uint8_t track);
MsgPort* server_disk_port();
void drive_inhibit(uint8_t unit);
