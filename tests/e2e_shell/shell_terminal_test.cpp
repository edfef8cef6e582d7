// tovrel as a user meets it: typed at a real terminal, or fed from a pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string TOVREL = TOVREL_PROGRAM;

// A scratch directory with a file in it.
class Scratch : public TempDir {
public:
    Scratch() { std::ofstream(file("readme.txt")) << "hello\n"; }
};

// The DOS form of a host directory on drive C:.
std::string dos_form(const std::string& path)
{
    std::string dos = "C:";
    for (char c : path) {
        dos += c == '/' ? '\\' : c;
    }
    return dos;
}

bool has_row(const std::vector<std::string>& rows, const std::string& row)
{
    for (const std::string& shown : rows) {
        if (shown == row) {
            return true;
        }
    }
    return false;
}

// Types a command line and Enter, then waits for the prompt after its output.
void type_line(const TmuxSession& session, const std::string& line, const std::string& awaited)
{
    session.text(line);
    session.keys({"Enter"});
    ASSERT_TRUE(session.wait_for_text(awaited)) << line << "\n" << session.screen();
}

TEST(ShellInATerminal, HelpAndLocalCommands)
{
    Scratch scratch;
    Scratch modes; // apart, so that dir does not list them
    std::string script = "stty -a > " + modes.file("before") + "; TOVREL_COM1=sim " + shell_quote(TOVREL)
        + "; echo \"status=$?\"; stty -a > " + modes.file("after") + "; exec cat";
    TmuxSession session(80, 25, "sh -c " + shell_quote(script), scratch.path());
    ASSERT_TRUE(session.wait_for_text("\n->")) << session.screen();
    std::vector<std::string> rows = session.rows();
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], "Tovrel Transfer v1.00");
    EXPECT_EQ(rows[1], "--- IBM client --- (type \"Help\" for help)");
    EXPECT_EQ(rows[2], "");
    EXPECT_EQ(rows[3], "->");

    type_line(session, "HeLp", "--- Press any key ---");
    EXPECT_NE(session.screen().find("HELP:\n   Cls\n      Clears screen"), std::string::npos) << session.screen();
    session.keys({"Space"});
    ASSERT_TRUE(session.wait_for_text("Compares a disk in DF0: on the AMIGA with an .ADF file on the IBM\n->")) << session.screen();

    // Backspace edits the line before Enter.
    session.text("cdx");
    session.keys({"BSpace", "Enter"});
    ASSERT_TRUE(session.wait_for_text("Current dir:")) << session.screen();
    EXPECT_TRUE(has_row(session.rows(), "Current dir: \"" + dos_form(scratch.path()) + "\"")) << session.screen();

    type_line(session, "md x", "-> md x\n->");
    EXPECT_TRUE(std::filesystem::is_directory(scratch.file("x")));
    // Standard error is this terminal: its line takes a row of the screen.
    type_line(session, "dir", "readme.txt\ntovrel: 1 directory not shown\n->");
    rows = session.rows();
    EXPECT_TRUE(has_row(rows, "Directory listing of \"*.*\":")) << session.screen();
    EXPECT_TRUE(has_row(rows, "      readme.txt")) << session.screen();
    type_line(session, "bogus", "-> bogus\ntovrel: unknown command 'bogus'\n->");
    type_line(session, "del nothere", "Error deleting \"nothere\"\n->");

    // The unknown command and the failed del make the session's status 2.
    type_line(session, "quit", "status=2");
    ASSERT_TRUE(wait_for_file(modes.file("after")));
    EXPECT_EQ(read_file(modes.file("after")), read_file(modes.file("before")));
}

// Typed in UTF-8, ü is the PC's ü on the screen and in the name; ł, which
// the PC lacks, refuses its line on the screen, as standard error is this
// terminal.
TEST(ShellInATerminal, TypedUtf8IsThePcsCharactersAndALackingOneIsRefused)
{
    Scratch scratch;
    std::string script = "TOVREL_COM1=sim " + shell_quote(TOVREL) + "; echo \"status=$?\"; exec cat";
    TmuxSession session(80, 25, "sh -c " + shell_quote(script), scratch.path());
    ASSERT_TRUE(session.wait_for_text("\n->")) << session.screen();
    type_line(session, "md \xc3\xbc" "ber", "-> md \xc3\xbc" "ber\n->");
    type_line(session, "md \xc5\x82" "ad", "line not run: 'md ad'\n->");
    EXPECT_NE(session.screen().find("-> md ad\ntovrel: '?' (U+0142): not in the PC's code page (437), line not run:"),
              std::string::npos)
        << session.screen();
    type_line(session, "quit", "status=2");
    EXPECT_TRUE(std::filesystem::is_directory(scratch.file("\xc3\xbc" "ber")));
    EXPECT_FALSE(std::filesystem::exists(scratch.file("ad")));
}

TEST(ShellOnPipes, TranscriptAndExitStatus)
{
    const std::string banner = "Tovrel Transfer v1.00\n--- IBM client --- (type \"Help\" for help)\n\n";
    const std::string listing = "Directory listing of \"*.*\":\n      readme.txt\n";
    struct Case {
        const char* input;
        std::string output;
        int status;  // 2 once a command failed
    };
    const Case cases[] = {
        {"dir\r\nquit\r\n", banner + "-> dir\n" + listing + "-> quit\n", 0},
        // The end of input ends the program as well, cleanly.
        {"DIR\n", banner + "-> DIR\n" + listing + "->\n", 0},
        {"", banner + "->\n", 0},
        {"del nothere\rquit\r", banner + "-> del nothere\nError deleting \"nothere\"\n-> quit\n", 2},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        PipedRun run = run_piped({"/usr/bin/env", "TOVREL_COM1=sim", TOVREL}, c.input, scratch.path());
        EXPECT_EQ(run.status, c.status) << testing::PrintToString(std::string(c.input));
        EXPECT_EQ(run.output, c.output) << testing::PrintToString(std::string(c.input));
    }
}

} // namespace
