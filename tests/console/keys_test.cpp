// Keys from their bytes: line ends, the Backspace key, breaks, a real pipe.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "platform/host/keys.h"

namespace {

std::vector<int> drain(KeyQueue& keys)
{
    std::vector<int> codes;
    while (!keys.empty()) {
        codes.push_back(keys.take());
    }
    return codes;
}

TEST(Keys, PipedLineEndsAreOneEnter)
{
    struct Case {
        std::vector<std::string> chunks;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {{"a\r\nb"}, {'a', 13, 'b'}},
        {{"a\nb"}, {'a', 13, 'b'}},
        {{"a\rb"}, {'a', 13, 'b'}},
        {{"\r\r\n\n"}, {13, 13, 13}},
        {{"a\r", "\nb"}, {'a', 13, 'b'}}, // CR LF split between two reads
        {{"\b\x7f\t"}, {8, 127, 9}},
    };
    for (const Case& c : cases) {
        KeyQueue keys;
        keys.translate_line_ends(true);
        for (const std::string& chunk : c.chunks) {
            keys.add(chunk);
        }
        EXPECT_EQ(drain(keys), c.codes) << testing::PrintToString(c.chunks);
    }
}

TEST(Keys, TerminalBytesAsTheyCome)
{
    KeyQueue keys;
    keys.set_erase_key(127);
    keys.add("\r\n\x7f\b\x1b[A");
    EXPECT_EQ(drain(keys), (std::vector<int>{13, 10, 8, 8, 27, '[', 'A'}));
}

TEST(Keys, Breaks)
{
    struct Case {
        std::vector<std::string> chunks;
        bool isBreak;
        std::string left;
    };
    const Case cases[] = {
        {{"ab\x1b"}, true, "ab"},
        {{"a\x03z"}, true, "az"},
        {{"\x1b[A"}, false, "\x1b[A"},
        {{"\x1bOP"}, false, "\x1bOP"},
        {{"\x1b", "[A"}, true, "[A"}, // Escape pressed alone, then other keys
        {{"\x1bx"}, true, "x"},
        {{"xyz"}, false, "xyz"},
        {{"\x03\x1b"}, true, "\x1b"}, // one break per call
    };
    for (const Case& c : cases) {
        KeyQueue keys;
        for (const std::string& chunk : c.chunks) {
            keys.add(chunk);
        }
        EXPECT_EQ(keys.take_break(), c.isBreak) << testing::PrintToString(c.chunks);
        std::string left;
        for (int code : drain(keys)) {
            left += static_cast<char>(code);
        }
        EXPECT_EQ(left, c.left) << testing::PrintToString(c.chunks);
    }
}

TEST(Keys, ReadFromAPipeUntilItsEnd)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string chunk;
    EXPECT_EQ(keys_read(ends[0], chunk, false), KeysRead::KEYS_NONE);
    ASSERT_EQ(write(ends[1], "dir\r\n", 5), 5);
    EXPECT_EQ(keys_read(ends[0], chunk, true), KeysRead::KEYS_SOME);
    EXPECT_EQ(chunk, "dir\r\n");
    close(ends[1]);
    EXPECT_EQ(keys_read(ends[0], chunk, true), KeysRead::KEYS_ENDED);
    close(ends[0]);
}

TEST(Keys, WakeEndsTheWait)
{
    int input[2];
    int wake[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(wake), 0);
    ASSERT_EQ(write(wake[1], "x", 1), 1);
    std::string chunk;
    EXPECT_EQ(keys_read(input[0], chunk, true, wake[0]), KeysRead::KEYS_NONE);
    for (int fd : {input[0], input[1], wake[0], wake[1]}) {
        close(fd);
    }
}

TEST(Keys, PositionReplyCutOut)
{
    struct Case {
        std::string bytes;
        bool found;
        int16_t column, row;
        std::string left;
    };
    const Case cases[] = {
        {"\x1b[12;1R", true, 1, 12, ""},
        {"ab\x1b[25;80Rcd", true, 80, 25, "abcd"},
        {"\x1b[A\x1b[3;4R", true, 4, 3, "\x1b[A"},
        {"\x1b[12R", false, 0, 0, "\x1b[12R"},
        {"\x1b[;5R", false, 0, 0, "\x1b[;5R"},
        {"\x1b[12;", false, 0, 0, "\x1b[12;"},
    };
    for (const Case& c : cases) {
        std::string bytes = c.bytes;
        int16_t column = 0;
        int16_t row = 0;
        EXPECT_EQ(keys_cut_position_reply(bytes, column, row), c.found) << testing::PrintToString(c.bytes);
        EXPECT_EQ(bytes, c.left);
        if (c.found) {
            EXPECT_EQ(column, c.column);
            EXPECT_EQ(row, c.row);
        }
    }
}

} // namespace
