// Keys from their bytes: line ends, the Backspace key, breaks, a real pipe.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "platform/host/console/keys.h"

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

// UTF-8 as a terminal or a script sends it: each character the code of
// the PC's character set that shows it, or refused as KEY_UNTYPABLE.
TEST(Keys, Utf8CharactersAreThePcsCodesOrRefused)
{
    constexpr int U = KEY_UNTYPABLE;
    struct Case {
        std::vector<std::string> chunks;
        std::vector<int> codes;
        std::string untypable;
    };
    const Case cases[] = {
        {{"gr\xc3\xb6\xc3\x9f" "e"}, {'g', 'r', 0x94, 0xe1, 'e'}, ""},    // größe
        {{"\xc3", "\xbc"}, {0x81}, ""},                               // ü split between reads
        {{"\xe2\x8c\x82\xc2\xa0"}, {127, 255}, ""},                   // ⌂ and the no-break space
        {{"\xe2\x96\x91"}, {0xb0}, ""},                                // a shade block
        {{"a\xc5\x82" "b"}, {'a', U, 'b'}, "'\xc5\x82' (U+0142)"},      // ł: not in CP437
        {{"\xe2\x82\xac\xf0\x9f\x98\x80"}, {U, U}, "'\xe2\x82\xac' (U+20AC), '\xf0\x9f\x98\x80' (U+1F600)"},
        {{"\xe9t\xe9"}, {U, 't', U}, "byte 0xE9, byte 0xE9"},           // Latin-1, no UTF-8
        {{"\xc3" "x"}, {U, 'x'}, "byte 0xC3"},                          // cut short
        {{"\xc0\xaf"}, {U, U}, "byte 0xC0, byte 0xAF"},                 // an overlong '/'
        {{"\xe2\x98\xba"}, {U}, "'\xe2\x98\xba' (U+263A)"},           // a glyph of a control code
    };
    for (const Case& c : cases) {
        KeyQueue keys;
        keys.decode_utf8(true);
        for (const std::string& chunk : c.chunks) {
            keys.add(chunk);
        }
        keys.settle();
        EXPECT_EQ(drain(keys), c.codes) << testing::PrintToString(c.chunks);
        EXPECT_EQ(keys.take_untypable(), c.untypable) << testing::PrintToString(c.chunks);
        EXPECT_EQ(keys.take_untypable(), "");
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

// A terminal's keys: each sequence one DOS key, 0 and its scan code.
TEST(Keys, TerminalSequencesAsDosCodes)
{
    struct Case {
        std::vector<std::string> chunks;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {{"\x1b[A\x1b[B\x1b[D\x1b[C"}, {0, 72, 0, 80, 0, 75, 0, 77}},
        {{"\x1bOA\x1bOH\x1bOF"}, {0, 72, 0, 71, 0, 79}}, // application cursor keys
        {{"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~"}, {0, 71, 0, 79, 0, 71, 0, 79, 0, 71, 0, 79}},
        {{"\x1b[5~\x1b[6~\x1b[2~\x1b[3~"}, {0, 73, 0, 81, 0, 82, 0, 83}},
        {{"\x1bOP\x1bOQ\x1bOR\x1bOS"}, {0, 59, 0, 60, 0, 61, 0, 62}},
        {{"\x1b[11~\x1b[14~\x1b[15~\x1b[17~\x1b[21~"}, {0, 59, 0, 62, 0, 63, 0, 64, 0, 68}},
        {{"\x1b[23~\x1b[24~"}, {0, 133, 0, 134}},
        {{"\x1b[[A\x1b[[E"}, {0, 59, 0, 63}}, // the Linux console's F1, F5
        // Shift, Alt and Ctrl as DOS has them, else the plain key.
        {{"\x1b[1;2A\x1b[1;3A\x1b[1;5A\x1b[1;5D\x1b[1;5C"}, {0, 72, 0, 152, 0, 141, 0, 115, 0, 116}},
        {{"\x1b[1;2P\x1b[1;5R\x1bO3S\x1b[15;5~\x1b[24;2~"}, {0, 84, 0, 96, 0, 107, 0, 98, 0, 136}},
        {{"\x1b[3;5~\x1b[1;7H"}, {0, 147, 0, 151}}, // Ctrl+Alt: Alt wins
        {{"\x1b[Z"}, {0, 15}},
        // A sequence split between reads.
        {{"\x1b", "[", "1;5", "D"}, {0, 115}},
        // Sequences of no DOS key are dropped whole; a cursor position is no F3.
        {{"a\x1b[99~\x1b[I\x1b[12;1R\x1b[1;1R\x1b[5Ab"}, {'a', 'b'}},
        // Typed as they stand: an Escape that begins no sequence, a sequence
        // broken off by a control code, an Escape before another.
        {{"\x1bx"}, {27, 'x'}},
        {{"\x1b[\r"}, {27, '[', 13}},
        {{"\x1b\x1b[A"}, {27, 0, 72}},
        {{"q\x7f\r"}, {'q', 8, 13}},
    };
    for (const Case& c : cases) {
        KeyQueue keys;
        keys.set_erase_key(127);
        keys.parse_sequences(true);
        for (const std::string& chunk : c.chunks) {
            keys.add(chunk);
        }
        EXPECT_FALSE(keys.unsettled()) << testing::PrintToString(c.chunks);
        EXPECT_EQ(drain(keys), c.codes) << testing::PrintToString(c.chunks);
    }
}

TEST(Keys, EscapeAloneOnceNothingFollows)
{
    struct Case {
        std::string bytes;
        std::vector<int> codes; // after settling
        bool isBreak;
    };
    const Case cases[] = {
        {"\x1b", {27}, true},
        {"\x1b[", {27, '['}, true}, // Escape, then '[' typed in time
        {"\x1bO", {27, 'O'}, true},
        {"\x1b[1;", {27, '[', '1', ';'}, true},
        {"\x1b[A", {0, 72}, false},
        {"\x03", {3}, true},
    };
    for (const Case& c : cases) {
        KeyQueue keys;
        keys.parse_sequences(true);
        keys.add(c.bytes);
        if (c.bytes.size() > 1 && c.codes[0] == 27) {
            // Not yet a key: neither read nor taken as a break.
            EXPECT_TRUE(keys.unsettled()) << testing::PrintToString(c.bytes);
            EXPECT_TRUE(keys.empty());
            EXPECT_FALSE(keys.take_break());
        }
        keys.settle();
        EXPECT_FALSE(keys.unsettled());
        KeyQueue copy = keys;
        EXPECT_EQ(drain(copy), c.codes) << testing::PrintToString(c.bytes);
        EXPECT_EQ(keys.take_break(), c.isBreak) << testing::PrintToString(c.bytes);
    }
}

TEST(Keys, ReadFromAPipeUntilItsEnd)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string chunk;
    EXPECT_EQ(keys_read(ends[0], chunk, 0), KeysRead::NONE);
    ASSERT_EQ(write(ends[1], "dir\r\n", 5), 5);
    EXPECT_EQ(keys_read(ends[0], chunk, KEYS_WAIT_FOREVER), KeysRead::SOME);
    EXPECT_EQ(chunk, "dir\r\n");
    close(ends[1]);
    EXPECT_EQ(keys_read(ends[0], chunk, KEYS_WAIT_FOREVER), KeysRead::ENDED);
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
    EXPECT_EQ(keys_read(input[0], chunk, KEYS_WAIT_FOREVER, wake[0]), KeysRead::NONE);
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
