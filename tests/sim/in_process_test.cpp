// The starter that tovrel hands its line backends for TOVREL_COMn=sim: it
// serves the given fd on a thread, takes its misbehaviour from
// TOVREL_SIM_OPTIONS and logs to DIR/sim.log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>

#include "sim/in_process.h"
#include "sim/protocol.h"
#include "sim/remote_name.h"
#include "tests/sim/sim_line.h"

namespace {

using namespace simtest;
using sim::ACK;

// A connected stream pair: the test speaks on client and gives server to sim_in_process_start. The
// destructor closes client alone, since after a successful start the serving thread closes the
// other end. Where the start is refused, the test closes server itself.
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
    TempDir dir;
    Pair pair;
    ::setenv("TOVREL_SIM_OPTIONS", "--junk-before-ack 2", 1);
    std::string error;
    // The setting is there only for the length of this call, so the starter has to read it now. It
    // is cleared before the ASSERT below, which returns on failure and would otherwise leave it
    // set for later tests.
    bool started = sim_in_process_start(pair.server, dir.path(), error);
    ::unsetenv("TOVREL_SIM_OPTIONS");
    ASSERT_TRUE(started) << error;

    write_all(pair.client, {sim::OP_MOTOR, 1});
    // The junk bytes count upwards through a session: 1, 2 before the first ACK, then 3, 4 before
    // the second. The next session begins at 1, 2 again, which shows that its state is new too.
    EXPECT_EQ(read_exactly(pair.client, 3), (Bytes{1, 2, ACK}));
    write_all(pair.client, {sim::OP_QUIT, 0});
    EXPECT_EQ(read_exactly(pair.client, 3), (Bytes{3, 4, ACK}));
    // The line stays after a quit: a new session begins on it.
    write_all(pair.client, {sim::OP_MOTOR, 0});
    EXPECT_EQ(read_exactly(pair.client, 3), (Bytes{1, 2, ACK}));
    ::shutdown(pair.client, SHUT_WR);
    // Only the writing side was shut, so the server sees the end of the line while client can
    // still read. This read returns once the server has closed its end, so the log is looked at
    // after the last session is over.
    EXPECT_TRUE(read_to_end(pair.client).empty()) << "the thread closes its end when the line closes";

    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/df0.adf"));
    EXPECT_EQ(read_lines(dir.path() + "/sim.log"),
              (std::vector<std::string>{"SESSION START", "MOTOR 1", "QUIT", "SESSION END quit", "SESSION START",
                                        "MOTOR 0", "SESSION END closed"}));
}

TEST(SimInProcess, WithoutADirectoryAFreshStateServesTheDefaultFiles)
{
    TempDir temporary;
    const char* saved = std::getenv("TMPDIR");
    // A copy, because setenv may invalidate the pointer that getenv gave. Afterwards saved serves
    // only to tell an unset TMPDIR from an empty one.
    std::string savedValue = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    Pair pair;
    std::string error;
    bool started = sim_in_process_start(pair.server, "", error);
    // Put back before the ASSERT, which would return and leave later tests with a TMPDIR whose
    // directory is gone.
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
    // A short read must stop the test here, before answer is indexed.
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer[0], ACK);
    EXPECT_GT(answer[4], 0) << "the file is there";
    write_all(pair.client, {ACK});
    // The size comes high byte first, so its last byte alone is the length of a file under 256
    // bytes.
    read_exactly(pair.client, answer[4]);
    write_all(pair.client, {ACK});
    ::shutdown(pair.client, SHUT_WR);
    EXPECT_TRUE(read_to_end(pair.client).empty());   // the server is done before its directory goes
}

TEST(SimInProcess, AFreshStateGoesWhenTheProgramEnds)
{
    TempDir temporary;
    // The state is removed when a program ends, so a child has to end for the test to see it.
    // std::exit runs the exit handlers and static destructors but not those of locals: client is
    // still open at that moment, and the child's copy of temporary doesn't delete the directory
    // that the parent looks into.
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        Pair pair;
        std::string error;
        bool started = sim_in_process_start(pair.server, "", error);
        // Noted before the exit: finding the directory empty afterwards proves a removal only if
        // something was in it.
        bool made = !std::filesystem::is_empty(temporary.path());
        std::exit(started && made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the state was made while the program ran";
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << "and removed at its end";
}

// Puts name with data over a fresh line to the state, then closes the line
// and waits for the server to let go of it.
void put_then_close(const std::string& stateDir, const std::string& name, const Bytes& data)
{
    Pair pair;
    std::string error;
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(sim_in_process_start(pair.server, stateDir, error)) << error;
    write_all(pair.client, {sim::OP_PUT_FILE, std::uint8_t(name.size())});
    EXPECT_EQ(read_exactly(pair.client, 1), Bytes{ACK});
    write_all(pair.client, concat({size_bytes(std::uint32_t(data.size())), Bytes(name.begin(), name.end())}));
    EXPECT_EQ(read_exactly(pair.client, 1), Bytes{ACK});
    write_all(pair.client, data);
    EXPECT_EQ(read_exactly(pair.client, 1), Bytes{ACK});
    ::shutdown(pair.client, SHUT_WR);
    // Waiting here lets the next line start only after this session has ended.
    EXPECT_TRUE(read_to_end(pair.client).empty());
}

Bytes get_over_new_line(const std::string& stateDir, const std::string& name)
{
    Pair pair;
    std::string error;
    // EXPECT, since ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(sim_in_process_start(pair.server, stateDir, error)) << error;
    write_all(pair.client, {sim::OP_GET_FILE, std::uint8_t(name.size())});
    EXPECT_EQ(read_exactly(pair.client, 1), Bytes{ACK});
    write_all(pair.client, Bytes(name.begin(), name.end()));
    Bytes answer = read_exactly(pair.client, 5);
    // The empty result differs from what the callers put, so their comparison fails too.
    if (answer.size() != 5) {
        return {};
    }
    write_all(pair.client, {ACK});
    Bytes data = read_exactly(pair.client, answer[4]);   // shorter than a block
    write_all(pair.client, {ACK});
    ::shutdown(pair.client, SHUT_WR);
    EXPECT_TRUE(read_to_end(pair.client).empty());
    return data;
}

TEST(SimInProcess, ALineOpenedAgainFindsTheStateAsItWasLeft)
{
    TempDir dir;
    put_then_close(dir.path(), "kept", {1, 2, 3});
    EXPECT_EQ(get_over_new_line(dir.path(), "kept"), (Bytes{1, 2, 3}));
    // Both sessions stand in one log: the second start adds to it and doesn't empty it.
    EXPECT_EQ(read_lines(dir.path() + "/sim.log"),
              (std::vector<std::string>{"SESSION START", "PUT_FILE \"kept\" 3 bytes", "SESSION END closed",
                                        "SESSION START", "GET_FILE \"kept\" 3 bytes", "SESSION END closed"}));
}

TEST(SimInProcess, ALineOpenedAgainWithoutADirectoryFindsTheSameFreshState)
{
    // In a child of its own, started before any server thread, so that its
    // fresh state goes when it ends.
    TempDir temporary;
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        put_then_close("", "kept", {4, 5});
        bool same = get_over_new_line("", "kept") == Bytes{4, 5};
        std::size_t states = 0;
        // A second start that made a state of its own would show as a second entry here.
        for (const auto& entry : std::filesystem::directory_iterator(temporary.path())) {
            (void)entry;
            ++states;
        }
        // Failures of the helpers' EXPECTs are recorded in the child's memory, where the parent
        // can't see them, so they are carried over in the exit code.
        std::exit(same && states == 1 && !::testing::Test::HasFailure() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "one fresh state, found again";
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << "and removed at the end";
}

// A program that ends while its AMIGA is half-way through a put (a client
// that abandoned a sendfile, then quit): the put's temporary goes with it,
// whether the state is the program's own or a directory that stays.
TEST(SimInProcess, APutInProgressWhenTheProgramEndsLeavesNoTemporary)
{
    for (bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "a fresh state" : "a given directory");
        TempDir dir;
        // Either way the state lies below dir, so one search from there covers both cases.
        std::string stateDir = fresh ? "" : dir.path() + "/state";
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv("TMPDIR", dir.path().c_str(), 1);
            Pair pair;
            std::string error;
            if (!sim_in_process_start(pair.server, stateDir, error)) {
                std::_Exit(1);
            }
            std::string name = "s/startup-sequence";
            write_all(pair.client, {sim::OP_PUT_FILE, std::uint8_t(name.size())});
            bool begun = read_exactly(pair.client, 1) == Bytes{ACK};
            // Three tracks are announced and only one is sent, which keeps the put unfinished.
            write_all(pair.client, concat({size_bytes(3 * sim::TRACK_SIZE), Bytes(name.begin(), name.end())}));
            // The second ACK comes once the temporary is made.
            begun = begun && read_exactly(pair.client, 1) == Bytes{ACK};
            write_all(pair.client, pattern(sim::TRACK_SIZE, 1));
            begun = begun && read_exactly(pair.client, 1) == Bytes{ACK};
            std::exit(begun ? 0 : 2);   // the line still open, the server waiting for the next block
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the put was under way";
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            // rfind from position 0 can match only at the start, so this asks whether the name
            // begins with the prefix.
            if (entry.path().filename().string().rfind(SIM_PUT_PREFIX, 0) == 0) {
                left.push_back(entry.path().string());
            }
        }
        // The message is evaluated only on failure, when left has a first element.
        EXPECT_TRUE(left.empty()) << left.front();
        if (!fresh) {
            std::vector<std::string> kept = read_lines(stateDir + "/files/s/startup-sequence");
            EXPECT_FALSE(kept.empty() || kept.front() != "; Startup-sequence of the simulated AMIGA")
                << "the old file stays";
        }
    }
}

TEST(SimInProcess, ALogThatIsALinkIsRefusedAndNotWritten)
{
    TempDir dir;
    TempDir outside;
    write_file(outside.path() + "/kept", {1, 2});
    // A starter that followed the link would write its log into kept, outside the state.
    std::filesystem::create_symlink(outside.path() + "/kept", dir.path() + "/sim.log");
    Pair pair;
    std::string error;
    EXPECT_FALSE(sim_in_process_start(pair.server, dir.path(), error));
    EXPECT_NE(error.find("sim.log"), std::string::npos) << error;
    EXPECT_EQ(read_file(outside.path() + "/kept"), (Bytes{1, 2}));
    ::close(pair.server);
}

TEST(SimInProcess, BadOptionsAreRefusedWithTheSettingsName)
{
    TempDir dir;
    Pair pair;
    ::setenv("TOVREL_SIM_OPTIONS", "--delay never", 1);
    std::string error;
    // "never" is no delay, so the start fails, and the error has to name the variable that the bad
    // option came from.
    EXPECT_FALSE(sim_in_process_start(pair.server, dir.path(), error));
    ::unsetenv("TOVREL_SIM_OPTIONS");
    EXPECT_NE(error.find("TOVREL_SIM_OPTIONS"), std::string::npos) << error;
    ::close(pair.server);
}

}  // namespace
