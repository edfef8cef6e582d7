/*
 * Builds text from a printf-like format into a buffer of fixed size and cuts what does not fit.
 * text_format walks the format and passes every character through put, which checks the room, then
 * ends the text with a zero byte. text_print and console_format wrap it for variable arguments,
 * the latter writing the result to the console from a buffer on the stack.
 */
#include "platform/console.h"
#include "platform/text.h"

namespace {

struct Output {
    char* target;
    uint16_t size;
    uint16_t length;
};

bool full(const Output& out)
{
    // Keeps one byte for the ending zero: with size 4, characters go in at lengths 0, 1 and 2, and
    // length 3 is full.
    return out.length + 1 >= out.size;
}

void put(Output& out, char c)
{
    if (!full(out)) {
        out.target[out.length++] = c;
    }
}

void put_field(Output& out, const char* text, uint16_t textLength, uint16_t width)
{
    for (uint16_t pad = textLength; pad < width; ++pad) {
        put(out, ' ');
    }
    for (uint16_t i = 0; i < textLength; ++i) {
        put(out, text[i]);
    }
}

// A string is read only as far as its width and the room left need, so
// that a text of any length takes as long as one that fits.
void put_text(Output& out, const char* text, uint16_t width)
{
    uint16_t measured = 0;
    // Width is a minimum, not a limit: "ab" with width 5 gets three blanks, and a longer text is
    // not shortened to it.
    while (measured < width && text[measured] != '\0') {
        ++measured;
    }
    for (uint16_t pad = measured; pad < width; ++pad) {
        put(out, ' ');
    }
    for (; *text != '\0' && !full(out); ++text) {
        put(out, *text);
    }
}

// Decimal digits of value into digits (12 bytes), returns their count.
uint16_t decimal_digits(int32_t value, char* digits)
{
    char reversed[12];
    uint16_t count = 0;
    // Negated as unsigned because -2147483648 has no positive int32_t. Its ten digits and sign
    // still fit the 12 bytes.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // Runs at least once, so that 0 gives "0".
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    uint16_t length = 0;
    if (value < 0) {
        digits[length++] = '-';
    }
    while (count > 0) {
        digits[length++] = reversed[--count];
    }
    return length;
}

} // namespace

uint16_t text_format(char* target, uint16_t size, const char* format, va_list args)
{
    Output out{target, size, 0};
    if (size == 0) {
        return 0;
    }
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            put(out, *p);
            continue;
        }
        ++p;
        uint16_t width = 0;
        while (*p >= '0' && *p <= '9') {
            width = static_cast<uint16_t>(width * 10 + (*p - '0'));
            ++p;
        }
        bool wide = false;
        if (*p == 'l') {
            wide = true;
            ++p;
        }
        char digits[12];
        switch (*p) {
        case 's': {
            const char* text = va_arg(args, const char*);
            put_text(out, text, width);
            break;
        }
        case 'd': {
            // %d keeps the low 16 bits: 40000 prints as -25536.
            int32_t value = wide ? va_arg(args, int32_t) : static_cast<int16_t>(va_arg(args, int));
            put_field(out, digits, decimal_digits(value, digits), width);
            break;
        }
        case '%':
            put(out, '%');
            break;
        case '\0':
            // Stepping back lets the loop's own ++p land on the ending zero instead of past it.
            --p; // a lone '%' at the end
            break;
        default:
            // An unknown conversion is shown without its width and consumes no argument.
            put(out, '%');
            put(out, *p);
            break;
        }
    }
    target[out.length] = '\0';
    return out.length;
}

uint16_t text_print(char* target, uint16_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    uint16_t length = text_format(target, size, format, args);
    va_end(args);
    return length;
}

void console_format(const char* format, ...)
{
    char buffer[FORMAT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    text_format(buffer, FORMAT_BUFFER_SIZE, format, args);
    va_end(args);
    console_write(buffer);
}
