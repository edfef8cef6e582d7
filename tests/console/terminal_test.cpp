// The console in a real program: on pipes, and in a real terminal (tmux).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>

#include "process.h"
#include "tests/support/temp_dir.h"

namespace {

// Put into shell lines without quoting, so the path must hold no spaces or shell characters.
const std::string PROBE = CONSOLE_PROBE;

// Output without the probe's first line, which holds its process number.
std::string after_ready(const std::string& output)
{
    // 6 is the length of "ready\n". Output without that mark is returned whole, so that a failed
    // comparison shows what came instead.
    size_t end = output.find("ready\n");
    return end == std::string::npos ? output : output.substr(end + 6);
}

TEST(PipedConsole, KeysAndTranscript)
{
    struct Case {
        const char* input;
        const char* output;
    };
    // CR LF, a lone LF and a lone CR each count as one Enter, 13. On a pipe a cursor key's
    // sequence is not decoded: its three bytes arrive as 27 91 65.
    const Case cases[] = {
        {"ab\r\ncd\ne\rf", "97 98 13\n99 100 13\n101 13\n102 end\n"},
        {"", "end\n"},
        {"x\r\n\x1b[A", "120 13\n27 91 65 end\n"},
    };
    for (const Case& c : cases) {
        PipedRun run = run_piped({PROBE, "keys"}, c.input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(after_ready(run.output), c.output) << testing::PrintToString(std::string(c.input));
    }
}

TEST(PipedConsole, BreakSeenAmongWaitingKeys)
{
    // The Escape behind x and y is noticed before they are read. It is then gone from the input,
    // while 120 121 113 still arrive in order.
    PipedRun run = run_piped({PROBE, "break"}, "xy\x1bq");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_ready(run.output), "break\n120 121 113\nquit\n");
}

TEST(PipedConsole, PrintThenExitStatus)
{
    // Status 1 is how the probe's print mode ends here, not a sign of failure;
    // CellsShowAsGlyphsNeverAsControls waits for the same status.
    PipedRun run = run_piped({PROBE, "print", "Bad port"}, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(after_ready(run.output), "Bad port\n");
}

TEST(PipedConsole, TranscriptOfAScrolledScreen)
{
    PipedRun run = run_piped({PROBE, "screen"}, "q");
    EXPECT_EQ(run.status, 0);
    std::string expected = "probe";
    // The transcript keeps all thirty lines, although the screen itself ends with only the last
    // twenty, as expected_screen has them.
    for (int i = 1; i <= 30; ++i) {
        expected += "\nline " + std::to_string(i);
    }
    expected += "\nXbc\n under\n";
    for (int i = 0; i < 8; ++i) {
        expected += "0123456789";
    }
    expected += "\nwrapped\n113\nquit\n";
    // The clear finished the first row; its process number is left out.
    std::string output = std::regex_replace(run.output, std::regex("^probe [0-9]+ ready"), "probe");
    EXPECT_EQ(output, expected);
}

TEST(PipedConsole, FullDiskSaysSoAndGoesOn)
{
    // The order of the redirections matters: standard error first goes to the pipe the test reads,
    // then standard output alone goes to /dev/full, where each write fails for lack of space. The
    // other way round the message would be lost too. It must appear once, and the probe must still
    // read on to q and end with 0.
    PipedRun run = run_piped({"/bin/sh", "-c", "printf 'xq' | " + PROBE + " keys 2>&1 >/dev/full"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "tovrel: standard output: No space left on device\n");
}

// The shell command that runs the probe between two snapshots of the
// terminal's modes, then reports its exit status and stays.
std::string framed(const TempDir& scratch, const std::string& probeCommand)
{
    // The final cat keeps the window open, since tmux would close it with the shell and leave no
    // screen to read. The status line appears before the second snapshot is written, so a test
    // that compares the snapshots must also wait for the "after" file.
    return "stty -a > " + scratch.file("before") + "; " + probeCommand + "; echo \"status=$?\"; stty -a > "
        + scratch.file("after") + "; exec cat";
}

std::vector<std::string> expected_screen()
{
    std::vector<std::string> rows;
    for (int i = 11; i <= 30; ++i) {
        rows.push_back("line " + std::to_string(i));
    }
    rows.push_back("Xbc");
    rows.push_back(" under");
    std::string digits;
    for (int i = 0; i < 8; ++i) {
        digits += "0123456789";
    }
    rows.push_back(digits);
    rows.push_back("wrapped");
    return rows;
}

TEST(TerminalConsole, ScreenKeysAndModesGivenBack)
{
    TempDir scratch;
    TmuxSession session(80, 25, "sh -c " + shell_quote(framed(scratch, PROBE + " screen")));
    ASSERT_TRUE(session.wait_for_text("wrapped")) << session.screen();
    std::vector<std::string> rows = session.rows();
    // Leaves out the blank last row, and makes the count equal to expected_screen's.
    rows.resize(24);
    EXPECT_EQ(rows, expected_screen());

    // Ctrl-C is a key; Escape alone and Backspace arrive as codes, cursor
    // and function keys as DOS gives them, 0 and the scan code.
    session.keys({"a", "C-c", "Escape"});
    ASSERT_TRUE(session.wait_for_text("97 3 27")) << session.screen();
    session.keys({"Up", "Escape", "F1", "F12", "Home", "NPage", "DC", "BSpace", "Enter", "q"});
    ASSERT_TRUE(session.wait_for_text("status=0")) << session.screen();
    // In the order sent: Up is 0 72, Escape 27, F1 0 59, F12 0 134, Home 0 71, Page Down 0 81,
    // Delete 0 83, Backspace 8 and Enter 13.
    EXPECT_NE(session.screen().find("97 3 27 0 72 27 0 59 0 134 0 71 0 81 0 83 8 13"), std::string::npos)
        << session.screen();
    ASSERT_TRUE(wait_for_file(scratch.file("after")));
    EXPECT_EQ(read_file(scratch.file("after")), read_file(scratch.file("before")));
}

TEST(TerminalConsole, NarrowTerminalShowsTheLeftColumnsUntilResized)
{
    TempDir scratch;
    TmuxSession session(40, 25, "sh -c " + shell_quote(framed(scratch, PROBE + " screen")));
    ASSERT_TRUE(session.wait_for_text("wrapped")) << session.screen();
    std::vector<std::string> rows = session.rows();
    rows.resize(24);
    std::vector<std::string> expected = expected_screen();
    // Only the row of 80 digits is wider than 40 columns. It must be cut there, not wrapped, or
    // the rows below it would move down.
    expected[22] = expected[22].substr(0, 40);
    EXPECT_EQ(rows, expected);

    // Made wide enough, the terminal shows the whole screen again.
    session.resize(80, 25);
    // The full 80 digits cannot show before the redraw at the new width, so this also waits for
    // the resize to take effect.
    ASSERT_TRUE(session.wait_for_text(expected_screen()[22])) << session.screen();
    rows = session.rows();
    rows.resize(24);
    EXPECT_EQ(rows, expected_screen());
    session.keys({"q"});
    ASSERT_TRUE(session.wait_for_text("status=0")) << session.screen();
}

TEST(TerminalConsole, NarrowTerminalSaysSoOnce)
{
    const std::string note = "Window too narrow: 60 of 80 columns shown";
    TempDir scratch;
    TmuxSession session(60, 25, "sh -c " + shell_quote(framed(scratch, PROBE + " keys")));
    ASSERT_TRUE(session.wait_for_text("ready")) << session.screen();
    std::vector<std::string> rows = session.rows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], note);
    EXPECT_EQ(rows[1].rfind("probe ", 0), 0u) << session.screen();

    // Narrower still: not said again.
    session.resize(50, 25);
    // The key's answer, 120, shows that the probe is still at work after the resize. By then the
    // first note must be gone from the screen as well.
    session.keys({"x"});
    ASSERT_TRUE(session.wait_for_text("120")) << session.screen();
    EXPECT_EQ(session.screen().find("Window"), std::string::npos) << session.screen();
    session.keys({"q"});
    ASSERT_TRUE(session.wait_for_text("status=0")) << session.screen();

    // Made narrow later: said at the redraw, above the screen.
    TempDir later;
    TmuxSession wide(80, 25, "sh -c " + shell_quote(framed(later, PROBE + " keys")));
    ASSERT_TRUE(wide.wait_for_text("ready")) << wide.screen();
    EXPECT_EQ(wide.screen().find("Window"), std::string::npos) << wide.screen();
    wide.resize(60, 25);
    // The line break in the awaited text requires the note to stand directly above the probe's
    // first row.
    ASSERT_TRUE(wide.wait_for_text(note + "\nprobe ")) << wide.screen();
    wide.keys({"y", "q"});
    ASSERT_TRUE(wide.wait_for_text("121 113\nquit")) << wide.screen();
}

// A terminal lower than the screen (made so after the start) shows the rows
// around the cursor, follows it down, and shows all again when made high.
TEST(TerminalConsole, ShortTerminalKeepsTheCursorInView)
{
    TempDir scratch;
    TmuxSession session(80, 25, "sh -c " + shell_quote(framed(scratch, PROBE + " keys")));
    ASSERT_TRUE(session.wait_for_text("ready")) << session.screen();
    session.keys({"x"});
    ASSERT_TRUE(session.wait_for_text("120")) << session.screen();
    session.resize(80, 6);
    ASSERT_TRUE(session.wait_for_text("ready\n120")) << session.screen();

    // Each Enter ends a row: down past the view's bottom.
    for (int i = 0; i < 8; ++i) {
        session.keys({"Enter"});
    }
    session.keys({"z"});
    ASSERT_TRUE(session.wait_for_text("122")) << session.screen();
    std::vector<std::string> rows = session.rows();
    ASSERT_EQ(rows.size(), 6u) << session.screen();
    EXPECT_EQ(rows, (std::vector<std::string>{"13", "13", "13", "13", "13", "122"})) << session.screen();

    session.resize(80, 25);
    // Rows that had left the short view must come back from the probe's own screen, as tmux keeps
    // no history here.
    ASSERT_TRUE(session.wait_for_text("ready\n120 13\n13")) << session.screen();
    rows = session.rows();
    ASSERT_GE(rows.size(), 11u);
    EXPECT_EQ(rows[0].rfind("probe ", 0), 0u) << session.screen();
    EXPECT_EQ(rows[1], "120 13");
    EXPECT_EQ(rows[9], "122");
    session.keys({"q"});
    ASSERT_TRUE(session.wait_for_text("122 113\nquit")) << session.screen();
}

TEST(TerminalConsole, StartsWhereTheCursorStands)
{
    TempDir scratch;
    // The shell prints two rows before the probe starts. They must stay, with the probe's first
    // row as the terminal's third and the status directly below "quit".
    TmuxSession session(80, 25, "sh -c " + shell_quote(framed(scratch, "printf 'one\\ntwo\\n'; " + PROBE + " keys")));
    ASSERT_TRUE(session.wait_for_text("ready")) << session.screen();
    session.keys({"x", "q"});
    ASSERT_TRUE(session.wait_for_text("status=0")) << session.screen();
    std::vector<std::string> rows = session.rows();
    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(rows[0], "one");
    EXPECT_EQ(rows[1], "two");
    EXPECT_EQ(rows[2].rfind("probe ", 0), 0u) << session.screen();
    EXPECT_EQ(rows[3], "120 113");
    EXPECT_EQ(rows[4], "quit");
    EXPECT_EQ(rows[5], "status=0");
}

TEST(TerminalConsole, CellsShowAsGlyphsNeverAsControls)
{
    struct Case {
        const char* locale;
        const char* shown;
    };
    // The bytes are octal 202, 1 and 33. UTF-8 shows them as é, ☺ and ←, the C locale as a
    // question mark each. The "[2J" behind the escape byte must appear as text; taken as a control
    // it would clear the terminal.
    const Case cases[] = {{"C.UTF-8", "\xc3\xa9\xe2\x98\xba\xe2\x86\x90[2Jab"}, {"C", "???[2Jab"}};
    for (const Case& c : cases) {
        TempDir scratch;
        std::string probe = std::string("LANG=") + c.locale + " " + PROBE + " print \"$(printf '\\202\\001\\033[2Jab')\"";
        TmuxSession session(80, 25, "sh -c " + shell_quote(framed(scratch, probe)));
        ASSERT_TRUE(session.wait_for_text("status=1")) << session.screen();
        std::vector<std::string> rows = session.rows();
        ASSERT_GE(rows.size(), 2u);
        // Row 0 is the probe's ready line, so the printed text is at index 1.
        EXPECT_EQ(rows[1], c.shown) << c.locale;
    }
}

TEST(TerminalConsole, ModesGivenBackWhenEndedBySignal)
{
    // SIGINT is sent with kill because Ctrl-C typed in this terminal reaches the probe as a key,
    // 3.
    for (int number : {SIGTERM, SIGHUP, SIGINT, SIGSEGV}) {
        TempDir scratch;
        // The exec keeps the process id, so the number that the shell writes with $$ is the
        // probe's own and the signal reaches the probe directly.
        std::string probe = "sh -c " + shell_quote("echo $$ > " + scratch.file("pid") + "; exec " + PROBE + " keys");
        TmuxSession session(80, 25, "sh -c " + shell_quote(framed(scratch, probe)));
        ASSERT_TRUE(session.wait_for_text("ready")) << session.screen();
        ASSERT_TRUE(wait_for_file(scratch.file("pid")));
        pid_t pid = std::atoi(read_file(scratch.file("pid")).c_str());
        ASSERT_GT(pid, 0);
        kill(pid, number);
        // The shell reports a child ended by a signal as 128 plus its number, so SIGTERM, 15,
        // gives "status=143".
        std::string status = "status=" + std::to_string(128 + number);
        EXPECT_TRUE(session.wait_for_text(status)) << number << "\n" << session.screen();
        ASSERT_TRUE(wait_for_file(scratch.file("after")));
        EXPECT_EQ(read_file(scratch.file("after")), read_file(scratch.file("before"))) << number;
    }
}

TEST(TerminalConsole, PipedKeysOnTheTerminal)
{
    TempDir scratch;
    // Only the input is a pipe here; the output is the terminal. The pipe's end finishes the probe
    // without a q, and the pipeline's status is that of the probe, its last command.
    TmuxSession session(80, 25, "sh -c " + shell_quote(framed(scratch, "printf 'ab\\r\\n' | " + PROBE + " keys")));
    ASSERT_TRUE(session.wait_for_text("status=0")) << session.screen();
    EXPECT_NE(session.screen().find("97 98 13\nend\nstatus=0"), std::string::npos) << session.screen();
    ASSERT_TRUE(wait_for_file(scratch.file("after")));
    EXPECT_EQ(read_file(scratch.file("after")), read_file(scratch.file("before")));
}

TEST(TerminalConsole, TerminalKeysIntoATranscript)
{
    // A narrow window is no matter of the transcript's.
    for (int width : {80, 40}) {
        TempDir scratch;
        std::string log = scratch.file("log");
        TmuxSession session(width, 25, "sh -c " + shell_quote(framed(scratch, PROBE + " keys > " + log)));
        ASSERT_TRUE(wait_for_file(scratch.file("before")));
        // Nothing on the screen tells when the probe reads: its first row does.
        ASSERT_TRUE(wait_for_file(log));
        session.keys({"x", "Enter", "C-c", "Left", "q"});
        ASSERT_TRUE(session.wait_for_text("status=0")) << session.screen();
        std::string output = read_file(log);
        EXPECT_EQ(output.rfind("probe ", 0), 0u) << output;
        // Left arrives as 0 75 although the output is a file: the keys are decoded because they
        // come from a terminal.
        EXPECT_EQ(after_ready(output), "120 13\n3 0 75 113\nquit\n") << width;
        EXPECT_EQ(session.screen().find("Window"), std::string::npos) << session.screen();
        ASSERT_TRUE(wait_for_file(scratch.file("after")));
        EXPECT_EQ(read_file(scratch.file("after")), read_file(scratch.file("before")));
    }
}

} // namespace
