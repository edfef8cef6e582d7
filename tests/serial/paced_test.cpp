// Paced lines on the built program against the simulated AMIGA, in process
// and over TCP: blocks far longer than any catch-up, both ways, again and
// again, at 115200 and 19200; and a paced session that takes the time its
// rate gives, no less and not much more.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int BITS_PER_CHARACTER = 10;  // 8N1: start, 8 data, stop
constexpr auto PROGRAM_LIMIT = std::chrono::seconds(120);

struct Rate {
    const char* code;  // the program's rate argument
    int bitsPerSecond;
};
constexpr Rate FAST{"9", 115200};
constexpr Rate SLOW{"6", 19200};

std::string read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

// tovrel-amiga-sim --listen on a free loopback port.
class ListeningSim {
public:
    explicit ListeningSim(const fs::path& state)
        : sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--state", state.string(), "--log", "/dev/null"})
    {
        // Its first lines name the state, then the address.
        const std::string prefix = "listening ";
        for (std::string line = sim.line(); !line.empty(); line = sim.line()) {
            if (line.rfind(prefix, 0) == 0) {
                address = line.substr(prefix.size());
                break;
            }
        }
    }
    std::string address;  // HOST:PORT, empty when it did not start

private:
    ChildProcess sim;
};

struct ProgramRun {
    int status;  // exit status, -1 after a signal or the time limit
    double seconds;
    std::string output;
};

// The program in `pc` with `commands` typed, COM1 on `line`.
ProgramRun run_program(const fs::path& pc, const std::string& line, const Rate& rate, const std::string& commands)
{
    ChildProcess::Options options;
    options.env = {"TOVREL_COM1=" + line, "TOVREL_TIMEOUT=5"};
    options.unset = {"TOVREL_*"};
    options.directory = pc.string();
    options.input = ChildProcess::Input::PIPE;
    options.keys = {{std::chrono::milliseconds(0), commands}};
    options.errors = ChildProcess::Errors::MERGE;
    const auto start = std::chrono::steady_clock::now();
    ChildProcess program({TOVREL_BINARY, "1", rate.code}, options);
    const int status = program.finish(PROGRAM_LIMIT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int code = program.timed_out() || program.signalled() ? -1 : status;
    return {code, seconds, program.output()};
}

enum class Via { IN_PROCESS, TCP };

struct PacedCase {
    Via via;
    Rate rate;
    size_t fileSize;
    int rounds;
};

std::string case_name(const ::testing::TestParamInfo<PacedCase>& info)
{
    return std::string(info.param.via == Via::TCP ? "Tcp" : "InProcess") + "At" +
           std::to_string(info.param.rate.bitsPerSecond);
}

// The AMIGA's side, and the line that leads there.
struct Peer {
    TempDir state{"tovrel-paced"};
    std::unique_ptr<ListeningSim> sim;
    std::string line;

    explicit Peer(Via via)
    {
        fs::create_directories(state.file("files"));
        if (via == Via::TCP) {
            sim = std::make_unique<ListeningSim>(state.path());
            line = "tcp:" + sim->address + ",paced";
        } else {
            line = "sim:" + state.path() + ",paced";
        }
    }
};

class PacedLines : public ::testing::TestWithParam<PacedCase> {};

// Each round sends a file of several blocks up and fetches it back: bursts
// of thousands of characters, every one of which must arrive.
TEST_P(PacedLines, LongBurstsBothWaysNeverStall)
{
    const PacedCase& c = GetParam();
    TempDir pc{"tovrel-paced"};
    Peer peer(c.via);
    if (c.via == Via::TCP) {
        ASSERT_FALSE(peer.sim->address.empty()) << "the simulator did not start";
    }

    std::string commands;
    std::vector<std::string> contents;
    for (int round = 0; round < c.rounds; ++round) {
        const std::string name = "r" + std::to_string(round);
        contents.push_back(random_bytes(c.fileSize, static_cast<unsigned>(round + 1)));
        write_file(fs::path(pc.path()) / (name + ".bin"), contents.back());
        commands += "sendfile " + name + ".bin " + name + ".bin\r\n";
        commands += "getfile " + name + ".bin " + name + ".back\r\n";
    }
    commands += "quit\r\n";

    const ProgramRun run = run_program(pc.path(), peer.line, c.rate, commands);
    ASSERT_EQ(run.status, 0) << run.output;
    for (int round = 0; round < c.rounds; ++round) {
        const std::string name = "r" + std::to_string(round);
        EXPECT_EQ(read_file(fs::path(peer.state.path()) / "files" / (name + ".bin")), contents[round]) << name << " up";
        EXPECT_EQ(read_file(fs::path(pc.path()) / (name + ".back")), contents[round]) << name << " back";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedLines,
                         ::testing::Values(PacedCase{Via::IN_PROCESS, FAST, 6000, 6},
                                           PacedCase{Via::TCP, FAST, 6000, 6},
                                           PacedCase{Via::IN_PROCESS, SLOW, 1200, 4},
                                           PacedCase{Via::TCP, SLOW, 1200, 4}),
                         case_name);

class PacedRate : public ::testing::TestWithParam<PacedCase> {};

// A whole session up and back: never faster than the payload alone takes
// at the rate, never much slower than that. The allowance covers the
// protocol's own few bytes, the start-up and a busy machine.
TEST_P(PacedRate, TakesTheTimeTheRateGives)
{
    const PacedCase& c = GetParam();
    TempDir pc{"tovrel-paced"};
    Peer peer(c.via);
    if (c.via == Via::TCP) {
        ASSERT_FALSE(peer.sim->address.empty()) << "the simulator did not start";
    }
    const std::string content = random_bytes(c.fileSize, 7);
    write_file(fs::path(pc.path()) / "a.bin", content);

    const ProgramRun run = run_program(pc.path(), peer.line, c.rate,
                                "sendfile a.bin a.bin\r\ngetfile a.bin b.bin\r\nquit\r\n");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(read_file(fs::path(pc.path()) / "b.bin"), content);

    const double payloadSeconds = 2.0 * c.fileSize * BITS_PER_CHARACTER / c.rate.bitsPerSecond;
    EXPECT_GE(run.seconds, payloadSeconds) << "faster than the line allows";
    EXPECT_LE(run.seconds, payloadSeconds * 1.25 + 0.5) << "ideal " << payloadSeconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedRate,
                         ::testing::Values(PacedCase{Via::IN_PROCESS, FAST, 48 * 1024, 1},
                                           PacedCase{Via::TCP, SLOW, 8 * 1024, 1}),
                         case_name);

}  // namespace
