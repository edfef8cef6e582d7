// One whole file between the PC and the AMIGA, in blocks of TRACK_SIZE
// bytes and a shorter final part, every block acknowledged by its receiver.
//
//   get_file   the AMIGA's file remoteName into the PC file localName
//   send_file  the PC file localName to the AMIGA as remoteName
//
// Sizes travel as 4 bytes, most significant first; files of up to
// 0xFFFFFFFF bytes are carried.
#pragma once

#include <cstdint>

// What send_file sends after the name length is acknowledged: the size, then
// the remote name without its terminator.
struct FileHeader {
    uint8_t size[4];
    uint8_t name[79];
};
inline constexpr uint16_t FILE_HEADER_SIZE_BYTES = sizeof FileHeader{}.size;
static_assert(sizeof(FileHeader) == FILE_HEADER_SIZE_BYTES + sizeof FileHeader{}.name, "no padding");

void get_file(const char* remoteName, const char* localName);
void send_file(const char* localName, const char* remoteName);
