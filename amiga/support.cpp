// What GCC calls on its own in freestanding code for a 68000: block copies
// and fills, and 32-bit multiplication and division (the 68000 multiplies
// and divides only 16-bit operands). No library provides them here.
#include "amiga/os.h"

extern "C" {

void* memcpy(void* destination, const void* source, size_t count)
{
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    while (count-- != 0) {
        *to++ = *from++;
    }
    return destination;
}

void* memset(void* destination, int value, size_t count)
{
    auto* to = static_cast<uint8_t*>(destination);
    while (count-- != 0) {
        *to++ = static_cast<uint8_t>(value);
    }
    return destination;
}

// One MULU.W: GCC would make a 32-bit product of the operands a call to
// __mulsi3, here itself.
static uint32_t multiply_words(uint16_t a, uint16_t b)
{
    uint32_t product = a;
    asm("mulu.w %1,%0" : "+d"(product) : "d"(b));
    return product;
}

// a * b mod 2^32 from three 16 x 16 products.
uint32_t __mulsi3(uint32_t a, uint32_t b)
{
    uint16_t aLow = static_cast<uint16_t>(a), aHigh = static_cast<uint16_t>(a >> 16);
    uint16_t bLow = static_cast<uint16_t>(b), bHigh = static_cast<uint16_t>(b >> 16);
    uint32_t cross = multiply_words(aHigh, bLow) + multiply_words(aLow, bHigh);
    return multiply_words(aLow, bLow) + (cross << 16);
}

// Shift-and-subtract division; the remainder is left in *remainder.
static uint32_t divide(uint32_t dividend, uint32_t divisor, uint32_t* remainder)
{
    uint32_t quotient = 0, rest = 0;
    for (int bit = 31; bit >= 0; --bit) {
        rest = (rest << 1) | ((dividend >> bit) & 1);
        if (rest >= divisor) {
            rest -= divisor;
            quotient |= 1u << bit;
        }
    }
    *remainder = rest;
    return quotient;
}

uint32_t __udivsi3(uint32_t a, uint32_t b)
{
    uint32_t rest;
    return divide(a, b, &rest);
}

uint32_t __umodsi3(uint32_t a, uint32_t b)
{
    uint32_t rest;
    divide(a, b, &rest);
    return rest;
}

int32_t __divsi3(int32_t a, int32_t b)
{
    uint32_t rest;
    uint32_t q = divide(a < 0 ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a),
                        b < 0 ? 0u - static_cast<uint32_t>(b) : static_cast<uint32_t>(b), &rest);
    return (a < 0) != (b < 0) ? -static_cast<int32_t>(q) : static_cast<int32_t>(q);
}

int32_t __modsi3(int32_t a, int32_t b)
{
    uint32_t rest;
    divide(a < 0 ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a),
           b < 0 ? 0u - static_cast<uint32_t>(b) : static_cast<uint32_t>(b), &rest);
    return a < 0 ? -static_cast<int32_t>(rest) : static_cast<int32_t>(rest);
}

}
