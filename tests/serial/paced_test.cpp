// Paced lines on the built program against the simulated AMIGA, in process
// and over TCP: blocks far longer than any catch-up, both ways, again and
// again, at 115200 and 19200; and a paced session that takes the time its
// rate gives, no less and not much more.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// A fresh directory, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir()
    {
        char name[] = "/tmp/tovrel-paced-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("no temporary directory");
        path = name;
    }
    ~TempDir() { fs::remove_all(path); }
};

// tovrel-amiga-sim --listen on a free loopback port.
class ListeningSim {
public:
    explicit ListeningSim(const fs::path& state)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        std::vector<std::string> args = {SIM_BINARY, "--listen", "127.0.0.1:0", "--state", state.string(),
                                         "--log", "/dev/null"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int failed = posix_spawn(&pid, SIM_BINARY, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (failed != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start the simulator");
        }
        // Its first lines name the state, then the address.
        const std::string prefix = "listening ";
        std::string text;
        while (text.find(prefix) == std::string::npos || text.find('\n', text.find(prefix)) == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            char buffer[256];
            if (poll(&p, 1, 20000) != 1) break;
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        const size_t at = text.find(prefix);
        if (at != std::string::npos) {
            const size_t from = at + prefix.size();
            address = text.substr(from, text.find('\n', from) - from);
        }
    }
    ~ListeningSim()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::string address;  // HOST:PORT, empty when it did not start

private:
    pid_t pid = -1;
};

struct ProgramRun {
    int status;  // exit status, -1 after a signal or the time limit
    double seconds;
    std::string output;
};

// The program in `pc` with `commands` typed, COM1 on `line`.
ProgramRun run_program(const fs::path& pc, const std::string& line, const Rate& rate, const std::string& commands)
{
    const fs::path input = pc / "commands.txt";
    const fs::path output = pc / "output.txt";
    write_file(input, commands);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        chdir(pc.c_str());
        setenv("TOVREL_COM1", line.c_str(), 1);
        setenv("TOVREL_TIMEOUT", "5", 1);
        unsetenv("TOVREL_PACE");
        const int in = open(input.c_str(), O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execl(TOVREL_BINARY, TOVREL_BINARY, "1", rate.code, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - start < PROGRAM_LIMIT) {
        if (waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        usleep(2000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {code, seconds, read_file(output)};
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
    TempDir state;
    std::unique_ptr<ListeningSim> sim;
    std::string line;

    explicit Peer(Via via)
    {
        fs::create_directories(state.path / "files");
        if (via == Via::TCP) {
            sim = std::make_unique<ListeningSim>(state.path);
            line = "tcp:" + sim->address + ",paced";
        } else {
            line = "sim:" + state.path.string() + ",paced";
        }
    }
};

class PacedLines : public ::testing::TestWithParam<PacedCase> {};

// Each round sends a file of several blocks up and fetches it back: bursts
// of thousands of characters, every one of which must arrive.
TEST_P(PacedLines, LongBurstsBothWaysNeverStall)
{
    const PacedCase& c = GetParam();
    TempDir pc;
    Peer peer(c.via);
    if (c.via == Via::TCP) {
        ASSERT_FALSE(peer.sim->address.empty()) << "the simulator did not start";
    }

    std::string commands;
    std::vector<std::string> contents;
    for (int round = 0; round < c.rounds; ++round) {
        const std::string name = "r" + std::to_string(round);
        contents.push_back(random_bytes(c.fileSize, static_cast<unsigned>(round + 1)));
        write_file(pc.path / (name + ".bin"), contents.back());
        commands += "sendfile " + name + ".bin " + name + ".bin\r\n";
        commands += "getfile " + name + ".bin " + name + ".back\r\n";
    }
    commands += "quit\r\n";

    const ProgramRun run = run_program(pc.path, peer.line, c.rate, commands);
    ASSERT_EQ(run.status, 0) << run.output;
    for (int round = 0; round < c.rounds; ++round) {
        const std::string name = "r" + std::to_string(round);
        EXPECT_EQ(read_file(peer.state.path / "files" / (name + ".bin")), contents[round]) << name << " up";
        EXPECT_EQ(read_file(pc.path / (name + ".back")), contents[round]) << name << " back";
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
    TempDir pc;
    Peer peer(c.via);
    if (c.via == Via::TCP) {
        ASSERT_FALSE(peer.sim->address.empty()) << "the simulator did not start";
    }
    const std::string content = random_bytes(c.fileSize, 7);
    write_file(pc.path / "a.bin", content);

    const ProgramRun run = run_program(pc.path, peer.line, c.rate,
                                "sendfile a.bin a.bin\r\ngetfile a.bin b.bin\r\nquit\r\n");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(read_file(pc.path / "b.bin"), content);

    const double payloadSeconds = 2.0 * c.fileSize * BITS_PER_CHARACTER / c.rate.bitsPerSecond;
    EXPECT_GE(run.seconds, payloadSeconds) << "faster than the line allows";
    EXPECT_LE(run.seconds, payloadSeconds * 1.25 + 0.5) << "ideal " << payloadSeconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedRate,
                         ::testing::Values(PacedCase{Via::IN_PROCESS, FAST, 48 * 1024, 1},
                                           PacedCase{Via::TCP, SLOW, 8 * 1024, 1}),
                         case_name);

}  // namespace
