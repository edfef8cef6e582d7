// tovrel-amiga-sim itself: over --listen, --connect and --pty with a short
// scripted client, and its answers to bad arguments.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <filesystem>

#include "sim/protocol.h"
#include "tests/sim/sim_line.h"
#include "tests/support/child_process.h"

namespace {

using namespace simtest;
using sim::ACK;
namespace fs = std::filesystem;

// Limit for the program to end once a test waits for it, far above what a normal exit takes, so
// only a program that hangs meets it.
constexpr auto EXIT_DEADLINE = std::chrono::seconds(20);

// The program started with pipes on its standard output and error.
class Program {
public:
    // The two helpers are static because they run while child_, the only member, is still being
    // built.
    explicit Program(const std::vector<std::string>& args) : child_(command(args), options()) {}

    // The next line of standard output, without its line end.
    std::string line() { return child_.line(std::chrono::milliseconds(READ_DEADLINE_MS)); }

    void signal(int number) { child_.signal(number); }

    // Waits for the exit status; fails the test at the deadline.
    int wait()
    {
        int status = child_.finish(EXIT_DEADLINE);
        // The status means nothing after a timeout. The -1 returned instead equals none of the
        // statuses the tests expect, so the caller's own check fails too.
        if (child_.timed_out()) {
            ADD_FAILURE() << "the program did not end";
            return -1;
        }
        return status;
    }

    // Waits for the exit first, so the text is complete. A test may call wait() before or after
    // this.
    std::string output_text()
    {
        child_.finish(EXIT_DEADLINE);
        return child_.output();
    }

    // Like output_text(), returns the text only after the program has ended, so a message written
    // just before the exit is included.
    std::string error_text()
    {
        child_.finish(EXIT_DEADLINE);
        return child_.errors();
    }

private:
    // Puts the program's path in front, as the command to run, and keeps the arguments in the
    // order given.
    static std::vector<std::string> command(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{SIM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static ChildProcess::Options options()
    {
        ChildProcess::Options options;
        // Errors have to be collected for error_text() to have something to return.
        options.errors = ChildProcess::Errors::COLLECT;
        return options;
    }

    ChildProcess child_;
};

// Connects to the loopback address only. The caller owns the descriptor and closes it.
int connect_to(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Takes exactly one byte, so data that follows the ACK stays in the stream for the next read.
void expect_ack(int fd)
{
    EXPECT_EQ(read_exactly(fd, 1), Bytes{ACK});
}

// Runs the whole exchange by hand: opening, ACK, name, ACK, four size bytes, the client's ACK, one
// block, the client's ACK. The order matters, as each side waits for the other at every ACK.
Bytes get_file(int fd, const std::string& name)
{
    write_all(fd, {sim::OP_GET_FILE, std::uint8_t(name.size())});
    expect_ack(fd);
    write_all(fd, Bytes(name.begin(), name.end()));
    expect_ack(fd);
    Bytes size = read_exactly(fd, 4);
    write_all(fd, {ACK});
    // The low two size bytes are enough for files shorter than a block of 5632 bytes. A size of
    // 147 arrives as 0, 0, 0, 147 and gives 0 << 8 | 147.
    std::size_t total = std::size_t(size[2]) << 8 | size[3];
    Bytes data = read_exactly(fd, total);   // the test's files are shorter than a block
    write_all(fd, {ACK});
    return data;
}

// A client that vanishes must not end the program or block the next client. Only the quit does,
// because of --exit-on-quit.
TEST(SimProgram, ListenServesClientsOneAfterAnother)
{
    TempDir dir;
    std::string state = dir.path() + "/state";
    std::string log = dir.path() + "/sim.log";
    // Port 0 lets the system choose a free port, so tests can run side by side. The program prints
    // the port it got.
    Program program({"--listen", "127.0.0.1:0", "--state", state, "--log", log, "--exit-on-quit"});
    EXPECT_EQ(program.line(), "state " + state);
    std::string listening = program.line();
    ASSERT_EQ(listening.rfind("listening 127.0.0.1:", 0), 0u) << listening;
    int port = std::stoi(listening.substr(listening.rfind(':') + 1));

    int first = connect_to(port);
    write_all(first, {sim::OP_MOTOR, 1});
    expect_ack(first);
    ::close(first);   // gone without a quit

    int second = connect_to(port);
    EXPECT_EQ(get_file(second, "s/startup-sequence"), read_file(state + "/files/s/startup-sequence"));
    write_all(second, {sim::OP_QUIT, 0});
    expect_ack(second);
    // After the ACK for the quit the server closes the connection itself, without sending anything
    // more.
    EXPECT_TRUE(read_to_end(second).empty());
    ::close(second);

    // The log is read only after the exit, when its last line has been written.
    EXPECT_EQ(program.wait(), 0);
    auto lines = read_lines(log);
    EXPECT_EQ(lines, (std::vector<std::string>{"SESSION START", "MOTOR 1", "SESSION END closed", "SESSION START",
                                               "GET_FILE \"s/startup-sequence\" 147 bytes", "QUIT",
                                               "SESSION END quit"}));
}

// Consumes one line of output, so the line naming the state must have been taken before.
int listening_port(Program& program)
{
    std::string listening = program.line();
    EXPECT_EQ(listening.rfind("listening 127.0.0.1:", 0), 0u) << listening;
    return std::stoi(listening.substr(listening.rfind(':') + 1));
}

// Lists the files directly in dir whose names start with the prefix of an unfinished put. Folders
// below it are not searched.
std::vector<std::string> put_temporaries(const std::string& dir)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(".tovrel-put-", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Clients are served one at a time in the order they connected, so each idle session must end
// before the next one gets its turn. The limit of one second keeps that short.
TEST(SimProgram, ListenEndsASessionThatReceivesNothingForTheIdleLimit)
{
    TempDir dir;
    std::string log = dir.path() + "/sim.log";
    Program program({"--listen", "127.0.0.1:0", "--state", dir.path(), "--log", log, "--idle-limit", "1",
                     "--exit-on-quit"});
    EXPECT_EQ(program.line(), "state " + dir.path());
    int port = listening_port(program);

    // All three connections are made before the first session ends. Their order here fixes the
    // order of the sessions in the log.
    int silent = connect_to(port);        // says nothing at all
    int stopped = connect_to(port);       // stops while the server waits for its ACK
    int served = connect_to(port);
    EXPECT_TRUE(read_to_end(silent).empty()) << "closed by the server";
    write_all(stopped, {sim::OP_READ_TRACK, 0});
    expect_ack(stopped);
    // The track is taken in full but the ACK for it is never sent, so the server waits in the
    // middle of an exchange and the limit has to apply there as well.
    read_exactly(stopped, sim::TRACK_SIZE);
    EXPECT_TRUE(read_to_end(stopped).empty());
    // Two requests in a single write are answered one after the other.
    write_all(served, {sim::OP_MOTOR, 1, sim::OP_QUIT, 0});
    expect_ack(served);
    expect_ack(served);
    EXPECT_TRUE(read_to_end(served).empty());
    for (int fd : {silent, stopped, served}) {
        ::close(fd);
    }
    EXPECT_EQ(program.wait(), 0);
    // READ_TRACK 0 is logged even though its closing ACK never came.
    EXPECT_EQ(read_lines(log), (std::vector<std::string>{"SESSION START", "SESSION END idle", "SESSION START",
                                                         "READ_TRACK 0", "SESSION END idle", "SESSION START",
                                                         "MOTOR 1", "QUIT", "SESSION END quit"}));
}

// A put writes to a temporary file beside the target. The signal arrives while that file exists,
// and the program must remove it before it ends.
TEST(SimProgram, ASignalMidPutRemovesTheTemporaryAndKeepsTheOldFile)
{
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        TempDir dir;
        std::string state = dir.path() + "/state";
        Program program({"--listen", "127.0.0.1:0", "--state", state, "--log", dir.path() + "/sim.log"});
        EXPECT_EQ(program.line(), "state " + state);
        int fd = connect_to(listening_port(program));
        Bytes before = read_file(state + "/files/c/data.bin");
        std::string name = "c/data.bin";
        write_all(fd, {sim::OP_PUT_FILE, std::uint8_t(name.size())});
        expect_ack(fd);
        // Three blocks are announced, 16896 bytes, but only one is sent, so the put cannot
        // complete.
        write_all(fd, concat({size_bytes(3 * sim::TRACK_SIZE), Bytes(name.begin(), name.end())}));
        expect_ack(fd);
        write_all(fd, pattern(sim::TRACK_SIZE, 5));
        // Waiting for this ACK makes sure the server is inside the put before the folder is looked
        // at. Without it the check for the temporary file would be a race.
        expect_ack(fd);
        EXPECT_EQ(put_temporaries(state + "/files/c").size(), 1u) << "the put is under way";

        program.signal(number);
        // The status expected is 128 plus the signal's number: 143 for SIGTERM, 130 for SIGINT,
        // 129 for SIGHUP. The wait also makes sure the cleanup is over before the folder is
        // checked again.
        EXPECT_EQ(program.wait(), 128 + number);
        ::close(fd);
        EXPECT_TRUE(put_temporaries(state + "/files/c").empty());
        EXPECT_EQ(read_file(state + "/files/c/data.bin"), before);
    }
}

// The roles are turned round: the test listens and the program dials. The socket must be listening
// before the program starts, or the connection would be refused.
TEST(SimProgram, ConnectServesTheClientThatListens)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one; getsockname then writes the chosen port back
    // into this structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);

    TempDir dir;
    Program program({"--connect", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "--state", dir.path(),
                     "--log", dir.path() + "/sim.log"});
    int fd = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // Both requests go out together, and each gets its own ACK.
    write_all(fd, {sim::OP_END_WRITE, 80, sim::OP_QUIT, 0});
    expect_ack(fd);
    expect_ack(fd);
    EXPECT_TRUE(read_to_end(fd).empty());
    ::close(fd);
    ::close(listener);
    // No --exit-on-quit is given: with --connect the program ends when its one session does.
    EXPECT_EQ(program.wait(), 0);
    // Index 1 is the line after SESSION START.
    EXPECT_EQ(read_lines(dir.path() + "/sim.log")[1], "END_WRITE 80");
}

TEST(SimProgram, PtyPrintsTheSlaveFirstAndServesIt)
{
    TempDir dir;
    std::string state = dir.path() + "/state";
    std::string link = dir.path() + "/amiga";
    Program program({"--pty", "--pty-link", link, "--state", state, "--log", dir.path() + "/sim.log",
                     "--exit-on-quit"});
    // With --pty the device path comes before the line naming the state, so it has to be read
    // first.
    std::string slave = program.line();
    ASSERT_EQ(slave.rfind("/dev/", 0), 0u) << slave;
    EXPECT_EQ(program.line(), "state " + state);
    EXPECT_EQ(fs::read_symlink(link).string(), slave);

    // Opened through the link, as a client would do it. O_NOCTTY keeps the terminal from becoming
    // the test's controlling terminal.
    int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Raw mode is needed because a cooked terminal would echo, translate or hold back bytes of the
    // protocol.
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);

    Bytes image = read_file(state + "/df0.adf");
    // This ACK answers nothing and is logged as a stray. The one sent before OP_MOTOR below closes
    // the track read, so the log shows just one STRAY line.
    write_all(fd, {ACK, sim::OP_READ_TRACK, 79});
    expect_ack(fd);
    Bytes track = read_exactly(fd, sim::TRACK_SIZE);
    // Track 79 covers bytes 444928 up to 450560 of the image.
    EXPECT_TRUE(track == Bytes(image.begin() + 79 * 5632, image.begin() + 80 * 5632));
    write_all(fd, {ACK, sim::OP_MOTOR, 0});
    expect_ack(fd);
    write_all(fd, {sim::OP_QUIT, 0});
    expect_ack(fd);
    ::close(fd);
    EXPECT_EQ(program.wait(), 0);
    // symlink_status looks at the link itself. Following it would report a dangling link as
    // missing, and a link left behind would go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link goes with the program";
    EXPECT_EQ(read_lines(dir.path() + "/sim.log"),
              (std::vector<std::string>{"SESSION START", "STRAY 0x00", "READ_TRACK 79", "MOTOR 0", "QUIT",
                                        "SESSION END quit"}));
}

// Opens a terminal and sets it raw, so that bytes pass unchanged. The caller closes the
// descriptor.
int open_raw(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << path;
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

// Closing a terminal can discard output the other side has not read yet. The test asks that all
// bytes sent before the drop still arrive, and that the program then ends without a quit.
TEST(SimProgram, ADropOnAPtyDeliversWhatWasSentThenEndsTheProgram)
{
    struct Case {
        std::vector<std::string> flags;
        Bytes opening;
        std::size_t trackBytes;   // of track 5 after the ACK
    };
    const Case cases[] = {
        {{"--drop-in-block", "1"}, {sim::OP_READ_TRACK, 5}, sim::TRACK_SIZE / 2},
        {{"--drop-after", "1"}, {sim::OP_MOTOR, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags[0]);
        TempDir dir;
        // There is no --exit-on-quit, so the drop alone must end the program.
        std::vector<std::string> args = {"--pty", "--state", dir.path(), "--log", dir.path() + "/sim.log"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Program program(args);
        // The first line printed is the device path. The line after it is left unread.
        int fd = open_raw(program.line());
        Bytes image = read_file(dir.path() + "/df0.adf");
        write_all(fd, c.opening);
        // Track 5 starts at 28160. The first case expects the ACK and 2816 bytes from there; in
        // the second the range is empty and the ACK stands alone.
        Bytes expected = concat({{ACK}, Bytes(image.begin() + 5 * 5632, image.begin() + 5 * 5632 + c.trackBytes)});
        EXPECT_TRUE(read_to_end(fd) == expected) << "what was sent before the drop, then the end";
        EXPECT_EQ(program.wait(), 0);
        ::close(fd);
    }
}

// A pseudo-terminal pair stands in for a serial adapter and its cable: the
// master is the cable's far end, the slave's path the device.
int open_cable(std::string& device)
{
    // O_CLOEXEC keeps the started program from inheriting the master. The test then holds the only
    // descriptor, and closing it really hangs up the line.
    int cable = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(cable, 0);
    // The slave cannot be opened until access has been granted and the pair unlocked.
    EXPECT_EQ(::grantpt(cable), 0);
    EXPECT_EQ(::unlockpt(cable), 0);
    // ptsname returns a pointer to static storage, so the path is copied out at once.
    device = ::ptsname(cable);
    termios settings{};
    ::tcgetattr(cable, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(cable, TCSANOW, &settings);
    return cable;
}

TEST(SimProgram, DeviceServesASerialLineRaw)
{
    std::string device;
    int cable = open_cable(device);

    TempDir dir;
    Program program({"--device", device, "--baud", "9600", "--state", dir.path(), "--log", dir.path() + "/sim.log",
                     "--exit-on-quit"});
    EXPECT_EQ(program.line(), "state " + dir.path());
    // Reading this line before the first byte is sent means the program has already reported the
    // device when the exchange begins.
    EXPECT_EQ(program.line(), "device " + device + " 9600");
    // Bytes a cooked line would change (CR, LF, XOFF, Ctrl-C) pass unchanged.
    Bytes data = {'\r', '\n', 0x13, 0x11, 0x03, 0x7f, 0x00, 0xff};
    // The eight special bytes are followed by 5624 carriage returns, which fill the track with a
    // byte that a cooked line would translate.
    data.resize(sim::TRACK_SIZE, 0x0d);
    write_all(cable, {sim::OP_WRITE_TRACK, 2});
    expect_ack(cable);
    write_all(cable, data);
    expect_ack(cable);
    // Reading the same track back sends these bytes through the line in the other direction too.
    write_all(cable, {sim::OP_READ_TRACK, 2});
    expect_ack(cable);
    EXPECT_TRUE(read_exactly(cable, sim::TRACK_SIZE) == data);
    write_all(cable, {ACK, sim::OP_QUIT, 0});
    expect_ack(cable);
    EXPECT_EQ(program.wait(), 0);
    ::close(cable);
    // Checked after the exit: the track lies at 11264 up to 16896 in the image file.
    Bytes image = read_file(dir.path() + "/df0.adf");
    EXPECT_TRUE(Bytes(image.begin() + 2 * 5632, image.begin() + 3 * 5632) == data);
}

TEST(SimProgram, ADeviceThatGoesAwayEndsTheProgramWithAMessage)
{
    std::string device;
    int cable = open_cable(device);
    TempDir dir;
    Program program({"--device", device, "--state", dir.path(), "--log", dir.path() + "/sim.log"});
    EXPECT_EQ(program.line(), "state " + dir.path());
    // Without --baud the speed reported is 19200. Waiting for this line also makes sure the device
    // was in use before the cable is closed.
    EXPECT_EQ(program.line(), "device " + device + " 19200");
    ::close(cable);
    // Losing the device is an error, unlike a session's normal end, hence status 1 and a message
    // that names the device.
    EXPECT_EQ(program.wait(), 1);
    EXPECT_NE(program.error_text().find("'" + device + "' closed"), std::string::npos);
}

TEST(SimProgram, BadArgumentsGetAMessageAndStatus1)
{
    TempDir dir;
    // An ordinary file, used below where a state folder and a link are expected.
    write_file(dir.path() + "/plain", {1});
    // The cases cover a missing mode, two modes at once, missing or malformed values, numbers out
    // of range, flags that do not go with the mode, and targets that cannot be used. /dev/null
    // opens but is no terminal, and the --connect case relies on nothing listening on port 1.
    const std::vector<std::string> cases[] = {
        {},
        {"--listen"},
        {"--listen", "no-port"},
        {"--listen", "127.0.0.1:99999"},
        {"--pty", "--listen", "127.0.0.1:0"},
        {"--pty", "--delay", "soon"},
        {"--pty", "--bogus"},
        {"--pty", "--baud", "9600"},
        {"--device", "/dev/null", "--baud", "12345"},
        {"--listen", "127.0.0.1:0", "--pty-link", "x"},
        {"--device", "/dev/null"},
        {"--pty", "--state", dir.path() + "/plain"},
        {"--pty", "--pty-link", dir.path() + "/plain"},
        {"--connect", "127.0.0.1:1"},
        {"--listen", "127.0.0.1:0", "--idle-limit"},
        {"--listen", "127.0.0.1:0", "--idle-limit", "soon"},
        {"--listen", "127.0.0.1:0", "--idle-limit", "-1"},
        {"--listen", "127.0.0.1:0", "--idle-limit", "86401"},
        {"--listen", "127.0.0.1:0", "--idle-limit", "99999999999999999999"},
        {"--pty", "--idle-limit", "5"},
        {"--pty", "--drop-in-block", "0"},
        {"--pty", "--drop-before-ack", "x"},
    };
    for (const auto& args : cases) {
        // The arguments joined into one text, so a failure tells which case it belongs to.
        std::string shown;
        for (const auto& arg : args) {
            shown += arg + " ";
        }
        Program program(args);
        EXPECT_EQ(program.wait(), 1) << shown;
        // Every message has to begin with the program's name.
        EXPECT_EQ(program.error_text().rfind("tovrel-amiga-sim: ", 0), 0u) << shown;
    }
    EXPECT_EQ(read_file(dir.path() + "/plain"), Bytes{1}) << "an existing file is not replaced by the link";
}

TEST(SimProgram, HelpNamesEveryFlag)
{
    Program program({"--help"});
    // Waits for the program to end, so the whole help text is there to search.
    std::string text = program.output_text();
    EXPECT_EQ(program.wait(), 0);
    // The list is kept by hand: a new flag is checked only once it is added here.
    for (const char* flag : {"--listen", "--connect", "--device", "--baud", "--pty", "--pty-link", "--state", "--log",
                             "--once", "--exit-on-quit", "--junk-before-ack", "--delay", "--trickle",
                             "--silent-after", "--drop-after", "--stall-in-block", "--drop-in-block", "--drop-before-ack",
                             "--idle-limit"}) {
        EXPECT_NE(text.find(flag), std::string::npos) << flag;
    }
}

}  // namespace
