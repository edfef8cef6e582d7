// The transcript a piped standard output receives.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/console.h"
#include "platform/host/console/console_test.h"
#include "platform/system.h"

namespace {

// Each case drives a test console of a chosen height, then compares the transcript twice, before
// and after console_test_finish. The cases pin down that a row goes out once the cursor gets below
// it or the screen is cleared, without its trailing blanks, and that later changes to it are not
// sent again. Finishing adds the row the cursor is still on, unless that row is blank.
struct TranscriptCase {
    const char* name;
    int16_t rows;
    std::function<void()> run;
    std::string before; // before the end of the program
    std::string after;  // after it
};

void write(const char* text)
{
    console_write(text);
}

class TranscriptTest : public testing::TestWithParam<TranscriptCase> {};

TEST_P(TranscriptTest, WritesEachFinishedRowOnce)
{
    const TranscriptCase& c = GetParam();
    console_test_start(c.rows);
    c.run();
    EXPECT_EQ(console_test_transcript(), c.before);
    console_test_finish();
    // Finishing may add only the cursor's own row, so a case that ends in a line break expects the
    // same text both times.
    EXPECT_EQ(console_test_transcript(), c.after);
}

// wrapped_row writes 82 characters: 80 fill and finish row 1, and "01" waits on row 2 until the
// end. In glyphs_not_control_codes the bytes 1B, 01 and 82 come out as the UTF-8 forms of their
// code page 437 glyphs. GoogleTest needs each name to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Console, TranscriptTest, testing::Values(
    TranscriptCase{"rows_left_downwards", 25, [] { write("ab  \r\ncd\r\n"); }, "ab\ncd\n", "ab\ncd\n"},
    TranscriptCase{"progress_shows_last", 25,
        [] { write("Track 1\rTrack 2\rDone   \r\n"); }, "Done\n", "Done\n"},
    TranscriptCase{"cursor_row_at_the_end", 25, [] { write("x\r\n-> "); }, "x\n", "x\n->\n"},
    TranscriptCase{"blank_rows_at_the_end_dropped", 25, [] { write("x\r\n\r\n\r\n"); }, "x\n\n\n", "x\n\n\n"},
    TranscriptCase{"line_feed_keeps_column", 25, [] { write("ab\ncd\r\n"); }, "ab\n  cd\n", "ab\n  cd\n"},
    TranscriptCase{"wrapped_row", 25,
        [] { write("0123456789012345678901234567890123456789012345678901234567890123456789012345678901"); },
        "01234567890123456789012345678901234567890123456789012345678901234567890123456789\n",
        "01234567890123456789012345678901234567890123456789012345678901234567890123456789\n01\n"},
    TranscriptCase{"scrolled_off_rows_kept", 3, [] { write("1\r\n2\r\n3\r\n4\r\n5"); }, "1\n2\n3\n4\n", "1\n2\n3\n4\n5\n"},
    TranscriptCase{"one_row_screen", 1, [] { write("a\r\nb\r\nc"); }, "a\nb\n", "a\nb\nc\n"},
    TranscriptCase{"clear_finishes_the_screen", 25,
        [] { write("x\r\ny"); console_clear(); write("z\r\n"); }, "x\ny\nz\n", "x\ny\nz\n"},
    TranscriptCase{"clear_of_empty_screen", 25, [] { console_clear(); write("z\r\n"); }, "z\n", "z\n"},
    TranscriptCase{"line_redrawn_in_place", 25,
        [] { write("-> d"); console_move(4, 1); write("di"); console_move(4, 1); write("dir\r\n"); },
        "-> dir\n", "-> dir\n"},
    TranscriptCase{"written_rows_not_again", 25,
        [] { write("a\r\nb\r\n"); console_move(1, 1); write("Z"); console_move(1, 3); write("c\r\n"); },
        "a\nb\nc\n", "a\nb\nc\n"},
    TranscriptCase{"rows_jumped_over", 25, [] { write("a"); console_move(1, 4); write("b\r\n"); },
        "a\n\n\nb\n", "a\n\n\nb\n"},
    TranscriptCase{"glyphs_not_control_codes", 25, [] { write("\x1b[2J\x01\x82\r\n"); },
        "\xe2\x86\x90[2J\xe2\x98\xba\xc3\xa9\n", "\xe2\x86\x90[2J\xe2\x98\xba\xc3\xa9\n"}),
    [](const testing::TestParamInfo<TranscriptCase>& info) { return std::string(info.param.name); });

// With console_write a line feed would keep the column and put "port" at column 7; system_print
// must start it at column 1.
TEST(Console, PrintShowsLineFeedAsLineBreak)
{
    console_test_start(25);
    console_write("-> ");
    system_print("Bad\nport\n");
    EXPECT_EQ(console_test_row(1), "-> Bad");
    EXPECT_EQ(console_test_row(2), "port");
    EXPECT_EQ(console_column(), 1);
    EXPECT_EQ(console_test_transcript(), "-> Bad\nport\n");
}

} // namespace
