// Paced lines on the built program against the simulated AMIGA, in process
// and over TCP: long blocks both ways, again and again, at 115200 and
// 19200; a paced session that takes the time its rate gives, no less and
// not much more; short exchanges that take their time on the wire; and
// the end of a session, whose last bytes all reach the AMIGA, or the user
// hears how many did not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
constexpr Rate CRAWL{"1", 300};
constexpr Rate MOTOR{"2", 1200};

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
    explicit ListeningSim(const fs::path& state, const std::string& log = "/dev/null")
        : sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--state", state.string(), "--log", log})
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
ProgramRun run_program(const fs::path& pc, const std::string& line, const Rate& rate, const std::string& commands,
                       const std::string& timeout = "5")
{
    ChildProcess::Options options;
    options.env = {"TOVREL_COM1=" + line, "TOVREL_TIMEOUT=" + timeout};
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

    explicit Peer(Via via, const std::string& log = "/dev/null")
    {
        fs::create_directories(state.file("files"));
        if (via == Via::TCP) {
            sim = std::make_unique<ListeningSim>(state.path(), log);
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

// Short exchanges one after another, each after a pause on the line: never
// faster than their bytes take on the wire, however little each is (motoron
// sends two bytes and waits for one).
TEST(PacedExchanges, ShortExchangesTakeTheirTimeOnTheWire)
{
    constexpr int EXCHANGES = 40;
    constexpr int CHARACTERS_EACH = 3;
    TempDir pc{"tovrel-paced"};
    Peer peer(Via::IN_PROCESS);
    std::string commands;
    for (int i = 0; i < EXCHANGES; ++i) commands += "motoron\r\n";
    const ProgramRun run = run_program(pc.path(), peer.line, MOTOR, commands + "quit\r\n");
    ASSERT_EQ(run.status, 0) << run.output;
    const double wireSeconds = 1.0 * EXCHANGES * CHARACTERS_EACH * BITS_PER_CHARACTER / MOTOR.bitsPerSecond;
    EXPECT_GE(run.seconds, wireSeconds) << "faster than the line allows";
}

struct EndCase {
    Via via;
    Rate rate;
};

class PacedEnd : public ::testing::TestWithParam<EndCase> {};

// `ok` sends one byte and waits for nothing, so typed one after another
// they outrun a paced line: at the end of input bytes still wait in the
// driver's queue, the UART and the line. Twenty leave some in each at
// 300 bit/s. The AMIGA must see every one.
TEST_P(PacedEnd, EveryByteHandedToTheLineArrives)
{
    constexpr int SENT = 20;
    const EndCase& c = GetParam();
    TempDir pc{"tovrel-paced"};
    TempDir logs{"tovrel-paced"};
    const std::string tcpLog = logs.file("sim.log");
    Peer peer(c.via, tcpLog);
    if (c.via == Via::TCP) {
        ASSERT_FALSE(peer.sim->address.empty()) << "the simulator did not start";
    }
    std::string commands;
    for (int i = 0; i < SENT; ++i) commands += "ok\r\n";

    const ProgramRun run = run_program(pc.path(), peer.line, c.rate, commands);
    EXPECT_EQ(run.status, 0) << run.output;

    // In process the AMIGA's session has ended with the program; over TCP
    // it ends once the simulator has read to the end of the stream.
    const std::string log = c.via == Via::TCP ? tcpLog : peer.state.file("sim.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(log).find("SESSION END") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string text = read_file(log);
    EXPECT_NE(text.find("SESSION END"), std::string::npos) << text;
    size_t received = 0;
    for (size_t at = text.find("STRAY 0x00"); at != std::string::npos; at = text.find("STRAY 0x00", at + 1)) ++received;
    EXPECT_EQ(received, static_cast<size_t>(SENT)) << text;
}

// SIGTERM at the prompt ends the session cleanly: the bytes of the oks
// before it still go before the program dies of the signal, those still
// in the driver's own queue too (its handler is still installed).
TEST(PacedEndBySignal, TheLastBytesStillArrive)
{
    constexpr int SENT = 20;
    TempDir pc{"tovrel-paced"};
    Peer peer(Via::IN_PROCESS);
    ChildProcess::Options options;
    options.env = {"TOVREL_COM1=" + peer.line};
    options.unset = {"TOVREL_*"};
    options.directory = pc.path();
    options.input = ChildProcess::Input::PIPE;
    options.errors = ChildProcess::Errors::MERGE;
    ChildProcess program({TOVREL_BINARY, "1", CRAWL.code}, options);
    std::string commands;
    for (int i = 0; i < SENT; ++i) commands += "ok\r\n";
    // cd answers once every ok before it has run: their bytes have gone
    // to the UART.
    program.write_input(commands + "cd\r\n");
    ASSERT_TRUE(program.wait_until([&] { return program.output().find("Current dir") != std::string::npos; }))
        << program.output();
    program.signal(SIGTERM);
    program.finish(PROGRAM_LIMIT);
    EXPECT_EQ(program.exit_signal(), SIGTERM) << program.output();
    const std::string text = read_file(peer.state.file("sim.log"));
    size_t received = 0;
    for (size_t at = text.find("STRAY 0x00"); at != std::string::npos; at = text.find("STRAY 0x00", at + 1)) ++received;
    EXPECT_EQ(received, static_cast<size_t>(SENT)) << text;
}

std::string end_case_name(const ::testing::TestParamInfo<EndCase>& info)
{
    return std::string(info.param.via == Via::TCP ? "Tcp" : "InProcess") + "At" +
           std::to_string(info.param.rate.bitsPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedEnd,
                         ::testing::Values(EndCase{Via::IN_PROCESS, CRAWL}, EndCase{Via::TCP, CRAWL},
                                           EndCase{Via::IN_PROCESS, SLOW}, EndCase{Via::TCP, SLOW},
                                           EndCase{Via::IN_PROCESS, FAST}, EndCase{Via::TCP, FAST}),
                         end_case_name);

// A far side that takes nothing more (a TCP peer whose window is full)
// holds the last bytes back: the end waits while they do not move, then
// says how many did not arrive, and the session has failed.
TEST(SessionEnd, BytesTheFarSideNeverTakesAreSaid)
{
    constexpr int SENT = 20000;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // A small window, and never accepted or read.
    const int small = 2048;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string line = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    std::string commands;
    for (int i = 0; i < SENT; ++i) commands += "ok\r\n";
    TempDir pc{"tovrel-end"};
    const ProgramRun run = run_program(pc.path(), line, FAST, commands);
    close(listener);
    EXPECT_EQ(run.status, 2) << run.output.substr(run.output.size() - std::min<size_t>(run.output.size(), 300));
    const std::string said = "bytes did not reach the far side\n";
    const size_t at = run.output.rfind("\nCOM1: ");
    ASSERT_NE(at, std::string::npos) << run.output.substr(run.output.size() - std::min<size_t>(run.output.size(), 300));
    const std::string last = run.output.substr(at + 1);
    // The wait was long enough for the user to hear of it first.
    EXPECT_NE(run.output.find("\nSending the last bytes (Escape stops the wait)...\nCOM1: "), std::string::npos)
        << run.output.substr(run.output.size() - std::min<size_t>(run.output.size(), 300));
    EXPECT_NE(last.find(said), std::string::npos) << last;
    const long count = std::strtol(last.c_str() + std::strlen("COM1: "), nullptr, 10);
    EXPECT_GT(count, 0) << last;
    EXPECT_LT(count, SENT) << last;
}

// At 300 bit/s a block takes longer to go out than TOVREL_TIMEOUT: the
// AMIGA answers only once it holds it all, so the wait for its ACK counts
// from when the PC's last byte left, not from when the block was queued.
TEST(PacedWait, TheTimeOutCountsFromTheLastByteSent)
{
    constexpr size_t FILE_SIZE = 90;  // three seconds at 300 bit/s
    TempDir pc{"tovrel-paced"};
    Peer peer(Via::IN_PROCESS);
    const std::string content(FILE_SIZE, 'x');
    std::ofstream(pc.file("up.bin"), std::ios::binary) << content;

    const ProgramRun run = run_program(pc.path(), peer.line, CRAWL, "sendfile up.bin\r\nquit\r\n", "1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_file(peer.state.file("files/up.bin")), content) << run.output;
}

}  // namespace
