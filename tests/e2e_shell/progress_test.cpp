// A transfer's progress where a user sees it: the status row below the
// screen on a terminal with a row to spare, the same row on standard error's
// terminal while the transcript goes to a file, and plain lines without a
// single escape on a terminal that takes none (TERM=dumb). The transcript
// never holds it. The transfers run on a paced line, so that they last.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string TOVREL = TOVREL_PROGRAM;
// Ten tracks at 115200 bit/s on a paced line: five seconds at least, on
// the seed link (the extended one sends the simulator's mostly empty tracks
// in a fraction of that).
const std::string TEN_TRACKS = "getdisk d.adf 0 9";
const std::string TEN_TRACKS_TOTAL = "of 55.0 KiB";

std::string tovrel_command()
{
    return "TERM=xterm TOVREL_LINK=seed TOVREL_COM1=sim,paced " + shell_quote(TOVREL) + " 1 9";
}

bool is_status_row(const std::string& row)
{
    return row.rfind("[", 0) == 0 && row.find(TEN_TRACKS_TOTAL) != std::string::npos && row.find("left") != std::string::npos;
}

TEST(ProgressShown, StatusRowBelowTheScreenClearedAtThePrompt)
{
    TempDir scratch;
    TmuxSession session(80, 30, "sh -c " + shell_quote(tovrel_command() + "; echo status=$?; exec cat"), scratch.path());
    ASSERT_TRUE(session.wait_for_text("\n->")) << session.screen();
    session.text(TEN_TRACKS);
    session.keys({"Enter"});
    // The last row tells the transfer while the screen above it goes on.
    std::vector<std::string> during;
    ASSERT_TRUE(session.wait_for([&](const std::string&) {
        during = session.rows();
        return during.size() == 30 && is_status_row(during[29]);
    })) << session.screen();
    EXPECT_EQ(during[3], "-> " + TEN_TRACKS);
    EXPECT_EQ(during[29].size(), 80u) << during[29];

    ASSERT_TRUE(session.wait_for_text("Finished reading tracks.\n->")) << session.screen();
    std::vector<std::string> after = session.rows();
    ASSERT_EQ(after.size(), 30u);
    EXPECT_EQ(after[29], "") << session.screen();
    EXPECT_EQ(session.screen().find("KiB"), std::string::npos) << session.screen();
    session.text("quit");
    session.keys({"Enter"});
    ASSERT_TRUE(session.wait_for_text("status=0")) << session.screen();
}

// Started on the terminal's last row, the row kept for the status: the
// terminal scrolls up one, and what stood above is kept.
TEST(ProgressShown, StartedOnTheLastRowKeepsWhatStoodAbove)
{
    TempDir scratch;
    TmuxSession session(80, 30, "sh -c " + shell_quote("seq 40; " + tovrel_command() + "; echo status=$?; exec cat"),
        scratch.path());
    ASSERT_TRUE(session.wait_for_text("\n->")) << session.screen();
    std::vector<std::string> rows = session.rows();
    ASSERT_EQ(rows.size(), 30u) << session.screen();
    EXPECT_EQ(rows[24], "40") << session.screen();
    EXPECT_EQ(rows[25], "Tovrel Transfer v1.00") << session.screen();
    EXPECT_EQ(rows[28], "->") << session.screen();
    EXPECT_EQ(rows[29], "") << session.screen();
    session.text("quit");
    session.keys({"Enter"});
    ASSERT_TRUE(session.wait_for_text("status=0")) << session.screen();
}

// A screen that scrolls while the row is shown: the row is taken off
// first, so that none of it scrolls into the screen.
TEST(ProgressShown, AScrollNeverTakesTheRowIntoTheScreen)
{
    TempDir scratch;
    TmuxSession session(80, 27,
        "sh -c " + shell_quote("TERM=xterm TOVREL_COM1=sim " + shell_quote(TOVREL) + "; echo status=$?; exec cat"),
        scratch.path());
    ASSERT_TRUE(session.wait_for_text("\n->")) << session.screen();
    // The screen's 26 rows filled, so that the end of the transfer scrolls.
    for (int i = 0; i < 20; ++i) {
        session.text("md d" + std::to_string(i));
        session.keys({"Enter"});
    }
    ASSERT_TRUE(session.wait_for_text("-> md d19\n->")) << session.screen();
    session.text("getdisk two.adf 0 1");
    session.keys({"Enter"});
    ASSERT_TRUE(session.wait_for_text("Finished reading tracks.\n->")) << session.screen();
    std::vector<std::string> rows = session.rows();
    ASSERT_EQ(rows.size(), 27u) << session.screen();
    EXPECT_EQ(rows[22], "-> getdisk two.adf 0 1") << session.screen();
    EXPECT_EQ(rows[23], "Creating file two.adf...") << session.screen();
    EXPECT_EQ(rows[24], "Finished reading tracks.") << session.screen();
    EXPECT_EQ(rows[25], "->") << session.screen();
    EXPECT_EQ(rows[26], "") << session.screen();
    EXPECT_EQ(session.screen().find("KiB"), std::string::npos) << session.screen();
    session.text("quit");
    session.keys({"Enter"});
    ASSERT_TRUE(session.wait_for_text("status=0")) << session.screen();
}

// Standard output into a file, standard error the terminal: the row goes
// there, below the typed row when the keys are typed on it, and is taken
// away at the end; the file holds the transcript alone.
TEST(ProgressShown, RowOnStandardErrorNeverInTheTranscript)
{
    struct Case {
        const char* name;
        bool typed;
    };
    for (const Case& c : {Case{"piped", false}, Case{"typed", true}}) {
        TempDir scratch;
        const std::string log = scratch.file("log");
        const std::string input = c.typed ? "" : "printf '" + TEN_TRACKS + "\\nquit\\n' | ";
        TmuxSession session(80, 25,
            "sh -c " + shell_quote(input + tovrel_command() + " > " + log + "; echo status=$?; exec cat"), scratch.path());
        if (c.typed) {
            ASSERT_TRUE(session.wait_for_text("->")) << session.screen();
            session.text(TEN_TRACKS);
            session.keys({"Enter"});
        }
        std::vector<std::string> during;
        size_t at = 0;
        ASSERT_TRUE(session.wait_for([&](const std::string&) {
            during = session.rows();
            for (at = 0; at < during.size(); ++at) {
                if (is_status_row(during[at])) return true;
            }
            return false;
        })) << c.name << "\n" << session.screen();
        // Short of the last column, where that terminal would wrap.
        EXPECT_EQ(during[at].size(), 79u) << c.name << ": " << during[at];
        if (c.typed) {
            // The typed row's terminal shows the transfer's own line above it.
            ASSERT_GT(at, 0u);
            EXPECT_EQ(during[at - 1].rfind("Reading track", 0), 0u) << session.screen();
            ASSERT_TRUE(session.wait_for_text("Finished reading tracks.\n->")) << session.screen();
            EXPECT_EQ(session.screen().find("KiB"), std::string::npos) << session.screen();
            session.text("quit");
            session.keys({"Enter"});
        }
        ASSERT_TRUE(session.wait_for_text("status=0")) << c.name << "\n" << session.screen();
        EXPECT_EQ(session.screen().find("KiB"), std::string::npos) << c.name << "\n" << session.screen();
        const std::string transcript = read_file(log);
        EXPECT_EQ(transcript.substr(transcript.find("-> getdisk")),
            "-> " + TEN_TRACKS + "\nCreating file d.adf...\nFinished reading tracks.\n-> quit\n")
            << c.name;
    }
}

// TERM=dumb: not one escape on the terminal, and the progress as plain
// lines on standard error, the first after five seconds.
TEST(ProgressShown, DumbTerminalGetsPlainLinesAndNoEscape)
{
    TempDir scratch;
    ChildProcess::Options options;
    // The seed link's plain tracks: long enough for a line every 5 s.
    options.env = {"TERM=dumb", "TOVREL_COM1=sim,paced", "TOVREL_LINK=seed"};
    options.unset = {"TOVREL_TRACE", "TOVREL_PACE"};
    options.directory = scratch.path();
    options.input = ChildProcess::Input::TERMINAL;
    // Everything onto the terminal, as a user at it sees it.
    ChildProcess child({"/bin/sh", "-c", "exec " + shell_quote(TOVREL) + " 1 9 >/dev/tty 2>&1"}, options);
    ASSERT_TRUE(child.wait_for_terminal("-> ")) << child.terminal_text();
    child.write_input("getdisk d.adf 0 19\r");
    ASSERT_TRUE(child.wait_for_terminal("Finished reading tracks.", std::chrono::seconds(60))) << child.terminal_text();
    // The prompt after it, drawn as the typed row.
    ASSERT_TRUE(child.wait_until([&] {
        const std::string& shown = child.terminal_text();
        return shown.find("\r-> ", shown.find("Finished reading tracks.")) != std::string::npos;
    })) << child.terminal_text();
    child.write_input("quit\r");
    EXPECT_EQ(child.finish(std::chrono::seconds(20)), 0);
    const std::string shown = child.terminal_text();
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_NE(shown.find("-> getdisk d.adf 0 19"), std::string::npos) << shown;
    size_t line = shown.find("tovrel: ");
    ASSERT_NE(line, std::string::npos) << shown;
    const std::string first = shown.substr(line, shown.find('\n', line) - line);
    EXPECT_NE(first.find(" of 110.0 KiB, "), std::string::npos) << first;
    EXPECT_NE(first.find(" left"), std::string::npos) << first;
}

} // namespace
