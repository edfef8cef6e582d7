/*
 * String routines on zero-terminated text that need no C library and share no state. Those that
 * write to a separate target take its size with the ending zero included, and leave it untouched
 * when that size is 0. Numbers are read in two ways: text_decimal takes what digits it finds and
 * wraps, while text_number accepts only a whole text within a range.
 */
#include "platform/text.h"

namespace {

inline constexpr uint16_t SHOWN_CUT_MARK_LENGTH = 3;  // "..."

} // namespace

void text_lowercase(char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text >= 'A' && *text <= 'Z') {
            *text = static_cast<char>(*text - 'A' + 'a');
        }
    }
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t text_decimal(const char* text)
{
    while (is_blank(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Unsigned arithmetic wraps like the 32-bit conversion it stands for.
    uint32_t value = 0;
    // Stops at the first character that is not a digit: "12abc" gives 12 and "abc" gives 0.
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int32_t>(value);
}

uint16_t text_length(const char* text)
{
    // A longer text (a setting, an argument) counts as TEXT_LENGTH_MAX: the
    // count must not wrap, and no buffer of the program is that long.
    uint16_t length = 0;
    while (length < TEXT_LENGTH_MAX && text[length] != '\0') {
        ++length;
    }
    return length;
}

// Accepts an optional minus and digits only, with no blanks or plus sign. On failure value keeps
// what it held.
bool text_number(const char* text, int32_t low, int32_t high, int32_t& value)
{
    bool negative = *text == '-';
    if (negative) {
        ++text;
    }
    if (*text == '\0') {
        return false;
    }
    // The largest magnitude the sign allows; the count stops growing past
    // it, so that no number of digits wraps it.
    uint32_t bound = 0;
    // A minus with a low of 0 leaves the bound at 0, so "-5" is too large while "-0" is still read
    // as 0.
    if (negative && low < 0) {
        bound = 0u - static_cast<uint32_t>(low);
    } else if (!negative && high > 0) {
        bound = static_cast<uint32_t>(high);
    }
    uint32_t magnitude = 0;
    bool tooLarge = false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        uint32_t digit = static_cast<uint32_t>(*text - '0');
        // The division is tested first so that the multiplication cannot overflow. With a high of
        // 159, "160" fails at its last digit because 16 is above 15.
        if (tooLarge || magnitude > bound / 10u || magnitude * 10u + digit > bound) {
            tooLarge = true;
        } else {
            magnitude = magnitude * 10u + digit;
        }
    }
    int32_t number = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
    if (tooLarge || number < low || number > high) {
        return false;
    }
    value = number;
    return true;
}

void text_shown(char* target, uint16_t size, const char* text)
{
    if (size <= SHOWN_CUT_MARK_LENGTH) {
        if (size > 0) {
            target[0] = '\0';
        }
        return;
    }
    uint16_t length = 0;
    while (text[length] != '\0' && length + 1 < size) {
        char c = text[length];
        // The cast keeps bytes from 128 up from counting as negative and turning into '?'.
        target[length] = static_cast<unsigned char>(c) < ' ' ? '?' : c;
        ++length;
    }
    if (text[length] != '\0') {
        // The mark replaces the last characters copied: with size 8, "abcdefghij" becomes
        // "abcd...".
        length = static_cast<uint16_t>(size - 1 - SHOWN_CUT_MARK_LENGTH);
        for (uint16_t i = 0; i < SHOWN_CUT_MARK_LENGTH; ++i) {
            target[length++] = '.';
        }
    }
    target[length] = '\0';
}

uint16_t text_copy(char* target, const char* source, uint16_t size)
{
    if (size == 0) {
        return 0;
    }
    uint16_t length = 0;
    while (source[length] != '\0' && length + 1 < size) {
        target[length] = source[length];
        ++length;
    }
    target[length] = '\0';
    return length;
}

bool text_equal(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // Tells a prefix from an equal text: "ab" and "abc" stop with a zero against 'c'.
    return *a == *b;
}
