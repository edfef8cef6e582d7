// Whole sessions of the built client with the built simulated AMIGA.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "peer.h"
#include "sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t TRACK = 5632;
// 160 tracks of 5632 bytes make 901120 bytes, the size expected of a fetched image even when only
// tracks 0 and 1 were asked for.
constexpr size_t IMAGE = 160 * TRACK;

// What a program prints on both outputs.
std::string run_output(const std::vector<std::string>& command, const std::string& directory = {})
{
    ChildProcess::Options options;
    options.directory = directory;
    // Both outputs land in one string, so a search for a message, or for its absence, holds
    // whichever output the program uses.
    options.errors = ChildProcess::Errors::MERGE;
    ChildProcess child(command, options);
    // The exit status is dropped here: callers have to judge a command by its text or by the files
    // it leaves.
    child.finish(std::chrono::seconds(60));
    return child.output();
}

// Members are initialized in the order they are declared, so scratch must stay first: work is
// taken from it, and state and pc from work. Only pc is created here. No test writes into state
// itself; what the tests read there comes from the simulator.
class WithSimulator : public ::testing::Test {
protected:
    TempDir scratch;
    std::string work = scratch.path();
    std::string state = work + "/amiga";
    std::string pc = work + "/pc";
    void SetUp() override { fs::create_directory(pc); }
};

// tovrel -c leaves the AMIGA's server waiting unless its commands quit, so
// that the next tovrel -c finds it.
TEST_F(WithSimulator, CommandsOfMinusCLeaveTheServerForTheNextUnlessTheyQuit)
{
    // Port 0 lets the system pick a free port, so the address has to be read back from the
    // simulator's "listening " line before a client can start.
    SimProcess sim({"--listen", "127.0.0.1:0", "--state", state, "--log", work + "/sim.log", "--exit-on-quit"});
    std::string address = sim.value("listening ");
    ASSERT_FALSE(address.empty());
    // No quit among these commands: the simulator must still be listening at the same address for
    // the second run.
    std::string first = run_output({"/usr/bin/env", "TOVREL_COM1=tcp:" + address, TOVREL_BINARY, "-c",
                                    "getfile c/data.bin data.bin; motoroff"},
                                   pc);
    EXPECT_NE(first.find("tovrel: input ended without quit: the AMIGA's server program is still running"),
              std::string::npos)
        << first;
    EXPECT_EQ(read_file(pc + "/data.bin"), read_file(state + "/files/c/data.bin"));
    std::string second =
        run_output({"/usr/bin/env", "TOVREL_COM1=tcp:" + address, TOVREL_BINARY, "-c", "motoron; quit"}, pc);
    EXPECT_NE(second.find("-> quit\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("tovrel:"), std::string::npos) << second;
    EXPECT_EQ(sim.wait_exit(), 0);
    std::string log = read_text(work + "/sim.log");
    // Equal positions mean at most one QUIT, but they are equal as well when there is none (npos
    // both times), hence the last check.
    EXPECT_EQ(log.find("QUIT"), log.rfind("QUIT")) << log;
    EXPECT_LT(log.find("GET_FILE"), log.find("MOTOR 1")) << log;
    EXPECT_NE(log.find("QUIT"), std::string::npos) << log;
}

TEST_F(WithSimulator, AWholeSessionOverTcp)
{
    SimProcess sim({"--listen", "127.0.0.1:0", "--state", state, "--log", work + "/sim.log", "--exit-on-quit"});
    std::string address = sim.value("listening ");
    ASSERT_FALSE(address.empty());

    Bytes mine = pattern_block(IMAGE, 42);
    write_file(pc + "/mine.adf", mine);
    // 3 * 5632 + 5 = 16901 bytes, the count the PUT_FILE entry must show, and no whole number of
    // tracks. The session types the name as up.bin, so the file must be found whatever its case.
    write_file(pc + "/Up.Bin", pattern_block(3 * TRACK + 5, 7));
    // The order matters: wb.adf is fetched before senddisk overwrites the simulator's disk, and
    // back.adf after it. Rate word 9 is 115200.
    ClientRun client(pc, {"TOVREL_COM1=tcp:" + address},
                     "getdisk wb.adf\r\n"
                     "senddisk mine.adf\r\n"
                     "getdisk back.adf\r\n"
                     "getfile c/data.bin data.bin\r\n"
                     "sendfile up.bin ram:t/up\r\n"
                     "getrom kick.rom\r\n"
                     "motoron\r\nmotoroff\r\nok\r\nko\r\n"
                     "quit\r\n",
                     {"1", "9"});
    ASSERT_EQ(client.finish(std::chrono::seconds(120)), 0) << client.transcript();
    EXPECT_EQ(sim.wait_exit(), 0);

    // The first fetch is the simulator's fresh disk; the round trip is exact.
    Bytes fresh = read_file(pc + "/wb.adf");
    // Only the size can be compared here, as df0.adf holds mine.adf by now; the contents of wb.adf
    // are left to unadf below.
    EXPECT_EQ(fresh.size(), IMAGE);
    EXPECT_EQ(read_file(state + "/df0.adf"), mine);
    EXPECT_EQ(read_file(pc + "/back.adf"), mine);
    EXPECT_EQ(read_file(pc + "/data.bin"), read_file(state + "/files/c/data.bin"));
    // The volume name turns into a directory: ram:t/up is stored as files/ram/t/up.
    EXPECT_EQ(read_file(state + "/files/ram/t/up"), read_file(pc + "/Up.Bin"));
    EXPECT_EQ(read_file(pc + "/kick.rom"), read_file(state + "/kick.rom"));
    EXPECT_EQ(read_file(pc + "/kick.rom").size(), 524288u);

    std::string log = read_text(work + "/sim.log");
    for (const char* entry : {"READ_TRACK 159", "WRITE_TRACK 159", "END_WRITE 0", "MOTOR 1", "MOTOR 0",
                              "GET_FILE \"c/data.bin\" 12000 bytes", "PUT_FILE \"ram:t/up\" 16901 bytes",
                              "GET_ROM", "STRAY 0x00", "QUIT"}) {
        EXPECT_NE(log.find(entry), std::string::npos) << entry << "\n" << log;
    }

    // An independent ADF tool reads the fetched image.
    if (system("command -v unadf >/dev/null") != 0) {
        // The skip leaves the test at once, so checks that do without unadf belong above it.
        GTEST_SKIP() << "unadf is not installed";
    }
    std::string listing = run_output({"unadf", "-r", "-l", pc + "/wb.adf"});
    for (const char* name : {"ReadMe", "s/startup-sequence", "c/data.bin", "devs/mountlist"}) {
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    }
    // unadf unpacks into its working directory, so it gets one of its own, apart from the client's
    // files.
    fs::create_directory(work + "/unpacked");
    run_output({"unadf", pc + "/wb.adf"}, work + "/unpacked");
    EXPECT_EQ(read_file(work + "/unpacked/s/startup-sequence"), read_file(state + "/files/s/startup-sequence"));
    EXPECT_EQ(read_file(work + "/unpacked/c/data.bin"), read_file(state + "/files/c/data.bin"));
}

TEST_F(WithSimulator, OverAPseudoTerminalPair)
{
    SimProcess sim({"--pty", "--state", state, "--log", work + "/sim.log", "--exit-on-quit"});
    // With --pty the first line printed is the device's path alone, which the client takes as its
    // COM1.
    std::string device = sim.line();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    ClientRun client(pc, {"TOVREL_COM1=" + device},
                     "getfile S/Startup-Sequence ss\r\ngetdisk two.adf 0 1\r\nquit\r\n", {"1", "9"});
    ASSERT_EQ(client.finish(std::chrono::seconds(60)), 0) << client.transcript();
    // Asked for as S/Startup-Sequence, stored in lower case: the simulator's lookup ignores case.
    EXPECT_EQ(read_file(pc + "/ss"), read_file(state + "/files/s/startup-sequence"));
    Bytes disk = read_file(state + "/df0.adf");
    Bytes two = read_file(pc + "/two.adf");
    ASSERT_EQ(two.size(), IMAGE);
    // Tracks 0 and 1 are the first 2 * 5632 = 11264 bytes; what fills the rest of the image is not
    // compared.
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 2 * TRACK, two.begin()));
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST_F(WithSimulator, InProcess)
{
    // The client runs the simulator itself on the state directory, so there is no address to read
    // and no second process to wait for.
    ClientRun client(pc, {"TOVREL_COM1=sim:" + state},
                     "getdisk wb.adf 0 1\r\ngetrom kick.rom\r\ngetfile df0:s/startup-sequence ss\r\nquit\r\n");
    ASSERT_EQ(client.finish(std::chrono::seconds(60)), 0) << client.transcript();
    Bytes disk = read_file(state + "/df0.adf");
    Bytes got = read_file(pc + "/wb.adf");
    ASSERT_EQ(got.size(), IMAGE);
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 2 * TRACK, got.begin()));
    EXPECT_EQ(read_file(pc + "/kick.rom"), read_file(state + "/kick.rom"));
    EXPECT_EQ(read_file(pc + "/ss"), read_file(state + "/files/df0/s/startup-sequence"));
    // No --log is given here: the log is looked for in the state directory, not in work.
    EXPECT_NE(read_text(state + "/sim.log").find("QUIT"), std::string::npos);
}

} // namespace
