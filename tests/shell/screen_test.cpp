// The line editor, the help text and the local file commands on the
// console's screen model, with scripted keys and a real directory tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/console.h"
#include "platform/host/console/console_test.h"
#include "platform/text.h"
#include "shell/commands.h"
#include "shell/help.h"
#include "shell/line_input.h"
#include "tests/support/temp_dir.h"

namespace {

// The keys to type, the line read_line must leave in the buffer, and its result. WHOLE is the
// default, so a case names its result just when keys are dropped at the length limit.
struct LineCase {
    std::string keys;
    std::string line;
    LineRead read = LineRead::WHOLE;
};

class ReadLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLine, EditsAndRedrawsTheLine)
{
    console_test_start(25, GetParam().keys);
    console_write("-> ");
    char line[WORD_SIZE];
    ASSERT_EQ(read_line(line), GetParam().read);
    EXPECT_EQ(std::string(line), GetParam().line);
    // The screen shows the line as it ended, the cursor below it.
    std::string shown = "-> " + GetParam().line;
    // Only the first screen row is compared. The prompt and 79 characters make 82, so on 80
    // columns two of them wrap to row 2 and the cursor ends on row 3.
    std::string row1 = shown.substr(0, CONSOLE_COLUMNS);
    row1.erase(row1.find_last_not_of(' ') + 1); // rows are read without trailing blanks
    EXPECT_EQ(console_test_row(1), row1);
    EXPECT_EQ(console_column(), 1);
    EXPECT_EQ(console_row(), shown.size() <= CONSOLE_COLUMNS ? 2 : 3);
}

const std::string A79(79, 'a');

// Literals such as "\x1b" "a" are split because a hex escape takes in as many hex digits as
// follow, and a or b would become part of the code. In the last case Backspace makes room before z
// arrives, so nothing is dropped and the result is WHOLE, not CUT.
INSTANTIATE_TEST_SUITE_P(Keys, ReadLine, ::testing::Values(
    LineCase{"\r", ""},
    LineCase{"dir\r", "dir"},
    LineCase{"\b\b\r", ""},                       // Backspace on an empty line
    LineCase{"abc\b\bx\r", "ax"},
    LineCase{"\t\x1b" "a\x03\x01" "b\r", "ab"},   // codes below 32 are dropped
    LineCase{"\x1b[A\r", "[A"},                   // a cursor key, code by code
    LineCase{"\x7f\xc8\xff\r", "\x7f\xc8\xff"},   // 127 and 128..255 are characters
    LineCase{A79 + "zz\r", A79, LineRead::CUT},    // 79 characters, then ignored
    LineCase{A79 + "\bz\r", A79.substr(0, 78) + "z"}));

TEST(ReadLineLimits, After79CharactersOnlyBackspaceStillWorks)
{
    // x and y arrive when the line is full and are dropped, Backspace removes the 79th a, and z
    // takes its place. The line is full again, but the result still has to tell that keys were
    // lost.
    console_test_start(25, A79 + "xy\bz\r");
    char line[WORD_SIZE];
    ASSERT_EQ(read_line(line), LineRead::CUT); // the keys dropped are not in it
    EXPECT_EQ(std::string(line), A79.substr(0, 78) + "z");
}

TEST(ReadLineLimits, ALineThatWrapsOnTheLastRowIsRedrawnInPlace)
{
    // Typing past the right edge of the last row scrolls the screen; the
    // line's start moves up with it, and Backspace erases the right cells.
    console_test_start(3, A79.substr(0, 78) + "\b\bq\r");
    // Two line ends put the prompt on the last of three rows. The prompt and 78 letters need 81
    // cells, one more than a row holds; after two Backspaces and q the line is 3 + 76 + 1 = 80
    // cells, exactly one row.
    console_write("\r\n\r\n-> ");
    char line[WORD_SIZE];
    ASSERT_EQ(read_line(line), LineRead::WHOLE);
    EXPECT_EQ(std::string(line), A79.substr(0, 76) + "q");
    EXPECT_EQ(console_test_screen(), "-> " + A79.substr(0, 76) + "q\n");
}

TEST(ReadLineLimits, EndOfInputEndsALastLineThenReportsTheEnd)
{
    // There is no Enter after the text. The first read hands over what was typed as a normal line,
    // and the end of input shows up on the next read, so a last command is not lost.
    console_test_start(25, "quit");
    char line[WORD_SIZE];
    ASSERT_EQ(read_line(line), LineRead::WHOLE);
    EXPECT_STREQ(line, "quit");
    EXPECT_EQ(read_line(line), LineRead::ENDED);
}

TEST(Help, WritesBothBlocksAroundOneKeyAndLeavesTheRestOfAKey)
{
    // With 40 rows the whole help text, which ends with the cursor on row 36, fits without
    // scrolling, so the row numbers below are fixed. The keys stand for a cursor key, which
    // arrives as several codes.
    console_test_start(40, "\x1b[Ax\r");
    show_help();
    EXPECT_EQ(console_test_row(1), "HELP:");
    EXPECT_EQ(console_test_row(9), "   Del <filename> (No wildcars allowed)");
    EXPECT_EQ(console_test_row(15), "--- Press any key ---");
    EXPECT_EQ(console_test_row(16), "AMIGA:");
    EXPECT_EQ(console_test_row(24), "   Getfile <orig filename> [new name]");
    EXPECT_EQ(console_test_row(25), "      Copies a file on the AMIGA to a file on the IBM");
    EXPECT_EQ(console_test_row(31), "      Copies a file from the IBM to the AMIGA");
    EXPECT_EQ(console_test_row(32), "   Adfinfo <filename.ADF>");
    EXPECT_EQ(console_test_row(34), "   Verifydisk <filename.ADF> [1st track last track]");
    EXPECT_EQ(console_row(), 36);
    char line[WORD_SIZE];
    ASSERT_EQ(read_line(line), LineRead::WHOLE);
    EXPECT_STREQ(line, "[Ax"); // the key wait took only the ESC
}

// The local commands through run_command, in a directory tree of their own.
class LocalCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = scratch.path();
        std::filesystem::create_directory(root + "/Games");
        // The names mix capitals and small letters so that the listing order can be told from
        // plain byte order, which would put C.adf and Eee.Bin before b.txt.
        for (const char* name : {"A.TXT", "b.txt", "C.adf", "d", "Eee.Bin", "f.txt", "g.txt"}) {
            std::ofstream(root + "/" + name) << name;
        }
        // The dot entries are there to be left out: the dir test expects neither of them, nor the
        // Games directory.
        std::filesystem::create_directory(root + "/.hidden");
        std::ofstream(root + "/.dotfile") << ".";
        previous = std::filesystem::current_path();
        // The current directory belongs to the whole process, so the old one is kept for TearDown
        // to restore.
        std::filesystem::current_path(root);
        console_test_start(25);
    }
    void TearDown() override
    {
        // Leave the tree while it still exists: the scratch member is destroyed after TearDown.
        std::filesystem::current_path(previous);
    }

    // As the command loop does: lowercase, split, run.
    CommandRun run(const std::string& typed)
    {
        char line[WORD_SIZE] = {};
        // The buffer starts as zeros and its last byte is never written, so text that is too long
        // is cut and still terminated.
        std::strncpy(line, typed.c_str(), WORD_SIZE - 1);
        text_lowercase(line);
        CommandWords words;
        split_words(line, words);
        return run_command(words);
    }

    // The temporary directory as the shell prints it: /tmp/x becomes C:\tmp\x.
    std::string dosRoot() const
    {
        std::string dos = "C:" + root;
        std::replace(dos.begin(), dos.end(), '/', '\\');
        return dos;
    }

    TempDir scratch{"tovrel-shell"};
    std::string root;
    std::filesystem::path previous;
};

TEST_F(LocalCommands, CdReportsAndChangesSilently)
{
    run("cd");
    EXPECT_EQ(console_test_row(1), "Current dir: \"" + dosRoot() + "\"");
    run("cd nothere");
    run("CD GAMES"); // typed in capitals, found in any case
    // Row 2 is where the first cd left the cursor, so this also shows that the failed change to
    // nothere wrote nothing.
    EXPECT_EQ(console_row(), 2) << "a change writes nothing";
    run("cd");
    EXPECT_EQ(console_test_row(2), "Current dir: \"" + dosRoot() + "\\Games\"");
    run("cd \\");
    run("cd");
    EXPECT_EQ(console_test_row(3), "Current dir: \"C:\\\"");
}

TEST_F(LocalCommands, DelAndMdReportOnlyFailures)
{
    run("del");
    run("del nothere");
    run("del *.txt"); // no wildcards: nothing of that name
    run("del b.txt");
    run("md");
    run("md New");
    // run lowercases the line, so the command before made new, and this one fails because the
    // directory exists.
    run("md new");
    EXPECT_EQ(console_test_screen(),
              "You must specify a filename\n"
              "Error deleting \"nothere\"\n"
              "Error deleting \"*.txt\"\n"
              "You must specify a directory name\n"
              "Error creating \"new\"\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/b.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(root + "/new"));
    EXPECT_TRUE(std::filesystem::exists(root + "/f.txt"));
}

TEST_F(LocalCommands, DirListsNormalFilesInCellsOf16Columns)
{
    // Names are set to the right in cells of 16, five to a row of 80 columns, so seven files take
    // one full row and two cells of the next.
    run("dir");
    EXPECT_EQ(console_test_row(1), "Directory listing of \"*.*\":");
    EXPECT_EQ(console_test_row(2),
              "           A.TXT           b.txt           C.adf               d         Eee.Bin");
    EXPECT_EQ(console_test_row(3), "           f.txt           g.txt");
    EXPECT_EQ(console_row(), 4);
    EXPECT_EQ(console_column(), 1);
}

TEST_F(LocalCommands, DirGivesALongHostNameWholeCells)
{
    std::filesystem::create_directory(root + "/long");
    for (const char* name : {"aaaa.txt", "bbbbbbbbbbbbbbbbbbbb.bin", "c", "d", "e", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff.txt"}) {
        std::ofstream(root + "/long/" + name) << name;
    }
    // The 24-character name takes two cells, so the first row is 16 + 32 + 16 + 16 = 80 columns
    // and d still fits. The f name needs five cells and cannot follow e, so it starts a row of its
    // own.
    run("dir long");
    EXPECT_EQ(console_test_screen(),
              "Directory listing of \"long\\*.*\":\n"
              "        aaaa.txt  bbbbbbbbbbbbbbbbbbbb.bin                     c               d\n"
              "               e\n"
              "  ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff.txt\n");
    EXPECT_EQ(console_row(), 6);
}

TEST_F(LocalCommands, DirPatternsAndEmptyListings)
{
    std::ofstream(root + "/Games/Elite.ADF") << "e";
    run("dir *.TXT");
    run("dir GAMES");
    // The dot makes this argument a file pattern, not a directory to look into. Nothing matches,
    // so the heading on row 5 is followed by an empty row 6 and the cursor stands on row 7.
    run("dir games.ext");
    EXPECT_EQ(console_test_screen(),
              "Directory listing of \"*.txt\":\n"
              "           A.TXT           b.txt           f.txt           g.txt\n"
              "Directory listing of \"games\\*.*\":\n"
              "       Elite.ADF\n"
              "Directory listing of \"games.ext\":\n");
    EXPECT_EQ(console_row(), 7); // the last listing's empty line
}

TEST_F(LocalCommands, OtherWordsRunNothingAndOnlyQuitEndsTheLoop)
{
    for (const char* line : {"", "   "}) {
        EXPECT_EQ(run(line), CommandRun::DONE) << line;
    }
    // A command has to match as a whole word: neither a shortened name nor one with letters added
    // runs. Blank lines above count as DONE, so they are not reported as unknown.
    for (const char* line : {"dirx", "di", "helpme", "mdx y", "cls2"}) {
        EXPECT_EQ(run(line), CommandRun::UNKNOWN) << line;
    }
    EXPECT_EQ(console_test_screen(), "");
    console_write("junk");
    run("CLS extra");
    EXPECT_EQ(console_test_screen(), "");
    EXPECT_EQ(console_column(), 1);
    EXPECT_EQ(console_row(), 1);
}

} // namespace
