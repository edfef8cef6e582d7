// High-density disks end to end: the built client against the built
// simulated AMIGA over TCP, its DF0: holding a 22-sector disk (--hd).
#include <filesystem>

#include "sim_session.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t TRACK = 5632;
constexpr size_t HD_TRACK = 2 * TRACK;
constexpr size_t SECTOR = 512;
constexpr size_t DD_IMAGE = 160 * TRACK;
constexpr size_t HD_IMAGE = 160 * HD_TRACK;

class HighDensity : public SimSession {
protected:
    void SetUp() override
    {
        fs::create_directories(state + "/files");
        fs::create_directory(pc);
        original = pattern_block(HD_IMAGE, 21);
        write_file(state + "/df0.adf", original);
    }
};

// A whole high-density disk each way, byte-exact; a few tracks on a noisy
// line too; verifydisk compares the second half of every track as well.
TEST_F(HighDensity, AWholeDiskGoesEachWayByteExact)
{
    const Bytes sent = pattern_block(HD_IMAGE, 22);
    write_file(pc + "/send.adf", sent);
    EXPECT_EQ(session("getdisk got.adf\r\nsenddisk send.adf\r\nquit\r\n", {"--hd"}), 0) << transcript;
    EXPECT_TRUE(has_line(transcript, "Finished reading tracks.")) << transcript;
    EXPECT_TRUE(has_line(transcript, "Finished sending tracks.")) << transcript;
    EXPECT_EQ(read_file(pc + "/got.adf"), original);
    EXPECT_EQ(read_file(state + "/df0.adf"), sent);

    // Tracks 0 to 3 of the first disk back onto it, and fetched again.
    EXPECT_EQ(session("senddisk got.adf 0 3\r\ngetdisk back.adf 0 3\r\nquit\r\n", {"--hd", "--flip-every", "2000"}), 0)
        << transcript;
    Bytes disk = sent;
    std::copy_n(original.begin(), 4 * HD_TRACK, disk.begin());
    EXPECT_EQ(read_file(state + "/df0.adf"), disk);
    Bytes back(HD_IMAGE, 0);
    std::copy_n(original.begin(), 4 * HD_TRACK, back.begin());
    EXPECT_EQ(read_file(pc + "/back.adf"), back);

    write_file(pc + "/disk.adf", disk);
    disk[100 * HD_TRACK + 15 * SECTOR + 7] ^= 0x40;   // sector 15: the track's second block
    write_file(pc + "/changed.adf", disk);
    EXPECT_EQ(session("verifydisk disk.adf\r\nverifydisk changed.adf\r\nquit\r\n", {"--hd"}), 2) << transcript;
    EXPECT_TRUE(has_line(transcript, "Tracks 0 to 159: all match the image.")) << transcript;
    EXPECT_TRUE(has_line(transcript, "Tracks 0 to 159: 1 differ from the image: 100")) << transcript;
}

// Sectors 11 to 21 are named as any: the mask of an unreadable sector in
// the second block, and zeros in its place.
TEST_F(HighDensity, AnUnreadableSectorOfTheSecondBlockIsNamed)
{
    EXPECT_EQ(session("getdisk got.adf\r\nquit\r\n", {"--hd", "--unreadable", "37:15", "--unreadable", "37:21"}), 2)
        << transcript;
    EXPECT_TRUE(has_line(transcript, "Track 37, sectors 15 and 21: checksum error (trackdisk 25)")) << transcript;
    Bytes expected = original;
    for (size_t sector : {15, 21}) {
        const auto at = static_cast<std::ptrdiff_t>(37 * HD_TRACK + sector * SECTOR);
        std::fill(expected.begin() + at, expected.begin() + at + static_cast<std::ptrdiff_t>(SECTOR), 0);
    }
    EXPECT_EQ(read_file(pc + "/got.adf"), expected);
}

// An image of the other density, or a high-density one where the link does
// not carry it, is refused before the first track: the disk is untouched.
TEST_F(HighDensity, AnImageTheDiskCannotTakeIsRefusedBeforeTheFirstTrack)
{
    write_file(pc + "/hd.adf", pattern_block(HD_IMAGE, 23));
    write_file(pc + "/dd.adf", pattern_block(DD_IMAGE, 24));
    struct Case {
        const char* image;
        std::vector<std::string> flags;
        std::vector<std::string> env;
        const char* said;
    };
    const Case cases[] = {
        {"hd.adf", {"--hd", "--seed-only"}, {}, "High-density images need the extended link: nothing was %s."},
        {"hd.adf", {"--hd"}, {"TOVREL_LINK=seed"}, "High-density images need the extended link: nothing was %s."},
        {"hd.adf", {"--no-hd"}, {}, "The AMIGA's server does not carry high-density disks: nothing was %s."},
        {"hd.adf", {}, {}, "The disk in DF0: is double-density, the image is not: nothing was %s."},
        {"dd.adf", {"--hd"}, {}, "The disk in DF0: is high-density, the image is not: nothing was %s."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + c.said);
        const std::string keys = std::string("senddisk ") + c.image + "\r\nverifydisk " + c.image + "\r\nquit\r\n";
        EXPECT_EQ(session(keys, c.flags, c.env), 2) << transcript;
        char written[120], read[120];
        std::snprintf(written, sizeof written, c.said, "written");
        std::snprintf(read, sizeof read, c.said, "read");
        EXPECT_TRUE(has_line(transcript, written)) << transcript;
        EXPECT_TRUE(has_line(transcript, read)) << transcript;
        EXPECT_EQ(read_file(state + "/df0.adf"), original);
        EXPECT_EQ(sim_log().find("TRACK "), std::string::npos) << sim_log();
    }
}

// getdisk into an existing image of the other density: the whole range
// makes it anew at the disk's size, part of it is refused and keeps it.
TEST_F(HighDensity, GetDiskOverAnImageOfTheOtherDensity)
{
    const Bytes dd = pattern_block(DD_IMAGE, 25);
    write_file(pc + "/dd.adf", dd);
    EXPECT_EQ(session("getdisk dd.adf 0 9\r\nquit\r\n", {"--hd"}), 2) << transcript;
    EXPECT_TRUE(has_line(transcript, "The disk in DF0: is high-density, the image is not: nothing was read."))
        << transcript;
    EXPECT_EQ(read_file(pc + "/dd.adf"), dd);

    EXPECT_EQ(session("getdisk dd.adf\r\nquit\r\n", {"--hd"}), 0) << transcript;
    EXPECT_EQ(read_file(pc + "/dd.adf"), original);

    // And back: a double-density disk over the high-density image.
    EXPECT_EQ(session("getdisk dd.adf\r\nquit\r\n", {}), 0) << transcript;
    EXPECT_EQ(read_file(pc + "/dd.adf"), Bytes(original.begin(), original.begin() + DD_IMAGE));
}

} // namespace
