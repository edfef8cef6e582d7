/*
 * Packs repeated bytes and unpacks them again, in one pass each way and with no state kept between
 * calls. The encoder scans for runs while a second pointer marks where the bytes not yet coded
 * begin; a run first flushes those as literals, then adds its own two bytes. The decoder checks
 * the room in both buffers before each piece.
 */
#include "amiga/runs.h"

// Written for a 68000: pointers and 16-bit counts, no index arithmetic in
// the loops (a frame is at most 1024 bytes).
namespace {

constexpr uint8_t RUN_FLAG = 0x80;
constexpr uint16_t RUN_MIN = 3;
// 130: lengths are stored less RUN_MIN, so the longest run gets control byte 0xFF.
constexpr uint16_t RUN_MAX = 0x7F + RUN_MIN;
constexpr uint16_t LITERAL_MAX = 0x80;
constexpr uint16_t LITERAL_SHIFT = 7;   // count / LITERAL_MAX

void copy(uint8_t* to, const uint8_t* from, uint16_t count)
{
    while (count-- != 0) {
        *to++ = *from++;
    }
}

// Appends the bytes from `from` to `to` as literal runs; null once the
// coding would reach `limit`.
uint8_t* put_literals(uint8_t* out, const uint8_t* from, const uint8_t* to, const uint8_t* limit)
{
    uint16_t count = static_cast<uint16_t>(to - from);
    if (count == 0) {
        return out;
    }
    // One control byte per piece begun: 200 bytes need (200 + 127) >> 7 = 2, for pieces of 128 and
    // 72.
    uint16_t controls = static_cast<uint16_t>((count + LITERAL_MAX - 1) >> LITERAL_SHIFT);
    // Equality fails too, which keeps the coded length below the limit.
    if (count + controls >= limit - out) {
        return nullptr;
    }
    while (count != 0) {
        uint16_t piece = count < LITERAL_MAX ? count : LITERAL_MAX;
        *out++ = static_cast<uint8_t>(piece - 1);
        copy(out, from, piece);
        out += piece;
        from += piece;
        count = static_cast<uint16_t>(count - piece);
    }
    return out;
}

} // namespace

uint32_t runs_encode(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t limit)
{
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    const uint8_t* literal = data;
    uint8_t* o = out;
    const uint8_t* const outLimit = out + limit;
    while (end - p >= RUN_MIN) {
        // A run of three starts at p only if p[1] == p[2]; so does one at p + 1.
        const uint8_t second = p[1];
        // p[2] may still open a run, so the step is two, not three.
        if (second != p[2]) {
            p += 2;
            continue;
        }
        if (p[0] != second) {
            ++p;
            continue;
        }
        // What exceeds RUN_MAX is scanned afresh: 300 equal bytes become runs of 130, 130 and 40,
        // with no literals between.
        const uint8_t* runEnd = end - p > RUN_MAX ? p + RUN_MAX : end;
        const uint8_t* q = p + RUN_MIN;
        while (q != runEnd && *q == second) {
            ++q;
        }
        o = put_literals(o, literal, p, outLimit);
        if (o == nullptr || outLimit - o <= 2) {
            return 0;
        }
        *o++ = static_cast<uint8_t>(RUN_FLAG + (q - p) - RUN_MIN);
        *o++ = second;
        p = q;
        literal = q;
    }
    o = put_literals(o, literal, end, outLimit);
    return o == nullptr ? 0 : static_cast<uint32_t>(o - out);
}

bool runs_decode(const uint8_t* payload, uint32_t length, uint8_t* out, uint32_t size)
{
    const uint8_t* p = payload;
    const uint8_t* const end = payload + length;
    uint8_t* o = out;
    uint8_t* const outEnd = out + size;
    while (p != end) {
        const uint8_t control = *p++;
        if (control < RUN_FLAG) {
            const uint16_t count = static_cast<uint16_t>(control + 1);
            // On failure the pieces decoded before this one stay in out.
            if (count > end - p || count > outEnd - o) {
                return false;
            }
            copy(o, p, count);
            o += count;
            p += count;
        } else {
            uint16_t count = static_cast<uint16_t>(control - RUN_FLAG + RUN_MIN);
            if (p == end || count > outEnd - o) {
                return false;
            }
            const uint8_t value = *p++;
            while (count-- != 0) {
                *o++ = value;
            }
        }
    }
    // A payload that ends early passes every check above and is caught only here.
    return o == outEnd;
}
