// cd, del, dir and md typed into the built client, on a host tree with
// mixed-case names: the command line arrives lowercased, and the names are
// found all the same. The serial line is a pseudo-terminal that nobody
// answers; these commands never use it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/files/host_tree.h"

extern char** environ;

namespace {

using Commands = HostTree;

constexpr int DEADLINE_SECONDS = 30;

// Runs the client in the tree's root with input as its keys; its transcript
// (standard output is no terminal) when it ends by itself within the deadline.
bool run_client(const std::string& root, const std::string& input, std::string& transcript)
{
    int line = posix_openpt(O_RDWR | O_NOCTTY);
    if (line < 0 || grantpt(line) != 0 || unlockpt(line) != 0) {
        return false;
    }
    std::string lineSetting = std::string("TOVREL_COM1=") + ptsname(line);
    std::vector<std::string> envStrings{lineSetting};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("TOVREL_", 0) != 0) {
            envStrings.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    char program[] = TOVREL_BINARY;
    char* argv[] = {program, nullptr};
    pid_t child;
    int spawned = posix_spawn(&child, TOVREL_BINARY, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(line);
        return false;
    }
    bool written = write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(in[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DEADLINE_SECONDS);
    bool ended = false;
    while (!ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        ssize_t count = read(out[0], buffer, sizeof buffer);
        if (count <= 0) {
            ended = true;
        } else {
            transcript.append(buffer, count);
        }
    }
    if (!ended) {
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    close(line);
    return written && ended && WIFEXITED(status);
}

TEST_F(Commands, FindMixedCaseNamesFromALowercasedLine)
{
    make_file("WB13.adf", "image");
    make_dir("Sub");
    make_file("Sub/FILE.TXT", "inner");
    make_dir("Games");
    make_file("Games/Level1.dat", "level");
    make_file("Games/Level2.dat", "level");

    std::string transcript;
    ASSERT_TRUE(run_client(root,
                           "cd GAMES\r\ncd\r\ndir ..\\SUB\r\ndel ..\\WB13.ADF\r\ndel ..\\Sub\r\n"
                           "md ..\\NewDir\r\nmd ..\\games\r\ndir\r\ncd \\\r\ncd\r\n",
                           transcript))
        << transcript;

    std::string below = dos("@").substr(2);  // "\tmp\..."
    for (const std::string& expected : {
             "Current dir: \"C:" + below + "\\Games\"",
             std::string("Directory listing of \"..\\sub\\*.*\":"),
             std::string("        FILE.TXT"),
             std::string("Error deleting \"..\\sub\""),
             std::string("Error creating \"..\\games\""),
             std::string("Directory listing of \"*.*\":"),
             std::string("      Level1.dat      Level2.dat"),
             std::string("Current dir: \"C:\\\""),
         }) {
        EXPECT_NE(transcript.find(expected), std::string::npos) << expected << "\nin\n" << transcript;
    }
    EXPECT_EQ(transcript.find("Error deleting \"..\\wb13.adf\""), std::string::npos) << transcript;
    EXPECT_FALSE(exists("WB13.adf"));
    EXPECT_TRUE(is_file("Sub/FILE.TXT"));
    EXPECT_TRUE(is_dir("newdir")) << "made as typed, and typed is lowercased";
    EXPECT_FALSE(exists("games"));
}

}  // namespace
