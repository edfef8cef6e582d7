// The shared formatter and text helpers, as the console uses them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/console.h"
#include "platform/host/console/console_test.h"
#include "platform/text.h"

namespace {

// Gives at most FORMAT_BUFFER_SIZE - 1 characters, as text_format cuts to the buffer; the test of
// long texts counts on that.
std::string formatted(const char* format, ...)
{
    char buffer[FORMAT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    text_format(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

TEST(Format, Conversions)
{
    struct Case {
        std::string got;
        const char* want;
    };
    // %d takes its argument as 16 bits, so 32768 shows as -32768 and 65537 as 1; %ld takes 32
    // bits. A width pads on the left and never cuts: the 10 characters of "readme.txt" get 4
    // spaces, while a name longer than 14 stays whole.
    const Case cases[] = {
        {formatted("%s.adf", "disk"), "disk.adf"},
        {formatted("%d", 159), "159"},
        {formatted("%d", -32768), "-32768"},
        {formatted("%d", 32768), "-32768"},
        {formatted("%d", 65537), "1"},
        {formatted("%d", 0), "0"},
        {formatted("[%14s]", "readme.txt"), "[    readme.txt]"},
        {formatted("[%14s]", "averyveryverylongname"), "[averyveryverylongname]"},
        {formatted("%ld", static_cast<int32_t>(184549375)), "184549375"},
        {formatted("%ld", static_cast<int32_t>(-2147483647 - 1)), "-2147483648"},
        {formatted("100%% %s %d", "of", 5), "100% of 5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Format, CutToTheBuffer)
{
    char small[6];
    auto into_small = [&](const char* format, ...) {
        va_list args;
        va_start(args, format);
        uint16_t length = text_format(small, sizeof small, format, args);
        va_end(args);
        return length;
    };
    // The result is the count of characters kept, not of those wanted: 5 of 8, with the sixth byte
    // for the terminating zero.
    EXPECT_EQ(into_small("%s", "abcdefgh"), 5);
    EXPECT_STREQ(small, "abcde");
}

TEST(Format, ConsoleFormatWritesAtTheCursor)
{
    console_test_start(25);
    // The line feed keeps the column, so the formatted text starts at column 2 and the row begins
    // with a blank cell.
    console_write("x\n");
    console_format("%d %s\r\n", -1, "dir");
    EXPECT_EQ(console_test_row(2), " -1 dir");
    EXPECT_EQ(console_row(), 3);
}

TEST(Text, Decimal)
{
    struct Case {
        const char* text;
        int32_t value;
    };
    // White space and one sign may come first, then digits count up to the first other character.
    // Without digits the value is 0. 4294967297 is 2^32 + 1 and so wraps to 1.
    const Case cases[] = {
        {"", 0}, {"abc", 0}, {"-", 0}, {"+", 0}, {" 12a", 12}, {"-1", -1}, {"\t\n\v\f\r 7", 7},
        {"+9", 9}, {"2x", 2}, {"x2", 0}, {"- 1", 0}, {"2147483647", 2147483647},
        {"4294967297", 1}, // 32-bit arithmetic wraps
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_decimal(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(static_cast<int16_t>(text_decimal("65537")), 1);
    EXPECT_EQ(static_cast<int16_t>(text_decimal("-32768")), -32768);
}

// A whole number and nothing else; no count of digits wraps into range.
TEST(Text, Number)
{
    struct Case {
        const char* text;
        int32_t low;
        int32_t high;
        bool taken;
        int32_t value;
    };
    // Unlike text_decimal, this refuses a plus sign, spaces and trailing characters. 65536 would
    // be 0 in 16 bits and 4294967296 would be 0 in 32, both within 0..159, so they must be refused
    // before anything wraps.
    const Case cases[] = {
        {"0", 0, 159, true, 0}, {"159", 0, 159, true, 159}, {"007", 0, 159, true, 7}, {"-1", -32768, 32767, true, -1},
        {"-32768", -32768, 32767, true, -32768}, {"32767", -32768, 32767, true, 32767},
        {"160", 0, 159, false, 0}, {"-1", 0, 159, false, 0}, {"32768", -32768, 32767, false, 0},
        {"-32769", -32768, 32767, false, 0}, {"65536", 0, 159, false, 0}, {"65537", -32768, 32767, false, 0},
        {"4294967296", 0, 159, false, 0}, {"99999999999999999999", -32768, 32767, false, 0},
        {"", 0, 159, false, 0}, {"-", 0, 159, false, 0}, {"a", 0, 159, false, 0}, {"5x", 0, 159, false, 0},
        {"x5", 0, 159, false, 0}, {"+5", 0, 159, false, 0}, {" 5", 0, 159, false, 0}, {"5 ", 0, 159, false, 0},
        {"--5", -32768, 32767, false, 0}, {"1.5", 0, 159, false, 0},
        {"2147483647", -2147483647 - 1, 2147483647, true, 2147483647},
        {"-2147483648", -2147483647 - 1, 2147483647, true, -2147483647 - 1},
        {"2147483648", -2147483647 - 1, 2147483647, false, 0},
    };
    for (const Case& c : cases) {
        // A mark that shows whether a refused text leaves the caller's value untouched.
        int32_t value = 12345;
        EXPECT_EQ(text_number(c.text, c.low, c.high, value), c.taken) << '"' << c.text << '"';
        EXPECT_EQ(value, c.taken ? c.value : 12345) << '"' << c.text << '"';
    }
    // More digits than a 16-bit count can hold; it would wrap to 4464.
    std::string digits(70000, '1');
    int32_t value = 0;
    EXPECT_FALSE(text_number(digits.c_str(), -32768, 32767, value));
}

// Texts longer than any 16-bit count: counted, formatted and shown without
// wrapping round.
TEST(Text, LongerThan16Bits)
{
    // In 16 bits, 65536 would count as 0 and 65537 as 1; the length must stop at TEXT_LENGTH_MAX
    // instead.
    for (size_t length : {65535u, 65536u, 65537u, 200000u}) {
        std::string text(length, 'a');
        EXPECT_EQ(text_length(text.c_str()), TEXT_LENGTH_MAX) << length;
        // The opening bracket and the letters fill all but the byte for the terminating zero, so
        // the closing bracket is cut off.
        EXPECT_EQ(formatted("<%s>", text.c_str()), "<" + std::string(FORMAT_BUFFER_SIZE - 2, 'a')) << length;
        char shown[12];
        text_shown(shown, sizeof shown, text.c_str());
        EXPECT_STREQ(shown, "aaaaaaaa...") << length;
    }
    EXPECT_EQ(text_length(""), 0);
    EXPECT_EQ(text_length("abc"), 3);
}

TEST(Text, ShownInOneLine)
{
    struct Case {
        const char* text;
        const char* shown;
    };
    // Twelve bytes hold 11 characters: a text of 11 is shown whole, one of 12 as its first 8 and
    // three dots. Control codes become question marks, while bytes above 127 stay.
    const Case cases[] = {
        {"", ""}, {"30s", "30s"}, {"12345678901", "12345678901"}, {"123456789012", "12345678..."},
        {"1\n2\r3\t4\x1b", "1?2?3?4?"}, {"\xc9t\xe9", "\xc9t\xe9"},
    };
    for (const Case& c : cases) {
        char shown[12];
        text_shown(shown, sizeof shown, c.text);
        EXPECT_STREQ(shown, c.shown) << '"' << c.text << '"';
    }
}

TEST(Text, LowercaseOnlyLetters)
{
    // In ASCII, @ and [ stand just outside A to Z, and ` and { just outside a to z, so a range
    // that is off by one would change them.
    char text[] = "HeLp Z@[`{ \xc9\x80";
    text_lowercase(text);
    EXPECT_STREQ(text, "help z@[`{ \xc9\x80");
}

} // namespace
