// What the client tells about the PC's files and the AMIGA's disk after a
// fetch the AMIGA could not serve, an abandoned senddisk and a killed
// fetch, checked against the simulated AMIGA's log and both sides' files.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "peer.h"
#include "sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
constexpr size_t TRACK = 5632;
constexpr size_t IMAGE = 160 * TRACK;

bool has_line(const std::string& text, const std::string& line)
{
    std::istringstream in(text);
    for (std::string each; std::getline(in, each);) {
        if (each == line) {
            return true;
        }
    }
    return false;
}

class TransferClaims : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(state + "/files");
        fs::create_directory(pc);
    }

    std::unique_ptr<ClientRun> run(std::vector<KeyStep> steps, const std::string& simOptions = "")
    {
        return std::make_unique<ClientRun>(
            pc, std::vector<std::string>{"TOVREL_COM1=sim:" + state, "TOVREL_SIM_OPTIONS=" + simOptions},
            std::move(steps), std::vector<std::string>{"1", "9"});
    }

    TempDir scratch;
    std::string work = scratch.path();
    std::string state = work + "/amiga";
    std::string pc = work + "/pc";
};

// A mistyped AMIGA name: the AMIGA answers 0 bytes, the PC's file keeps
// what it held, and the session's status says the command failed.
TEST_F(TransferClaims, AFileTheAmigaLacksNeverEmptiesAPcFile)
{
    write_file(pc + "/notes.txt", bytes_of("precious\n"));
    auto client = run({{milliseconds(0), "getfile no-such-file notes.txt\r\ngetfile notes.txt\r\nquit\r\n"}},
                      "--seed-only");
    EXPECT_EQ(client->finish(), 2) << client->transcript();
    EXPECT_EQ(read_file(pc + "/notes.txt"), bytes_of("precious\n"));
    EXPECT_TRUE(has_line(client->transcript(), "notes.txt keeps its old content.")) << client->transcript();
    std::string log = read_text(state + "/sim.log");
    EXPECT_NE(log.find("GET_FILE \"no-such-file\" not found"), std::string::npos) << log;
    EXPECT_NE(log.find("GET_FILE \"notes.txt\" not found"), std::string::npos) << log;
    EXPECT_EQ(fs::directory_entry(pc + "/notes.txt").file_size(), 9u);
}

// With the extended link the AMIGA says it has no such file, and an empty
// AMIGA file makes an empty PC file: the two are told apart.
TEST_F(TransferClaims, TheExtendedLinkTellsAMissingFileFromAnEmptyOne)
{
    write_file(pc + "/notes.txt", bytes_of("precious\n"));
    write_file(state + "/files/empty", {});
    write_file(pc + "/empty", bytes_of("old"));
    auto client = run({{milliseconds(0), "getfile no-such-file notes.txt\r\ngetfile empty\r\nquit\r\n"}});
    EXPECT_EQ(client->finish(), 2) << client->transcript();
    EXPECT_TRUE(has_line(client->transcript(), "The AMIGA has no file no-such-file (object not found, 205)"))
        << client->transcript();
    EXPECT_TRUE(has_line(client->transcript(), "Nothing was stored: notes.txt keeps its old content."))
        << client->transcript();
    EXPECT_EQ(read_file(pc + "/notes.txt"), bytes_of("precious\n"));
    EXPECT_EQ(read_file(pc + "/empty"), Bytes{});
    std::string log = read_text(state + "/sim.log");
    EXPECT_NE(log.find("OFFER extended link"), std::string::npos) << log;
    EXPECT_NE(log.find("X_GET_FILE \"no-such-file\" not found"), std::string::npos) << log;
}

// An abandoned senddisk names the tracks that DF0: now holds, and the
// AMIGA's disk agrees.
TEST_F(TransferClaims, AnAbandonedSendDiskNamesTheTracksTheAmigaWrote)
{
    write_file(pc + "/img.adf", pattern_block(IMAGE, 3));
    auto first = run({{milliseconds(0), "motoroff\r\n"}});
    ASSERT_EQ(first->finish(), 0) << first->transcript();
    Bytes before = read_file(state + "/df0.adf");
    fs::remove(state + "/sim.log");

    auto client = run({{milliseconds(0), "senddisk img.adf\r\n"}, {milliseconds(500), "\x1b\x1b"}}, "--delay 20");
    EXPECT_EQ(client->finish(std::chrono::seconds(60)), 2) << client->transcript();
    std::string screen = client->transcript();
    ASSERT_TRUE(has_line(screen, "Abandoned: the AMIGA may be out of step. Restart its server program.")) << screen;

    // "Tracks 0 to N were written, ...", or for none yet "No track ..." /
    // "Track 0 may have been written, ...".
    std::smatch said;
    size_t claimed = 0;
    bool perhaps = false;
    if (std::regex_search(screen, said, std::regex("Tracks 0 to (\\d+) were written, (track \\d+ may have been, the rest was not|the rest of the range was not)\\."))) {
        claimed = std::stoul(said[1]) + 1;
        perhaps = said[2].str().rfind("track", 0) == 0;
    } else {
        perhaps = has_line(screen, "Track 0 may have been written, the rest of the range was not.");
        ASSERT_TRUE(perhaps || has_line(screen, "No track was written.")) << screen;
    }
    std::string log = read_text(state + "/sim.log");
    size_t written = 0;
    for (size_t at = 0; (at = log.find("WRITE_TRACK", at)) != std::string::npos; ++at) {
        ++written;
    }
    EXPECT_TRUE(written == claimed || (perhaps && written == claimed + 1)) << screen << log;
    Bytes disk = read_file(state + "/df0.adf");
    Bytes image = read_file(pc + "/img.adf");
    ASSERT_EQ(disk.size(), IMAGE);
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + written * TRACK, image.begin()));
    EXPECT_TRUE(std::equal(disk.begin() + written * TRACK, disk.end(), before.begin() + written * TRACK));
}

// A fetch killed part-way leaves its temporary; the next session names it
// at its first fetch into that directory, once, and leaves it there.
TEST_F(TransferClaims, AKilledFetchsTemporaryIsNamedByTheNextSession)
{
    write_file(state + "/files/big.bin", pattern_block(1 << 20, 1));
    auto killed = run({{milliseconds(0), "getfile big.bin\r\n"}}, "--delay 20");
    const std::string temporary = ".tovrel-big.bin-" + std::to_string(killed->pid()) + "-1";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(pc + "/" + temporary) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(pc + "/" + temporary));
    kill(killed->pid(), SIGKILL);
    EXPECT_EQ(killed->finish(), -1);
    ASSERT_TRUE(fs::exists(pc + "/" + temporary));
    Bytes half = read_file(pc + "/" + temporary);

    write_file(state + "/files/small", bytes_of("small"));
    auto next = run({{milliseconds(0), "getfile small\r\ngetfile small again\r\nquit\r\n"}});
    EXPECT_EQ(next->finish(), 0) << next->transcript();
    std::string screen = next->transcript();
    const std::string named = temporary + " is left from a fetch that did not finish";
    ASSERT_NE(screen.find(named), std::string::npos) << screen;
    EXPECT_EQ(screen.find(named), screen.rfind(named)) << "named more than once";
    EXPECT_EQ(read_file(pc + "/" + temporary), half);
    EXPECT_EQ(read_file(pc + "/again"), bytes_of("small"));
}

} // namespace
