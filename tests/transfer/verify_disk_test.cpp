// verifydisk typed into the built client, with the simulated AMIGA in
// process: its df0.adf is the disk, edited here to differ from the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "peer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t TRACK = 5632;
constexpr size_t IMAGE = 160 * TRACK;
constexpr int EXIT_FAILED = 2;

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The transcript's rows (what the screen shows once progress lines are
// overwritten), without the spaces that pad a final line.
std::vector<std::string> shown_lines(const std::string& transcript)
{
    std::vector<std::string> lines;
    for (std::string line : output_lines(transcript)) {
        size_t end = line.find_last_not_of(' ');
        lines.push_back(end == std::string::npos ? "" : line.substr(0, end + 1));
    }
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class VerifyDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(state);
        fs::create_directories(pc);
        write_file(state + "/df0.adf", disk);
        write_file(pc + "/disk.adf", disk);
    }

    int run(const std::string& keys, std::string& transcript, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> env{"TOVREL_COM1=sim:" + state};
        env.insert(env.end(), extra.begin(), extra.end());
        ClientRun client(pc, env, keys);
        int status = client.finish(std::chrono::seconds(90));
        transcript = client.transcript();
        return status;
    }

    std::string log() { return read_text(state + "/sim.log"); }

    TempDir scratch;
    std::string work = scratch.path();
    std::string state = work + "/amiga";
    std::string pc = work + "/pc";
    Bytes disk = pattern_block(IMAGE, 12);
};

TEST_F(VerifyDisk, AnIdenticalDiskMatchesAndNothingIsWritten)
{
    std::string transcript;
    EXPECT_EQ(run("verifydisk disk.adf\r\nverifydisk disk.adf 10 12\r\n", transcript), 0) << transcript;
    std::vector<std::string> lines = shown_lines(transcript);
    EXPECT_TRUE(has_line(lines, "Tracks 0 to 159: all match the image.")) << transcript;
    EXPECT_TRUE(has_line(lines, "Tracks 10 to 12: all match the image.")) << transcript;

    std::string exchanges = log();
    EXPECT_EQ(count_of(exchanges, "READ_TRACK "), 163u) << exchanges;
    EXPECT_EQ(count_of(exchanges, "MOTOR 0"), 2u) << exchanges;
    EXPECT_EQ(count_of(exchanges, "WRITE_TRACK"), 0u) << exchanges;
    EXPECT_EQ(read_file(pc + "/disk.adf"), disk);
    EXPECT_EQ(read_file(state + "/df0.adf"), disk);
    EXPECT_EQ(std::distance(fs::directory_iterator(pc), fs::directory_iterator()), 1) << "no file made";
}

TEST_F(VerifyDisk, NamesTheTracksThatDiffer)
{
    Bytes edited = disk;
    edited[5 * TRACK] ^= 1;                 // first byte of track 5
    edited[80 * TRACK + 2816] ^= 0x80;      // middle of track 80
    edited[IMAGE - 1] ^= 0xff;              // last byte of the disk
    write_file(state + "/df0.adf", edited);
    std::string transcript;
    EXPECT_EQ(run("verifydisk disk.adf\r\n", transcript), EXIT_FAILED) << transcript;
    EXPECT_TRUE(has_line(shown_lines(transcript), "Tracks 0 to 159: 3 differ from the image: 5 80 159"))
        << transcript;
    EXPECT_NE(log().find("MOTOR 0"), std::string::npos);
    EXPECT_EQ(read_file(pc + "/disk.adf"), disk);
}

// An image short of the range: what it lacks differs, even where the disk
// holds zeros there; only the first few differing tracks are named.
TEST_F(VerifyDisk, TracksMissingFromAShortImageDiffer)
{
    std::fill(disk.begin() + 100 * TRACK + 10, disk.end(), 0);
    write_file(state + "/df0.adf", disk);
    write_file(pc + "/short.adf", Bytes(disk.begin(), disk.begin() + 100 * TRACK + 10));
    std::string transcript;
    EXPECT_EQ(run("verifydisk short.adf\r\n", transcript), EXIT_FAILED) << transcript;
    std::vector<std::string> lines = shown_lines(transcript);
    EXPECT_TRUE(has_line(lines, "The image holds 563210 bytes: from track 100 on the tracks count as different"))
        << transcript;
    EXPECT_TRUE(has_line(lines, "Tracks 0 to 159: 60 differ from the image, first 100 101 102 103 104 105 106 107"))
        << transcript;
}

// getdisk's refusals: nothing reaches the AMIGA, and each counts as failed.
TEST_F(VerifyDisk, RefusesAsGetdiskDoes)
{
    for (const std::string keys : {"verifydisk\r\n", "verifydisk absent.adf\r\n", "verifydisk disk.adf 0 160\r\n",
                                    "verifydisk disk.adf -1 5\r\n"}) {
        std::string transcript;
        EXPECT_EQ(run(keys, transcript), EXIT_FAILED) << keys << transcript;
        std::vector<std::string> lines = shown_lines(transcript);
        ASSERT_FALSE(lines.empty()) << keys;
        const std::string& said = lines.back();
        EXPECT_TRUE(said == "You must specify a filename" || said == "Couldn't open file"
                    || said.rfind("Not a track number (0 to 159): ", 0) == 0)
            << keys << transcript;
        EXPECT_EQ(log().find("READ_TRACK"), std::string::npos) << keys;
    }
}

// Escape typed while the tracks come in slowly: the track in hand is
// finished, the motor switched off, and the tracks compared so far reported.
TEST_F(VerifyDisk, AStopEndsAfterTheTrackInHand)
{
    using std::chrono::milliseconds;
    ClientRun client(pc, {"TOVREL_COM1=sim:" + state, "TOVREL_SIM_OPTIONS=--delay 20"},
                     std::vector<KeyStep>{{milliseconds(0), "verifydisk disk.adf\r\n"},
                                          {milliseconds(1000), "\033"},
                                          {milliseconds(1000), ""}});
    int status = client.finish(std::chrono::seconds(90));
    std::string transcript = client.transcript();
    ASSERT_NE(status, -1) << transcript;
    EXPECT_EQ(status, EXIT_FAILED) << transcript;

    std::vector<std::string> lines = shown_lines(transcript);
    EXPECT_NE(transcript.find("Stopped at a key press: the AMIGA is in step."), std::string::npos) << transcript;
    auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("Tracks 0 to ", 0) == 0 || l == "No track was compared.";
    });
    ASSERT_NE(summary, lines.end()) << transcript;
    EXPECT_EQ(summary->find("Tracks 0 to 159"), std::string::npos) << "the stop came part-way: " << *summary;

    std::string exchanges = log();
    EXPECT_LT(count_of(exchanges, "READ_TRACK "), 160u) << exchanges;
    // The motor off is the last exchange; the line then closes with the program.
    EXPECT_EQ(exchanges.substr(exchanges.rfind("MOTOR")), "MOTOR 0\nSESSION END closed\n") << exchanges;
}

}  // namespace
