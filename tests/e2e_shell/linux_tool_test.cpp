// tovrel as a Linux tool: --help and --version, keys typed at a terminal
// while the transcript goes down a pipe, and a transfer's progress in the
// terminal's title and nowhere in the transcript.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string TOVREL = TOVREL_PROGRAM;

struct InformationCase {
    std::vector<std::string> arguments;
    int status;
    std::string firstLine;
};

TEST(Information, HelpVersionAndOtherArgumentsAsBefore)
{
    const InformationCase cases[] = {
        {{"--help"}, 0, "Usage: tovrel [port [rate]] [options]"},
        {{"-h"}, 0, "Usage: tovrel [port [rate]] [options]"},
        {{"1", "--help"}, 0, "Usage: tovrel [port [rate]] [options]"},
        {{"--version"}, 0, "tovrel " TOVREL_VERSION},
        {{"-V"}, 0, "tovrel " TOVREL_VERSION},
        // Port and rate words keep their rules: the banner, then the refusal.
        {{"5"}, 1, "Tovrel Transfer v1.00"},
        {{"1", "10"}, 1, "Tovrel Transfer v1.00"},
    };
    for (const InformationCase& one : cases) {
        std::vector<std::string> command = {"/usr/bin/env", "TOVREL_COM1=loopback", TOVREL};
        command.insert(command.end(), one.arguments.begin(), one.arguments.end());
        PipedRun run = run_piped(command, "");
        EXPECT_EQ(run.status, one.status) << one.arguments[0];
        EXPECT_EQ(run.output.substr(0, run.output.find('\n')), one.firstLine) << one.arguments[0];
    }
    PipedRun help = run_piped({TOVREL, "--help"}, "");
    for (const char* named : {"9 = 115200", "6 = 19200 (default)", "TOVREL_COM1", "tcp-listen:", "sim[:DIR]",
             "TOVREL_TIMEOUT", "TOVREL_PACE", "TOVREL_SIM_OPTIONS", "man tovrel", "--device PATH", "--baud BITS",
             "--command", "--stop-on-error", "--ports"}) {
        EXPECT_NE(help.output.find(named), std::string::npos) << named;
    }
    EXPECT_NE(run_piped({"/usr/bin/env", "TOVREL_COM1=loopback", TOVREL, "5"}, "").output.find("\nbad IRQ number\n"),
        std::string::npos);
}

// tovrel with its keys from a pseudo-terminal (its controlling terminal)
// and its standard output into a pipe.
class TypedIntoPipe {
public:
    explicit TypedIntoPipe(const std::string& directory) : child({TOVREL}, options(directory)) {}

    void type(const std::string& keys) { child.write_input(keys); }
    // Reads both sides until the terminal has shown text; false after 20 s.
    bool terminal_shows(const std::string& text)
    {
        bool shows = child.wait_for_terminal(text);
        take();
        return shows;
    }
    int wait_end()
    {
        int status = child.finish(std::chrono::seconds(20));
        take();
        return child.signalled() ? -1 : status;
    }

    std::string shown;      // what the terminal got
    std::string transcript; // what the pipe got

private:
    static ChildProcess::Options options(const std::string& directory)
    {
        ChildProcess::Options options;
        // A terminal that takes escapes, whatever the test's own TERM.
        options.env = {"TOVREL_COM1=sim", "TERM=xterm"};
        options.directory = directory;
        options.input = ChildProcess::Input::TERMINAL;
        return options;
    }
    void take()
    {
        shown = child.terminal_text();
        transcript = child.output();
    }

    ChildProcess child;
};

TEST(TypedIntoPipe, PromptAndKeysShowTitleTellsProgressTranscriptExact)
{
    TempDir scratch;
    std::string directory = scratch.path();
    {
        TypedIntoPipe run(directory);
        // Before Enter, nothing of the row is in the transcript, yet the
        // terminal shows it as typed.
        ASSERT_TRUE(run.terminal_shows("\r->")) << run.shown;
        run.type("getr");
        ASSERT_TRUE(run.terminal_shows("-> getr")) << run.shown;
        EXPECT_EQ(run.transcript.find("-> getr"), std::string::npos);
        run.type("om k.rom\r");
        // The title is given back at the next prompt.
        ASSERT_TRUE(run.terminal_shows("\x1b]2;tovrel\x07")) << run.shown;
        run.type("quit\r");
        EXPECT_EQ(run.wait_end(), 0);

        // The title told the ROM's progress, then was given back.
        size_t title = run.shown.find("\x1b]2;tovrel: ");
        ASSERT_NE(title, std::string::npos) << run.shown;
        EXPECT_NE(run.shown.find("of 512.0 KiB", title), std::string::npos);
        size_t restored = run.shown.find("\x1b]2;tovrel\x07\x1b[23;0t", title);
        EXPECT_NE(restored, std::string::npos);
        EXPECT_LT(run.shown.find("\x1b[22;0t"), title);

        EXPECT_EQ(run.transcript,
            "Tovrel Transfer v1.00\n"
            "--- IBM client --- (type \"Help\" for help)\n"
            "\n"
            "-> getrom k.rom\n"
            "All done.\n"
            "-> quit\n");
    }
    EXPECT_EQ(std::filesystem::file_size(directory + "/k.rom"), 524288u);
}

} // namespace
