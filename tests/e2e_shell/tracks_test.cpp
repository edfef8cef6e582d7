// The track words of getdisk, senddisk and verifydisk typed into the built
// client, its COM1 a TCP line to a scripted AMIGA: a word that is no track
// number, or a range that runs backwards, is refused before any byte goes
// out, and the PC's files stay as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include "peer.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr size_t TRACK = 5632;
constexpr size_t IMAGE = 160 * TRACK;
constexpr int EXIT_FAILED = 2;

class TrackWords : public ::testing::Test {
protected:
    void SetUp() override { write_file(path("img.adf"), image); }

    std::unique_ptr<ClientRun> start(const std::string& keys)
    {
        auto client = std::make_unique<ClientRun>(
            dir, std::vector<std::string>{"TOVREL_COM1=tcp:127.0.0.1:" + std::to_string(peer.port())}, keys);
        peer.accept_client();
        return client;
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    TempDir scratch;
    std::string dir = scratch.path();
    Bytes image = pattern_block(IMAGE, 4);
    ScriptedPeer peer;
};

TEST_F(TrackWords, ARefusedWordSendsNothing)
{
    struct Case {
        const char* line;
        const char* said;
    };
    const Case cases[] = {
        // Each of these once wrote track 0, or the whole disk.
        {"senddisk img.adf a b", "Not a track number (0 to 159): a"},
        {"senddisk img.adf 0 65536", "Not a track number (0 to 159): 65536"},
        {"senddisk img.adf 5", "No last track after 5: give both tracks, or neither for the whole disk"},
        {"senddisk img.adf 10 5", "The first track is above the last: 10 5"},
        {"senddisk img.adf -1 5", "Not a track number (0 to 159): -1"},
        {"senddisk img.adf 0 160", "Not a track number (0 to 159): 160"},
        {"senddisk img.adf 5x 9", "Not a track number (0 to 159): 5x"},
        {"senddisk img.adf x", "Not a track number (0 to 159): x"},
        {"getdisk new.adf 5 2", "The first track is above the last: 5 2"},
        {"getdisk new.adf 0 1X", "Not a track number (0 to 159): 1x"},
        {"getdisk new.adf +1 2", "Not a track number (0 to 159): +1"},
        {"getdisk new.adf 65537", "Not a track number (0 to 159): 65537"},
        {"verifydisk img.adf 7 3", "The first track is above the last: 7 3"},
        {"verifydisk img.adf 0 99999999999", "Not a track number (0 to 159): 99999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto client = start(std::string(c.line) + "\r\n");
        EXPECT_EQ(peer.drain(), Bytes{});
        EXPECT_EQ(client->finish(), EXIT_FAILED);
        const std::vector<std::string> lines = output_lines(client->transcript());
        ASSERT_FALSE(lines.empty()) << client->transcript();
        EXPECT_EQ(lines.back(), c.said) << client->transcript();
        EXPECT_FALSE(std::filesystem::exists(path("new.adf")));
        EXPECT_EQ(read_file(path("img.adf")), image);
    }
}

// A first track alone still means the whole disk where nothing is written
// on the AMIGA.
TEST_F(TrackWords, AFirstTrackAloneVerifiesTheWholeDisk)
{
    auto client = start("verifydisk img.adf 5\r\n");
    serve_seed_question(peer);
    for (uint8_t t = 0; t < 160; ++t) {
        EXPECT_EQ(peer.receive(2), (Bytes{1, t}));
        peer.send(concat({{0}, Bytes(image.begin() + t * TRACK, image.begin() + (t + 1) * TRACK)}));
        EXPECT_EQ(peer.receive(1), Bytes{0});
    }
    EXPECT_EQ(peer.receive(2), (Bytes{2, 0}));
    peer.send_ack();
    EXPECT_EQ(client->finish(), 0);
    EXPECT_EQ(output_lines(client->transcript()).back(), "Tracks 0 to 159: all match the image.");
}

} // namespace
