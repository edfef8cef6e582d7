// The screen's write semantics, through the console's own operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/host/console/console_test.h"

namespace {

// One write to a freshly started screen of the given height, and what it must leave. The column
// and row are the cursor's afterwards, both counted from 1.
struct WriteCase {
    const char* name;
    int16_t rows;
    std::string text;
    std::vector<std::string> screen; // rows from the top, the rest blank
    int16_t column;
    int16_t row;
};

std::string repeat(char c, size_t count)
{
    return std::string(count, c);
}

class WriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, LeavesScreenAndCursor)
{
    const WriteCase& c = GetParam();
    console_test_start(c.rows);
    console_write(c.text.c_str());
    std::string expected;
    // Blank rows at the bottom are not part of the text: after a lone line feed the cursor is on
    // row 2, yet the expected screen is empty.
    for (const std::string& line : c.screen) {
        expected += line + "\n";
    }
    EXPECT_EQ(console_test_screen(), expected);
    EXPECT_EQ(console_column(), c.column);
    EXPECT_EQ(console_row(), c.row);
}

// The wrap happens as column 80 is filled, not at the next character: 80 letters leave the cursor
// at column 1 of row 2, and on the last row they scroll at once, which loses the "a" above them.
// In "ab\b\b\bc" the third backspace stays at column 1, so the c replaces the a.
INSTANTIATE_TEST_SUITE_P(Console, WriteTest, testing::Values(
    WriteCase{"three_letters_return_one", 25, "abc\rX", {"Xbc"}, 2, 1},
    WriteCase{"line_feed_keeps_column", 25, "ab\ncd", {"ab", "  cd"}, 5, 2},
    WriteCase{"line_feed_alone", 25, "\n", {}, 1, 2},
    WriteCase{"backspace_stops_at_column_1", 25, "ab\b\b\bc", {"cb"}, 2, 1},
    WriteCase{"backspace_does_not_erase", 25, "ab\b", {"ab"}, 2, 1},
    WriteCase{"full_row_wraps", 25, repeat('x', 80), {repeat('x', 80)}, 1, 2},
    WriteCase{"past_last_column", 25, repeat('x', 80) + "y", {repeat('x', 80), "y"}, 2, 2},
    WriteCase{"scroll_at_last_row", 3, "1\r\n2\r\n3\r\n4", {"2", "3", "4"}, 2, 3},
    WriteCase{"wrap_on_last_row_scrolls", 2, "a\r\n" + repeat('b', 80), {repeat('b', 80)}, 1, 2},
    WriteCase{"one_row_screen", 1, "a\r\nb", {"b"}, 2, 1},
    WriteCase{"low_codes_are_cells", 25, "\x01\t\x1b\x7f", {"\x01\t\x1b\x7f"}, 5, 1},
    WriteCase{"high_codes_are_cells", 25, "\x82\xff", {"\x82\xff"}, 3, 1}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(Console, BellRingsWithoutACell)
{
    console_test_start(25);
    console_write("a\ab");
    EXPECT_EQ(console_test_row(1), "ab");
    EXPECT_EQ(console_test_bells(), 1);
}

TEST(Console, ClearBlanksAndHomes)
{
    console_test_start(5);
    console_write("one\r\ntwo\r\nthree");
    console_clear();
    EXPECT_EQ(console_test_screen(), "");
    EXPECT_EQ(console_column(), 1);
    EXPECT_EQ(console_row(), 1);
    EXPECT_EQ(console_rows(), 5);
}

TEST(Console, MoveIsClampedToTheScreen)
{
    struct Move {
        int16_t column, row, wantColumn, wantRow;
    };
    // Each coordinate is clamped by itself, to 1..80 and 1..25: -5,3 becomes 1,3.
    for (Move m : {Move{0, 0, 1, 1}, Move{81, 26, 80, 25}, Move{-5, 3, 1, 3}, Move{40, 12, 40, 12}}) {
        console_test_start(25);
        console_move(m.column, m.row);
        EXPECT_EQ(console_column(), m.wantColumn) << m.column << "," << m.row;
        EXPECT_EQ(console_row(), m.wantRow) << m.column << "," << m.row;
    }
    console_test_start(25);
    // From column 78 the letters a, b and c fill the row up to column 80, and d wraps to row 5.
    console_move(78, 4);
    console_write("abcd");
    EXPECT_EQ(console_test_cell(80, 4), 'c');
    EXPECT_EQ(console_test_row(5), "d");
}

TEST(Console, ScriptedKeysThenEndForEver)
{
    // The explicit length keeps the zero byte in the script. It must arrive as key 0, distinct
    // from the end of input, which then repeats at each read.
    console_test_start(25, std::string_view("a\r\x03\0", 4));
    EXPECT_EQ(console_read_key(), 'a');
    EXPECT_EQ(console_read_key(), KEY_ENTER);
    EXPECT_EQ(console_read_key(), KEY_CTRL_C);
    EXPECT_EQ(console_read_key(), 0);
    EXPECT_EQ(console_read_key(), KEY_END_OF_INPUT);
    EXPECT_EQ(console_read_key(), KEY_END_OF_INPUT);
}

TEST(Console, BreakTakesOnlyTheBreakKey)
{
    // The first escape byte begins a cursor key's sequence and must not count as a break. Only the
    // lone one at the end is taken, once, and the other keys stay in their order.
    console_test_start(25, "ab\x1b[Ac\x1b");
    EXPECT_TRUE(console_take_break());
    EXPECT_FALSE(console_take_break());
    std::string rest;
    for (int16_t key = console_read_key(); key != KEY_END_OF_INPUT; key = console_read_key()) {
        rest += static_cast<char>(key);
    }
    EXPECT_EQ(rest, "ab\x1b[Ac");
}

} // namespace
