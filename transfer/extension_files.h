// The file and ROM exchanges of the extended link: checked blocks, and the
// AMIGA's word on the file.
//
//   x_get_file_open  asks for the file; its size, or false after a line
//                    (no such file: "The AMIGA has no file X (...)")
//   x_put_file_open  announces the file; false after a line when the AMIGA
//                    cannot make it
//   x_file_end       the status after the last block; false after a line
//                    when the AMIGA's reading or writing failed
//   x_get_rom_open   opens the ROM exchange
// Blocks travel with frame_receive / frame_send, numbered from 1 (the ROM's
// parts from 0).
#pragma once

#include <cstdint>

bool x_get_file_open(const char* remoteName, uint32_t& size);
bool x_put_file_open(const char* remoteName, uint32_t size);
bool x_file_end(bool sending);
bool x_get_rom_open();
