// tovrel as scripts and Linux habits use it: -D and -b, refused options,
// -c and -e, and the lines on standard error for what the screen does not
// tell a script, on pipes and typed into a real pseudo-terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_tovrel.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string TOVREL = TOVREL_BINARY;
const std::string BANNER = "Tovrel Transfer v1.00\n--- IBM client --- (type \"Help\" for help)\n\n";
const std::string NO_QUIT = "tovrel: input ended without quit: the AMIGA's server program is still running\n";
const std::string SHORT_USAGE =
    "Usage: tovrel [-D PATH] [-b BITS] [-c 'CMD; ...'] [-e] [port [rate]]\nTry 'tovrel --help' for more.\n";

// The trace's marks of the port's line and of its rate.
std::string line_marks(const std::string& trace)
{
    std::string marks;
    for (const char* mark : {"# COM", "# line "}) {
        const size_t at = trace.find(mark);
        // A missing mark ends the text with a note such as "(no # COM)", so the comparison fails
        // and shows which one was absent.
        if (at == std::string::npos) return marks + "(no " + mark + ")";
        const size_t end = trace.find_first_of(",\n", at);
        marks += trace.substr(at + 2, end - at - 2) + "; ";
    }
    return marks;
}

TEST(Options, DeviceAndBaudChooseTheLineAsTheSettingAndTheRateNumberDo)
{
    struct Case {
        std::vector<std::string> settings;
        std::vector<std::string> arguments;
        std::string marks;
    };
    // Rate number 9 stands for 115200 bit/s, so the first four cases must leave the same marks.
    const std::string com1At115200 = "COM1 (TOVREL_COM1=loopback); line 115200 bit/s 8N1; ";
    // -D sets the line of the port that is given, or of COM1 without one, hence TOVREL_COM2 to
    // TOVREL_COM4 in the marks. Port and rate words may stand before or after the options: in "-b
    // 300 3" the 3 is the port. "-1" is a rate word for 110 bit/s, not an option, with or without
    // "--" before it. With no rate at all the line runs at 19200.
    const Case cases[] = {
        {{"TOVREL_COM1=loopback"}, {"1", "9"}, com1At115200},
        {{}, {"-D", "loopback", "-b", "115200"}, com1At115200},
        {{}, {"--device=loopback", "--baud", "115200"}, com1At115200},
        {{"TOVREL_COM1=/dev/tovrel-no-such-device"}, {"-b115200", "-Dloopback"}, com1At115200}, // -D wins
        {{}, {"-D", "loopback"}, "COM1 (TOVREL_COM1=loopback); line 19200 bit/s 8N1; "},
        {{}, {"2", "-1", "-D", "loopback"}, "COM2 (TOVREL_COM2=loopback); line 110 bit/s 8N1; "},
        {{}, {"-b", "300", "3", "-D", "loopback"}, "COM3 (TOVREL_COM3=loopback); line 300 bit/s 8N1; "},
        {{}, {"04", "-D", "loopback"}, "COM4 (TOVREL_COM4=loopback); line 19200 bit/s 8N1; "},
        {{}, {"-D", "loopback", "--", "4", "-1"}, "COM4 (TOVREL_COM4=loopback); line 110 bit/s 8N1; "},
    };
    for (const Case& one : cases) {
        // A new directory for each case, so that the marks read back are this run's own.
        TempDir scratch("tovrel-options");
        std::vector<std::string> settings = one.settings;
        settings.push_back("TOVREL_TRACE=" + scratch.file("trace"));
        // A loopback line echoes the extended link's question: not asked.
        settings.push_back("TOVREL_LINK=seed");
        const TovrelRun run = run_tovrel(settings, one.arguments, "ok\nquit\n");
        const std::string label = testing::PrintToString(one.arguments);
        EXPECT_EQ(run.status, 0) << label << run.errors;
        EXPECT_EQ(run.output, BANNER + "-> ok\n-> quit\n") << label;
        EXPECT_EQ(line_marks(file_text(scratch.file("trace"))), one.marks) << label;
    }
}

TEST(Options, ARefusedOptionIsOneLineAndTheUsageBeforeTheBanner)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string refusal;
    };
    // Letters may be joined, and the first unknown one is named: "-ex" passes e and stops at x. A
    // long option is named without its value. "-9x" is no number, so it is read as option letters,
    // and it is refused ahead of the bad port word "+1". In the last case 9600 and rate number 5
    // are the same rate, yet giving both is still refused.
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"1", "--bogus=3"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-ex", "1"}, "unknown option '-x'"},
        {{"--device=loopback", "-xe"}, "unknown option '-x'"},
        {{"-e", "--device"}, "option '--device' needs a value"},
        {{"+1", "-9x"}, "unknown option '-9'"},
        {{"-D"}, "option '-D' needs a value"},
        {{"--baud"}, "option '--baud' needs a value"},
        {{"-c"}, "option '-c' needs a value"},
        {{"-D", ""}, "-D needs a device, such as /dev/ttyUSB0"},
        {{"-b", "600"}, "-b 600: the rates are 110, 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 bit/s"},
        {{"-b", "9600x"}, "-b 9600x: the rates are 110, 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 bit/s"},
        {{"-b", "9600", "1", "5"}, "the rate is given twice: -b 9600 and 5"},
    };
    for (const Case& one : cases) {
        // The port itself is usable, so a refusal can come only from the options.
        const TovrelRun run = run_tovrel({"TOVREL_COM1=loopback"}, one.arguments, "quit\n");
        const std::string label = testing::PrintToString(one.arguments);
        EXPECT_EQ(run.status, 1) << label;
        EXPECT_EQ(run.output, "") << label;
        EXPECT_EQ(run.errors, "tovrel: " + one.refusal + "\n" + SHORT_USAGE) << label;
    }
}

// What a session on pipes tells standard error: the transcript stays the
// screen's, and the status counts what did not run.
struct ScriptCase {
    const char* label;
    std::vector<std::string> arguments;
    std::string input;
    std::string output; // after the banner
    std::string errors;
    // 0 when all went well, 2 when a line was not run or a command failed, 1 when start-up refused
    // a setting; a missing quit alone leaves it 0.
    int status;
};

// Each case runs in a fresh working directory: "md" and "dir" use relative names, and directories
// left by one case would change the listings and counts of the next.
void run_scripts(const std::vector<ScriptCase>& cases)
{
    for (const ScriptCase& one : cases) {
        TempDir scratch("tovrel-script");
        const TovrelRun run = run_tovrel({"TOVREL_COM1=sim"}, one.arguments, one.input, scratch.path());
        EXPECT_EQ(run.output, BANNER + one.output) << one.label;
        EXPECT_EQ(run.errors, one.errors) << one.label;
        EXPECT_EQ(run.status, one.status) << one.label;
    }
}

TEST(Scripts, WhatTheScreenDoesNotTellIsSaidOnStandardError)
{
    const std::string x76(76, 'x');
    // 9 characters of "sendfile " and 70 of x make the 79 that are kept; the whole line typed has
    // 85.
    const std::string cutLine = "sendfile " + x76.substr(0, 70);
    // The transcript wraps at 80 columns. After "-> " a row has room for 77 characters, so the
    // last 2 of a 79-character line fall on the next row; in the deletion error, 16 characters and
    // 64 of the name fill the row and 11 are left over. Of the directories s and t.x, "dir" leaves
    // out two and "dir *.x" one, while "dir *.y" matches neither and so says nothing.
    run_scripts({
        {"unknown command", {}, "bogus 1\nquit\n", "-> bogus 1\n-> quit\n", "tovrel: unknown command 'bogus'\n", 2},
        {"an empty line is none", {}, "\n  \nquit\n", "->\n->\n-> quit\n", "", 0},
        {"a cut line does not run", {}, "sendfile " + x76 + "\nquit\n",
         "-> " + cutLine.substr(0, 77) + "\n" + cutLine.substr(77) + "\n-> quit\n",
         "tovrel: line longer than 79 characters, not run: '" + cutLine + "'\n", 2},
        {"79 characters run", {}, "del " + std::string(75, 'y') + "\nquit\n",
         "-> del " + std::string(73, 'y') + "\nyy\nError deleting \"" + std::string(64, 'y') + "\n" + std::string(11, 'y') +
             "\"\n-> quit\n",
         "", 2},
        {"no quit", {}, "md s\n", "-> md s\n->\n", NO_QUIT, 0},
        {"directories", {}, "md s\nmd t.x\ndir\ndir *.x\ndir *.y\nquit\n",
         "-> md s\n-> md t.x\n-> dir\nDirectory listing of \"*.*\":\n\n-> dir *.x\nDirectory listing of \"*.x\":\n\n"
         "-> dir *.y\nDirectory listing of \"*.y\":\n\n-> quit\n",
         "tovrel: 2 directories not shown\ntovrel: 1 directory not shown\n", 0},
        {"a refused setting", {"1", "10"}, "quit\n", "Invalid Baud Rate\n",
         "tovrel: Invalid Baud Rate\ntovrel: rates are numbers 0 to 9: 0 = 110, 1 = 300, 2 = 1200, 3 = 2400, "
         "4 = 4800, 5 = 9600, 6 = 19200, 7 = 38400, 8 = 57600, 9 = 115200 bit/s\n", 1},
    });
}

// "help" is checked apart: its text is long, the line after it is the point.
TEST(Scripts, HelpsPauseTakesNoByteOfAPipedLine)
{
    TempDir scratch("tovrel-script");
    // Were the pause to take one byte of the pipe, "md made" would arrive as "d made" and no
    // directory would appear.
    const TovrelRun run = run_tovrel({"TOVREL_COM1=sim"}, {}, "help\nmd made\nquit\n", scratch.path());
    EXPECT_NE(run.output.find("--- Press any key ---\nAMIGA:\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\n-> md made\n-> quit\n"), std::string::npos) << run.output;
    EXPECT_TRUE(std::filesystem::is_directory(scratch.file("made")));
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.status, 0);
}

TEST(Scripts, CommandsOfMinusCAndTheStopOfMinusE)
{
    // A stop gives this line without the one about a missing quit, although quit was never
    // reached.
    const std::string stopped = "tovrel: stopped at 'del nothere', which failed\n";
    // Commands are split at ";", with blanks around them and empty pieces dropped, so the first
    // case runs four. Several -c options run in the order given. Commands from -c stop at the
    // first failure even without -e; a piped script goes on to its end unless -e is given, and the
    // status is 2 either way.
    run_scripts({
        {"-c", {"-c", "md s ; md s/t;;cd s; quit"}, "bogus\n", "-> md s\n-> md s/t\n-> cd s\n-> quit\n", "", 0},
        {"-c without quit", {"-c", "motoron"}, "", "-> motoron\n->\n", NO_QUIT, 0},
        {"-c stops", {"-c", "md s; del nothere; md t; quit"}, "",
         "-> md s\n-> del nothere\nError deleting \"nothere\"\n", stopped, 2},
        {"-c stops at an unknown command", {"-c", "bogus; quit"}, "", "-> bogus\n",
         "tovrel: unknown command 'bogus'\ntovrel: stopped at 'bogus', which failed\n", 2},
        {"-c and -e", {"-e", "--command", "md s", "-c", "del nothere; quit"}, "",
         "-> md s\n-> del nothere\nError deleting \"nothere\"\n", stopped, 2},
        {"a piped script runs to its end", {}, "del nothere\nmd t\nquit\n",
         "-> del nothere\nError deleting \"nothere\"\n-> md t\n-> quit\n", "", 2},
        {"-e stops it", {"--stop-on-error"}, "del nothere\nmd t\nquit\n", "-> del nothere\nError deleting \"nothere\"\n",
         stopped, 2},
        {"-e after all went well", {"-e"}, "md t\nquit\n", "-> md t\n-> quit\n", "", 0},
    });
}

// Names typed in UTF-8 reach the PC's files in its own characters, which
// the host spells in UTF-8 again; a character the PC lacks is refused.
TEST(Scripts, Utf8NamesOnAPipeAndInAPseudoTerminal)
{
    // The literal is split before "e" because a hex escape takes in every hex digit that follows;
    // the same goes for the "d" below.
    const std::string grosse = "gr\xc3\xb6\xc3\x9f" "e";
    // Code page 437 has the second letter but not the first and last, so one name tests both
    // outcomes.
    const std::string lodz = "\xc5\x82\xc3\xb3" "d\xc5\xba";
    for (bool terminal : {false, true}) {
        TempDir scratch("tovrel-utf8");
        // The options are built here because run_tovrel offers only a pipe.
        ChildProcess::Options options;
        // A fixed UTF-8 locale keeps the result independent of the one the tests are started in.
        options.env = {"TOVREL_COM1=sim", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
        options.unset = {"TOVREL_*"};
        options.directory = scratch.path();
        options.input = terminal ? ChildProcess::Input::TERMINAL : ChildProcess::Input::PIPE;
        options.errors = ChildProcess::Errors::COLLECT;
        // The Enter key of a raw terminal sends a carriage return, while lines on a pipe end in a
        // line feed.
        const std::string end = terminal ? "\r" : "\n";
        ChildProcess child({TOVREL}, options);
        // Keys typed before the terminal is raw would be cooked.
        if (terminal) {
            ASSERT_TRUE(child.wait_for_terminal("->")) << child.terminal_text();
        }
        child.write_input("md " + grosse + end);
        child.write_input("md " + lodz + end);
        child.write_input("md caf\xe9" + end); // Latin-1: no UTF-8
        child.write_input("quit" + end);
        if (!terminal) child.close_input();
        const int status = child.finish();
        const std::string label = terminal ? "terminal" : "pipe";
        EXPECT_EQ(status, 2) << label;
        EXPECT_TRUE(std::filesystem::is_directory(scratch.file(grosse))) << label;
        int made = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch.path())) ++made;
        // One entry means that neither refused line made a directory under a shortened name.
        EXPECT_EQ(made, 1) << label;
        // Characters that are refused are missing from the echo, so the second name shows only its
        // two middle letters. The transcript must be the same on a pipe and in a terminal.
        EXPECT_EQ(child.output(), BANNER + "-> md " + grosse + "\n-> md \xc3\xb3" "d\n-> md caf\n-> quit\n") << label;
        // Both characters lacking in one line are reported together, in a single message. The lone
        // byte 0xE9 is reported as a byte, since it forms no character in UTF-8.
        EXPECT_EQ(child.errors(),
                  "tovrel: '\xc5\x82' (U+0142), '\xc5\xba' (U+017A): not in the PC's code page (437), line not run: "
                  "'md \xc3\xb3" "d'\n"
                  "tovrel: byte 0xE9: not in the PC's code page (437), line not run: 'md caf'\n")
            << label;
    }
}

} // namespace
