// PORTOUT.COM PORT VALUE: writes the byte VALUE to the I/O port PORT, both
// in hexadecimal, e.g. "PORTOUT 3FA C7" leaves COM1's FIFOs on (receive
// interrupt at 14 bytes or after a pause), as a program run before TOVREL
// may. Exit status 1 for arguments it cannot read.
#include "platform/pc.h"
#include "shell/startup.h"

namespace {

constexpr uint32_t HEX_BASE = 16;
constexpr uint32_t PORT_MAX = 0xFFFF;
constexpr uint32_t BYTE_MAX = 0xFF;
constexpr uint8_t DIGIT_TEN = 10;

// The hexadecimal number in text, at most limit; false for anything else.
bool parse_hex(const char* text, uint32_t limit, uint32_t& value)
{
    value = 0;
    if (*text == 0) {
        return false;
    }
    for (; *text != 0; ++text) {
        const char c = *text;
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + DIGIT_TEN);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + DIGIT_TEN);
        } else {
            return false;
        }
        value = value * HEX_BASE + digit;
        if (value > limit) {
            return false;
        }
    }
    return true;
}

} // namespace

int16_t program_main(int16_t count, const char* const* args)
{
    uint32_t port;
    uint32_t value;
    if (count != 2 || !parse_hex(args[0], PORT_MAX, port) || !parse_hex(args[1], BYTE_MAX, value)) {
        return 1;
    }
    port_out(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
    return 0;
}
