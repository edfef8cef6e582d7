// Onto a bare AMIGA by the cable: the server program sent over the line in
// a form that a receiving command typed on the AMIGA's CLI stores as a
// program that runs. docs/bootstrap.md gives the byte forms and why.
//
//   BootRoute::TYPE   Workbench 1.2/1.3: "Type SER: TO RAM:TovrelServer"
//                     stores every byte; the line carries the server, then
//                     padding to flush the command's reads
//   BootRoute::COUNT  Workbench 2.0 and later: an ARexx receiver reads a
//                     line with the byte count, then that many bytes; the
//                     line carries the count line, the server, the padding
//
//   bootstrap_write_file  the bytes that would go on the line, into a file;
//                     an exit status, after a line saying what failed
//   bootstrap_run     the interactive bootstrap on port and rate (the
//                     program's own arguments, rate 9600 by default): the
//                     lines to type on the AMIGA, a wait for Enter, the
//                     server sent, then how to start it; an exit status
//
// server names the server in its bootstrap form (TOVRBOOT.BIN, made by
// the build); program is the name the user starts this program by.
#pragma once

#include <cstdint>

enum class BootRoute : uint8_t { TYPE, COUNT };

int16_t bootstrap_write_file(const char* server, const char* target, BootRoute route);
int16_t bootstrap_run(const char* server, const char* program, int16_t count, const char* const* args);
