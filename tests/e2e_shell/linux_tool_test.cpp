// tovrel as a Linux tool: --help and --version, keys typed at a terminal
// while the transcript goes down a pipe, and a transfer's progress in the
// terminal's title and nowhere in the transcript.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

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
        {{"--help"}, 0, "Usage: tovrel [port [rate]]"},
        {{"-h"}, 0, "Usage: tovrel [port [rate]]"},
        {{"1", "--help"}, 0, "Usage: tovrel [port [rate]]"},
        {{"--version"}, 0, "tovrel " TOVREL_VERSION},
        // Everything else keeps its rules: the banner, then the refusal.
        {{"5"}, 1, "Tovrel Transfer v1.00"},
        {{"-x"}, 1, "Tovrel Transfer v1.00"},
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
             "TOVREL_TIMEOUT", "TOVREL_PACE", "TOVREL_SIM_OPTIONS", "man tovrel"}) {
        EXPECT_NE(help.output.find(named), std::string::npos) << named;
    }
    EXPECT_NE(run_piped({"/usr/bin/env", "TOVREL_COM1=loopback", TOVREL, "5"}, "").output.find("\nbad IRQ number\n"),
        std::string::npos);
}

// tovrel with its keys from a pseudo-terminal (its controlling terminal)
// and its standard output into a pipe.
class TypedIntoPipe {
public:
    explicit TypedIntoPipe(const std::string& directory)
    {
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(output) != 0) {
            ADD_FAILURE() << "openpty or pipe";
            return;
        }
        child = fork();
        if (child == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            close(master);
            close(output[0]);
            if (chdir(directory.c_str()) != 0) {
                _exit(126);
            }
            setenv("TOVREL_COM1", "sim", 1);
            execl(TOVREL.c_str(), TOVREL.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(slave);
        close(output[1]);
        fcntl(output[0], F_SETFL, O_NONBLOCK);
    }
    ~TypedIntoPipe()
    {
        if (child > 0 && !ended) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(master);
        close(output[0]);
    }

    void type(const std::string& keys) const
    {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads both sides until the terminal has shown text; false after 20 s.
    bool terminal_shows(const std::string& text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (shown.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !pump(100)) {
                return shown.find(text) != std::string::npos;
            }
        }
        return true;
    }
    int wait_end()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            pump(20);
        }
        ended = true;
        while (pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string shown;      // what the terminal got
    std::string transcript; // what the pipe got

private:
    bool pump(int waitMillis)
    {
        pollfd watched[2] = {{master, POLLIN, 0}, {output[0], POLLIN, 0}};
        poll(watched, 2, waitMillis);
        bool any = false;
        char chunk[4096];
        ssize_t got;
        if ((watched[0].revents & POLLIN) && (got = read(master, chunk, sizeof chunk)) > 0) {
            shown.append(chunk, static_cast<size_t>(got));
            any = true;
        }
        while ((got = read(output[0], chunk, sizeof chunk)) > 0) {
            transcript.append(chunk, static_cast<size_t>(got));
            any = true;
        }
        return any || waitMillis > 0;
    }

    int master = -1;
    int output[2] = {-1, -1};
    pid_t child = -1;
    bool ended = false;
};

TEST(TypedIntoPipe, PromptAndKeysShowTitleTellsProgressTranscriptExact)
{
    char name[] = "/tmp/e2e-typed-XXXXXX";
    std::string directory = mkdtemp(name);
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
    std::filesystem::remove_all(directory);
}

} // namespace
