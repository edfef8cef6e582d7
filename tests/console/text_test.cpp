// The shared formatter and text helpers, as the console uses them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/console.h"
#include "platform/host/console/console_test.h"
#include "platform/text.h"

namespace {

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
    EXPECT_EQ(into_small("%s", "abcdefgh"), 5);
    EXPECT_STREQ(small, "abcde");
}

TEST(Format, ConsoleFormatWritesAtTheCursor)
{
    console_test_start(25);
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

TEST(Text, LowercaseOnlyLetters)
{
    char text[] = "HeLp Z@[`{ \xc9\x80";
    text_lowercase(text);
    EXPECT_STREQ(text, "help z@[`{ \xc9\x80");
}

} // namespace
