// One whole file between the PC and the AMIGA, in blocks of TRACK_SIZE
// bytes and a shorter final part, every block acknowledged by its receiver.
//
//   get_file   the AMIGA's file remoteName into the PC file localName
//   send_file  the PC file localName to the AMIGA as remoteName
//
// Sizes travel as 4 bytes, most significant first; files of up to
// 0xFFFFFFFF bytes are carried. A fetch goes into a temporary file that
// takes the PC file's place only when every byte arrived. A stop finishes
// the exchange: a fetch takes the rest and stores nothing, a send sends the
// rest, so the AMIGA is never left with a file of wrong content. Each
// answers whether it did all it was asked.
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

bool get_file(const char* remoteName, const char* localName);
bool send_file(const char* localName, const char* remoteName);
