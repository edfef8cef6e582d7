#include "amiga/runs.h"

namespace {

constexpr uint8_t RUN_FLAG = 0x80;
constexpr uint32_t RUN_MIN = 3;
constexpr uint32_t RUN_MAX = 0x7F + RUN_MIN;
constexpr uint32_t LITERAL_MAX = 0x80;

// Appends count bytes as literal runs; false once the coding reaches limit.
bool put_literals(uint8_t* out, uint32_t& length, const uint8_t* data, uint32_t count, uint32_t limit)
{
    while (count != 0) {
        uint32_t piece = count < LITERAL_MAX ? count : LITERAL_MAX;
        if (length + 1 + piece >= limit) {
            return false;
        }
        out[length++] = static_cast<uint8_t>(piece - 1);
        for (uint32_t i = 0; i < piece; ++i) {
            out[length++] = data[i];
        }
        data += piece;
        count -= piece;
    }
    return true;
}

} // namespace

uint32_t runs_encode(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t limit)
{
    uint32_t length = 0;
    uint32_t literalStart = 0;
    uint32_t i = 0;
    while (i < size) {
        const uint8_t value = data[i];
        uint32_t run = 1;
        while (i + run < size && run < RUN_MAX && data[i + run] == value) {
            ++run;
        }
        if (run < RUN_MIN) {
            i += run;
            continue;
        }
        if (!put_literals(out, length, data + literalStart, i - literalStart, limit) || length + 2 >= limit) {
            return 0;
        }
        out[length++] = static_cast<uint8_t>(RUN_FLAG + run - RUN_MIN);
        out[length++] = value;
        i += run;
        literalStart = i;
    }
    if (!put_literals(out, length, data + literalStart, size - literalStart, limit)) {
        return 0;
    }
    return length;
}

bool runs_decode(const uint8_t* payload, uint32_t length, uint8_t* out, uint32_t size)
{
    uint32_t i = 0;
    uint32_t done = 0;
    while (i < length) {
        const uint8_t control = payload[i++];
        if (control < RUN_FLAG) {
            const uint32_t count = control + 1u;
            if (count > length - i || count > size - done) {
                return false;
            }
            for (uint32_t k = 0; k < count; ++k) {
                out[done++] = payload[i++];
            }
        } else {
            const uint32_t count = control - RUN_FLAG + RUN_MIN;
            if (i == length || count > size - done) {
                return false;
            }
            const uint8_t value = payload[i++];
            for (uint32_t k = 0; k < count; ++k) {
                out[done++] = value;
            }
        }
    }
    return done == size;
}
