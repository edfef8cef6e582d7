#include "amiga/crc32.h"

namespace {

constexpr uint32_t POLYNOMIAL = 0xEDB88320u;   // 0x04C11DB7 taken bit-reversed
constexpr uint32_t TABLE_SIZE = 256;
constexpr uint32_t BITS_PER_BYTE = 8;
constexpr uint32_t BYTE_MASK = 0xFF;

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

uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint32_t count)
{
    const uint8_t* end = data + count;
    while (data != end) {
        crc = table[(crc ^ *data++) & BYTE_MASK] ^ (crc >> BITS_PER_BYTE);
    }
    return crc;
}
