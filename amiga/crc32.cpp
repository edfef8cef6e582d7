#include "amiga/crc32.h"

namespace {

constexpr uint32_t POLYNOMIAL = 0xEDB88320u;   // 0x04C11DB7 taken bit-reversed
constexpr uint32_t TABLE_SIZE = 256;
constexpr uint32_t BITS_PER_BYTE = 8;
constexpr uint16_t CHUNK_MAX = 0x8000;   // bytes a DBRA loop takes

uint32_t table[TABLE_SIZE];   // in the hunk's zeroed data: 1 KiB, no heap

} // namespace

void crc32_init()
{
    for (uint32_t n = 0; n < TABLE_SIZE; ++n) {
        uint32_t c = n;
        for (uint32_t bit = 0; bit < BITS_PER_BYTE; ++bit) {
            c = (c & 1) != 0 ? (c >> 1) ^ POLYNOMIAL : c >> 1;
        }
        table[n] = c;
    }
}

// 84 cycles a byte on a 68000 without wait states; GCC's -Os loop took
// about 140 in FS-UAE.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint32_t count)
{
    while (count != 0) {
        uint16_t part = count < CHUNK_MAX ? static_cast<uint16_t>(count) : CHUNK_MAX;
        count -= part;
        uint16_t left = static_cast<uint16_t>(part - 1);   // DBRA counts to -1
        uint32_t index, entry;
        asm volatile("1:\n\t"
                     "moveq #0,%[index]\n\t"
                     "move.b (%[data])+,%[index]\n\t"
                     "eor.b %[crc],%[index]\n\t"
                     "add.w %[index],%[index]\n\t"
                     "add.w %[index],%[index]\n\t"
                     "lsr.l #8,%[crc]\n\t"
                     "move.l 0(%[table],%[index].w),%[entry]\n\t"
                     "eor.l %[entry],%[crc]\n\t"
                     "dbra %[left],1b"
                     : [crc] "+d"(crc), [data] "+a"(data), [left] "+d"(left), [index] "=&d"(index),
                       [entry] "=&d"(entry)
                     : [table] "a"(table)
                     : "cc", "memory");
    }
    return crc;
}
