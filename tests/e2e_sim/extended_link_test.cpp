// The extended link end to end: the built client against the built
// simulated AMIGA over TCP, with a noisy line and a failing drive.
#include <filesystem>
#include <memory>

#include "sim_session.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t TRACK = 5632;
constexpr size_t SECTOR = 512;
constexpr size_t ROM = 524288;

bool has_text(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class ExtendedLink : public SimSession {
protected:
    void SetUp() override
    {
        fs::create_directories(state + "/files");
        fs::create_directory(pc);
        // A state of its own: the default disk, ROM and files are made.
        SimProcess maker({"--listen", "127.0.0.1:0", "--state", state});
        ASSERT_FALSE(maker.value("listening ").empty());
        maker.kill_now();
        write_file(state + "/files/data.bin", pattern_block(3 * TRACK + 100, 7));
        write_file(pc + "/up.bin", pattern_block(2 * TRACK + 33, 8));
        original = read_file(state + "/df0.adf");
    }
};

// One flipped bit in every 2000 block bytes, either way: every command ends
// byte-exact, and says how many blocks went again.
TEST_F(ExtendedLink, ANoisyLineEndsByteExactWithTheRetriesCounted)
{
    write_file(pc + "/send.adf", pattern_block(160 * TRACK, 3));
    const int status = session("getdisk got.adf\r\nsenddisk send.adf\r\ngetfile data.bin\r\nsendfile up.bin\r\n"
                               "getrom kick.rom\r\nquit\r\n",
                               {"--flip-every", "2000"});
    EXPECT_EQ(status, 0) << transcript;
    EXPECT_EQ(read_file(pc + "/got.adf"), original);
    EXPECT_EQ(read_file(state + "/df0.adf"), read_file(pc + "/send.adf"));
    EXPECT_EQ(read_file(pc + "/data.bin"), read_file(state + "/files/data.bin"));
    EXPECT_EQ(read_file(state + "/files/up.bin"), read_file(pc + "/up.bin"));
    EXPECT_EQ(read_file(pc + "/kick.rom"), read_file(state + "/kick.rom"));
    EXPECT_EQ(read_file(pc + "/kick.rom").size(), ROM);
    // Every command but quit had blocks damaged on the way.
    size_t counts = 0;
    for (const std::string& line : output_lines(transcript)) {
        counts += line.find(" sent again.") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(counts, 5u) << transcript;
}

// Incompressible tracks on the same line: every segment goes raw, nearly
// every burst meets a flipped bit or more, and still no track is given up.
TEST_F(ExtendedLink, ANoisyLineTakesIncompressibleTracksWhole)
{
    const Bytes disk = pattern_block(160 * TRACK, 11);
    write_file(state + "/df0.adf", disk);
    write_file(pc + "/send.adf", pattern_block(160 * TRACK, 12));
    const int status = session("getdisk got.adf\r\nsenddisk send.adf\r\nquit\r\n", {"--flip-every", "2000"});
    EXPECT_EQ(status, 0) << transcript;
    EXPECT_EQ(read_file(pc + "/got.adf"), disk);
    EXPECT_EQ(read_file(state + "/df0.adf"), read_file(pc + "/send.adf"));
}

// The same line without the extension corrupts the image silently;
// verifydisk on a quiet line finds the damage.
TEST_F(ExtendedLink, WithoutItTheDamageIsSilentAndVerifyDiskFindsIt)
{
    EXPECT_EQ(session("getdisk got.adf\r\nquit\r\n", {"--flip-every", "2000"}, {"TOVREL_LINK=seed"}), 0)
        << transcript;
    EXPECT_TRUE(has_line(transcript, "Finished reading tracks."));
    EXPECT_NE(read_file(pc + "/got.adf"), original);
    EXPECT_EQ(session("verifydisk got.adf\r\nquit\r\n", {}, {"TOVREL_LINK=seed"}), 2) << transcript;
    EXPECT_TRUE(has_text(transcript, "differ from the image")) << transcript;
}

// Unreadable sectors are read around: the good ones are kept, the bad ones
// named at the end, and the command fails.
TEST_F(ExtendedLink, UnreadableSectorsAreNamedAndTheRestIsKept)
{
    EXPECT_EQ(session("getdisk got.adf\r\nquit\r\n", {"--unreadable", "37:4", "--unreadable", "37:5", "--unreadable", "90"}), 2)
        << transcript;
    EXPECT_TRUE(has_line(transcript, "Track 37, sectors 4 and 5: checksum error (trackdisk 25)")) << transcript;
    EXPECT_TRUE(has_line(transcript, "Track 90: no sector could be read: checksum error (trackdisk 25)")) << transcript;
    EXPECT_FALSE(has_line(transcript, "Finished reading tracks."));
    Bytes expected = original;
    std::fill(expected.begin() + 37 * TRACK + 4 * SECTOR, expected.begin() + 37 * TRACK + 6 * SECTOR, 0);
    std::fill(expected.begin() + 90 * TRACK, expected.begin() + 91 * TRACK, 0);
    EXPECT_EQ(read_file(pc + "/got.adf"), expected);
}

// A drive that cannot take a disk image refuses senddisk before the first
// track: nothing is written.
TEST_F(ExtendedLink, AnEmptyOrWriteProtectedDriveRefusesSendDisk)
{
    write_file(pc + "/send.adf", pattern_block(160 * TRACK, 4));
    struct Case {
        const char* flag;
        const char* said;
    };
    for (const Case& c : {Case{"--write-protected", "The disk in DF0: is write-protected (trackdisk 28): nothing was written."},
                          Case{"--no-disk", "There is no disk in DF0: (trackdisk 29): nothing was written."}}) {
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(session("senddisk send.adf\r\nquit\r\n", {c.flag}), 2) << transcript;
        EXPECT_TRUE(has_line(transcript, c.said)) << transcript;
        EXPECT_EQ(read_file(state + "/df0.adf"), original);
    }
}

// TOVREL_LINK=extended refuses a server without the extension; quit still
// goes ahead.
TEST_F(ExtendedLink, ExtendedIsRefusedWithoutTheOffer)
{
    EXPECT_EQ(session("getdisk got.adf\r\nquit\r\n", {"--seed-only"}, {"TOVREL_LINK=extended"}), 2) << transcript;
    EXPECT_TRUE(has_line(transcript, "No extended link from the AMIGA (TOVREL_LINK=extended).")) << transcript;
    EXPECT_FALSE(fs::exists(pc + "/got.adf"));
    EXPECT_TRUE(has_text(read_text(work + "/sim.log"), "QUIT"));
}

} // namespace

namespace {

// A last word names the drive; the simulator has DF0: only. Without the
// extension only DF0: can be reached.
TEST_F(ExtendedLink, ADriveWordChoosesTheDrive)
{
    EXPECT_EQ(session("getdisk one.adf 0 1 df0:\r\ngetdisk two.adf df1:\r\nquit\r\n", {}), 2) << transcript;
    EXPECT_EQ(read_file(pc + "/one.adf").size(), 160 * TRACK);
    EXPECT_TRUE(has_line(transcript, "DF1: cannot be used: no such drive (trackdisk 32)")) << transcript;
    EXPECT_FALSE(fs::exists(pc + "/two.adf"));
    EXPECT_TRUE(has_text(read_text(work + "/sim.log"), "X_DRIVE 1 no such drive"));
    EXPECT_EQ(session("senddisk one.adf 0 1 df2:\r\nquit\r\n", {"--seed-only"}), 2) << transcript;
    EXPECT_TRUE(has_line(transcript, "Only DF0: without the extended link.")) << transcript;
    EXPECT_EQ(read_file(state + "/df0.adf"), original);
}

} // namespace
