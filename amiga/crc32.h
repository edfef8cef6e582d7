// The CRC-32 of IEEE 802.3 (zlib's, PNG's) for the extended link: a table
// of 256 entries, built once, a byte at a time.
//
//   crc32_init    builds the table; call once before the rest
//   crc32_update  the register after more bytes; start with CRC32_START
//   crc32_end     the CRC of what the register has seen
#pragma once

#include "amiga/os.h"

constexpr uint32_t CRC32_START = 0xFFFFFFFFu;

void crc32_init();
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint32_t count);

inline uint32_t crc32_end(uint32_t crc)
{
    return crc ^ CRC32_START;
}
