// The starter that tovrel's line backend calls for TOVREL_COMn=sim: it
// registers itself, serves the given fd on a thread, takes its misbehaviour
// from TOVREL_SIM_OPTIONS and logs to DIR/sim.log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/host/sim_hook.h"
#include "sim/protocol.h"
#include "tests/sim/sim_line.h"

namespace {

InProcessSimStarter registeredStarter = nullptr;

}  // namespace

// Stands in for the line backends' registry here.
void line_register_in_process_sim(InProcessSimStarter starter)
{
    registeredStarter = starter;
}

namespace {

using namespace simtest;
using sim::ACK;

struct Pair {
    int client = -1;
    int server = -1;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        server = fds[1];
    }
    ~Pair() { ::close(client); }
};

TEST(SimInProcess, StarterServesSessionAfterSessionWithOptionsFromTheEnvironment)
{
    ASSERT_NE(registeredStarter, nullptr) << "registered by a static initializer";
    TempDir dir;
    Pair pair;
    ::setenv("TOVREL_SIM_OPTIONS", "--junk-before-ack 2", 1);
    std::string error;
    bool started = registeredStarter(pair.server, dir.path(), error);
    ::unsetenv("TOVREL_SIM_OPTIONS");
    ASSERT_TRUE(started) << error;

    write_all(pair.client, {sim::OP_MOTOR, 1});
    EXPECT_EQ(read_exactly(pair.client, 3), (Bytes{1, 2, ACK}));
    write_all(pair.client, {sim::OP_QUIT, 0});
    EXPECT_EQ(read_exactly(pair.client, 3), (Bytes{3, 4, ACK}));
    // The line stays after a quit: a new session begins on it.
    write_all(pair.client, {sim::OP_MOTOR, 0});
    EXPECT_EQ(read_exactly(pair.client, 3), (Bytes{1, 2, ACK}));
    ::shutdown(pair.client, SHUT_WR);
    EXPECT_TRUE(read_to_end(pair.client).empty()) << "the thread closes its end when the line closes";

    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/df0.adf"));
    EXPECT_EQ(read_lines(dir.path() + "/sim.log"),
              (std::vector<std::string>{"SESSION START", "MOTOR 1", "QUIT", "SESSION END quit", "SESSION START",
                                        "MOTOR 0", "SESSION END closed"}));
}

TEST(SimInProcess, WithoutADirectoryAFreshStateServesTheDefaultFiles)
{
    ASSERT_NE(registeredStarter, nullptr);
    TempDir temporary;
    const char* saved = std::getenv("TMPDIR");
    std::string savedValue = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    Pair pair;
    std::string error;
    bool started = registeredStarter(pair.server, "", error);
    if (saved != nullptr) {
        ::setenv("TMPDIR", savedValue.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(started) << error;
    std::string name = "s/startup-sequence";
    write_all(pair.client, {sim::OP_GET_FILE, std::uint8_t(name.size())});
    EXPECT_EQ(read_exactly(pair.client, 1), Bytes{ACK});
    write_all(pair.client, Bytes(name.begin(), name.end()));
    Bytes answer = read_exactly(pair.client, 5);
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer[0], ACK);
    EXPECT_GT(answer[4], 0) << "the file is there";
    write_all(pair.client, {ACK});
    read_exactly(pair.client, answer[4]);
    write_all(pair.client, {ACK});
    ::shutdown(pair.client, SHUT_WR);
    EXPECT_TRUE(read_to_end(pair.client).empty());   // the server is done before its directory goes
}

TEST(SimInProcess, AFreshStateGoesWhenTheProgramEnds)
{
    ASSERT_NE(registeredStarter, nullptr);
    TempDir temporary;
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        Pair pair;
        std::string error;
        bool started = registeredStarter(pair.server, "", error);
        bool made = !std::filesystem::is_empty(temporary.path());
        std::exit(started && made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the state was made while the program ran";
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << "and removed at its end";
}

TEST(SimInProcess, BadOptionsAreRefusedWithTheSettingsName)
{
    ASSERT_NE(registeredStarter, nullptr);
    TempDir dir;
    Pair pair;
    ::setenv("TOVREL_SIM_OPTIONS", "--delay never", 1);
    std::string error;
    EXPECT_FALSE(registeredStarter(pair.server, dir.path(), error));
    ::unsetenv("TOVREL_SIM_OPTIONS");
    EXPECT_NE(error.find("TOVREL_SIM_OPTIONS"), std::string::npos) << error;
    ::close(pair.server);
}

}  // namespace
