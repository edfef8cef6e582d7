// The client's exchanges with the AMIGA, byte for byte: the built tovrel
// with piped commands, its COM1 a TCP line to a scripted peer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "peer.h"

namespace {

constexpr size_t TRACK = 5632;
constexpr size_t IMAGE = 160 * TRACK;
constexpr size_t ROM_PART = 4096;

Bytes size_bytes(uint32_t size)
{
    return {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
}

class Exchanges : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(dir); }

    void start(const std::string& keys, std::vector<std::string> env = {})
    {
        env.push_back("TOVREL_COM1=tcp:127.0.0.1:" + std::to_string(peer.port()));
        client = std::make_unique<ClientRun>(dir, env, keys);
        peer.accept_client();
    }

    void expect(const Bytes& bytes) { EXPECT_EQ(peer.receive(bytes.size()), bytes); }

    // The client ends at the end of its keys; nothing more reaches the line.
    std::vector<std::string> finish()
    {
        EXPECT_EQ(client->finish(), 0);
        EXPECT_EQ(peer.drain(), Bytes{});
        return output_lines(client->transcript());
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // One track of the AMIGA's disk, as read_track fetches it.
    void serve_read_track(uint8_t track, const Bytes& data)
    {
        expect({1, track});
        peer.send(concat({{0}, data}));
        expect({0});
    }

    std::string dir = make_temp_dir();
    ScriptedPeer peer;
    std::unique_ptr<ClientRun> client;
};

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(Exchanges, ControlCommandsSendTheirBytesAndQuitWaitsForItsAck)
{
    start("ok\r\nKO\r\nmotoron\r\nmotoroff extra words\r\nquit\r\n");
    // ok and ko: one byte each, no parameter, no answer awaited.
    expect({0, 3, 2, 1});
    peer.send({7, 255, 1, 0}); // non-zero bytes before the ACK are dropped
    expect({2, 0});
    peer.send_ack();
    expect({3, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client->finish(std::chrono::milliseconds(0)), -1) << "quit ended before its ACK";
}

TEST_F(Exchanges, QuitEndsTheProgramAfterItsAck)
{
    start("quit\r\nmotoron\r\n");
    expect({3, 0});
    peer.send_ack();
    auto lines = finish(); // motoron after quit is never run
    EXPECT_EQ(lines.back(), "");
}

TEST_F(Exchanges, GetDiskOfOneTrackMakesAWholeZeroImage)
{
    Bytes track = pattern_block(TRACK, 5);
    start("getdisk New.ADF 5 5\r\n");
    serve_read_track(5, track);
    expect({2, 0});
    peer.send_ack();
    auto lines = finish();

    Bytes image(IMAGE, 0);
    std::copy(track.begin(), track.end(), image.begin() + 5 * TRACK);
    EXPECT_EQ(read_file(path("new.adf")), image);
    EXPECT_TRUE(contains(lines, "Creating file new.adf..."));
    EXPECT_TRUE(contains(lines, "Finished reading tracks."));
}

TEST_F(Exchanges, GetDiskOfTheWholeDisk)
{
    std::vector<Bytes> tracks;
    for (int t = 0; t < 160; ++t) {
        tracks.push_back(pattern_block(TRACK, uint8_t(t)));
    }
    tracks[7] = Bytes(TRACK, 0); // an all-zero track is data like any other
    start("getdisk wb.adf\r\n");
    for (int t = 0; t < 160; ++t) {
        serve_read_track(uint8_t(t), tracks[t]);
    }
    expect({2, 0});
    peer.send_ack();
    finish();

    Bytes image;
    for (const auto& t : tracks) {
        image.insert(image.end(), t.begin(), t.end());
    }
    EXPECT_EQ(read_file(path("wb.adf")), image);
}

TEST_F(Exchanges, GetDiskIntoAShortExistingImageKeepsItsOtherBytes)
{
    Bytes old(3 * TRACK, 0xEE);
    write_file(path("old.adf"), old);
    Bytes t2 = pattern_block(TRACK, 2);
    Bytes t3 = pattern_block(TRACK, 3);
    start("getdisk old.adf 2 3\r\n");
    serve_read_track(2, t2);
    serve_read_track(3, t3);
    expect({2, 0});
    peer.send_ack();
    auto lines = finish();

    Bytes image = concat({Bytes(2 * TRACK, 0xEE), t2, t3}); // grows only to its last track
    EXPECT_EQ(read_file(path("old.adf")), image);
    EXPECT_TRUE(contains(lines, "Overwriting .ADF file..."));
}

TEST_F(Exchanges, GetDiskOfAReversedRangeFetchesNothingButEndsNormally)
{
    start("getdisk r.adf 10 5\r\n");
    expect({2, 0});
    peer.send_ack();
    auto lines = finish();
    EXPECT_EQ(read_file(path("r.adf")), Bytes(IMAGE, 0));
    EXPECT_TRUE(contains(lines, "Finished reading tracks."));
}

TEST_F(Exchanges, SendDiskOfTrackZeroThenOfTheWholeImage)
{
    Bytes image = pattern_block(IMAGE, 9);
    write_file(path("img.adf"), image);
    start("senddisk img.adf 0 0\r\nsenddisk IMG.ADF\r\n");
    auto serve_write = [&](uint8_t t) {
        expect({4, t});
        peer.send_ack();
        EXPECT_EQ(peer.receive(TRACK), Bytes(image.begin() + t * TRACK, image.begin() + (t + 1) * TRACK));
        peer.send_ack();
    };
    serve_write(0);
    expect({6, 80});
    peer.send_ack();
    expect({2, 0});
    peer.send_ack();
    for (int t = 0; t < 160; ++t) {
        serve_write(uint8_t(t));
    }
    expect({6, 0});
    peer.send_ack();
    expect({2, 0});
    peer.send_ack();
    auto lines = finish();
    EXPECT_TRUE(contains(lines, "Finished sending tracks."));
}

TEST_F(Exchanges, SendDiskSendsZerosWhereAShortImageEnds)
{
    Bytes image = pattern_block(TRACK + TRACK / 2, 4);
    write_file(path("short.adf"), image);
    Bytes other = pattern_block(TRACK, 77);
    // A fetch first leaves other bytes in the track buffer.
    start("getdisk other.adf 7 7\r\nsenddisk short.adf 0 2\r\n");
    serve_read_track(7, other);
    expect({2, 0});
    peer.send_ack();

    Bytes expected = concat({image, Bytes(3 * TRACK - image.size(), 0)});
    for (uint8_t t = 0; t < 3; ++t) {
        expect({4, t});
        peer.send_ack();
        EXPECT_EQ(peer.receive(TRACK), Bytes(expected.begin() + t * TRACK, expected.begin() + (t + 1) * TRACK))
            << "track " << int(t);
        peer.send_ack();
    }
    expect({6, 0});
    peer.send_ack();
    expect({2, 0});
    peer.send_ack();
    auto lines = finish();
    EXPECT_TRUE(contains(lines, "The image is shorter than the tracks sent: zeros were sent from track 1 on"));
}

TEST_F(Exchanges, TracksOutsideTheDiskAreRefusedBeforeAnythingHappens)
{
    start("getdisk a.adf 0 160\r\nsenddisk a.adf -1 3\r\ngetdisk a.adf 200 300\r\n");
    auto lines = finish();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Tracks are numbered 0 to 159"), 3);
    EXPECT_FALSE(std::filesystem::exists(path("a.adf")));
}

TEST_F(Exchanges, GetFileOfEmptyWholeAndPartialSizes)
{
    const std::vector<size_t> sizes{0, TRACK, 2 * TRACK + 736};
    start("getfile a\r\ngetfile s/B c:" + dir + "/b.bin\r\ngetfile df0:c/x c\r\n");
    const std::vector<std::string> remote{"a", "s/b", "df0:c/x"};
    std::vector<Bytes> contents;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Bytes content = pattern_block(sizes[i], uint8_t(i));
        contents.push_back(content);
        expect({7, uint8_t(remote[i].size())});
        peer.send_ack();
        expect(bytes_of(remote[i]));
        peer.send_ack();
        peer.send(size_bytes(uint32_t(sizes[i])));
        expect({0});
        for (size_t at = 0; at < content.size(); at += TRACK) {
            size_t n = std::min(TRACK, content.size() - at);
            peer.send(Bytes(content.begin() + at, content.begin() + at + n));
            expect({0});
        }
    }
    auto lines = finish();
    EXPECT_EQ(read_file(path("a")), contents[0]);
    EXPECT_EQ(read_file(path("b.bin")), contents[1]);
    EXPECT_EQ(read_file(path("c")), contents[2]);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "All done."), 3);
}

TEST_F(Exchanges, GetFileEmptiesALongerExistingFile)
{
    write_file(path("keep"), Bytes(10000, 1));
    start("getfile keep\r\n");
    expect({7, 4});
    peer.send_ack();
    expect(bytes_of("keep"));
    peer.send_ack();
    peer.send(size_bytes(3));
    expect({0});
    peer.send({9, 8, 7});
    expect({0});
    finish();
    EXPECT_EQ(read_file(path("keep")), (Bytes{9, 8, 7}));
}

TEST_F(Exchanges, SendFileOfAnEmptyFileAndOfOneByteMoreThanABlock)
{
    write_file(path("empty"), {});
    Bytes big = pattern_block(TRACK + 1, 3);
    write_file(path("Big.Bin"), big);
    start("sendfile empty\r\nsendfile big.bin df0:dir/big\r\n");
    expect({5, 5});
    peer.send_ack();
    expect(concat({size_bytes(0), bytes_of("empty")}));
    peer.send_ack();

    expect({5, 11});
    peer.send_ack();
    expect(concat({{0x00, 0x00, 0x16, 0x01}, bytes_of("df0:dir/big")}));
    peer.send_ack();
    EXPECT_EQ(peer.receive(TRACK), Bytes(big.begin(), big.begin() + TRACK));
    peer.send_ack();
    EXPECT_EQ(peer.receive(1), Bytes(big.end() - 1, big.end()));
    peer.send_ack();
    auto lines = finish();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "All done."), 2);
}

TEST_F(Exchanges, TheLongestRemoteNameALineCanHold)
{
    std::string name(71, 'n'); // "getfile " and 71 characters fill the 79 of a line
    start("getfile " + name + "\r\n");
    expect({7, 71});
    peer.send_ack();
    expect(bytes_of(name));
    peer.send_ack();
    peer.send(size_bytes(0));
    expect({0});
    finish();
    EXPECT_TRUE(std::filesystem::exists(path(name)));
}

TEST_F(Exchanges, MissingFileNamesAndUnopenableFilesSendNothing)
{
    start("getrom\r\nsendfile\r\nsenddisk nothere.adf\r\nsendfile nothere\r\ngetfile x nodir/x\r\n");
    auto lines = finish();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "You must specify a filename"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Couldn't open file"), 3);
}

TEST_F(Exchanges, GetRomIntoALongerExistingFile)
{
    write_file(path("kick.rom"), Bytes(600000, 0x55));
    Bytes rom = pattern_block(128 * ROM_PART, 1);
    std::fill(rom.begin() + 3 * ROM_PART, rom.begin() + 4 * ROM_PART, 0); // a part of zeros
    start("getrom kick.rom\r\n");
    expect({8, 0});
    peer.send_ack();
    for (size_t p = 0; p < 128; ++p) {
        peer.send(Bytes(rom.begin() + p * ROM_PART, rom.begin() + (p + 1) * ROM_PART));
        expect({0});
    }
    auto lines = finish();
    EXPECT_EQ(read_file(path("kick.rom")), rom);
    EXPECT_TRUE(contains(lines, "All done."));
}

TEST_F(Exchanges, ASilentAmigaEndsTheWaitAndTheNextCommandWorks)
{
    start("getfile x\r\nmotoron\r\n", {"TOVREL_TIMEOUT=1"});
    expect({7, 1});
    expect({2, 1}); // after the time-out, the next command's exchange
    peer.send_ack();
    auto lines = finish();
    EXPECT_TRUE(contains(lines, "The AMIGA does not answer: no byte in 1 s."));
    EXPECT_TRUE(std::filesystem::exists(path("x")));
}

TEST_F(Exchanges, EscapeEndsAWaitAndLeavesOtherKeysForThePrompt)
{
    start("getfile x\r\n\x1bmotoron\r\n", {"TOVREL_TIMEOUT=0"});
    expect({7, 1});
    expect({2, 1});
    peer.send_ack();
    auto lines = finish();
    EXPECT_TRUE(contains(lines, "Stopped at a key press."));
}

TEST_F(Exchanges, AFullDiskIsReportedAndTheExchangeStaysInStep)
{
    start("getfile data c:/dev/full\r\ngetrom c:\\dev\\full\r\nmotoron\r\n");
    expect({7, 4});
    peer.send_ack();
    expect(bytes_of("data"));
    peer.send_ack();
    peer.send(size_bytes(TRACK + 10));
    expect({0});
    peer.send(pattern_block(TRACK, 1));
    expect({0});
    peer.send(pattern_block(10, 2));
    expect({0});

    expect({8, 0});
    peer.send_ack();
    for (int p = 0; p < 128; ++p) {
        peer.send(pattern_block(ROM_PART, uint8_t(p)));
        expect({0});
    }
    expect({2, 1});
    peer.send_ack();
    auto lines = finish();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Couldn't write file: the disk is full or failing"), 2);
    EXPECT_FALSE(contains(lines, "All done."));
}

TEST_F(Exchanges, FileErrorsOfTheDiskTransfersEndThemAtATrackBoundary)
{
    // /dev/full takes no bytes; /proc/self/mem gives none at offset 0.
    start("getdisk c:/dev/full 0 1\r\nsenddisk c:/proc/self/mem 0 0\r\n");
    serve_read_track(0, pattern_block(TRACK, 1));
    expect({2, 0}); // the motor still goes off
    peer.send_ack();
    expect({6, 80});
    peer.send_ack();
    expect({2, 0});
    peer.send_ack();
    auto lines = finish();
    EXPECT_TRUE(contains(lines, "Couldn't write track 0 on file: the disk is full or failing"));
    EXPECT_TRUE(contains(lines, "Couldn't read track 0 from file"));
    EXPECT_FALSE(contains(lines, "Finished reading tracks."));
    EXPECT_FALSE(contains(lines, "Finished sending tracks."));
}

} // namespace

namespace {

// The command table's argument rules, seen on the line.
TEST_F(Exchanges, CommandNamesAndArgumentRules)
{
    start("GetDisk x.adf 5\r\n"     // a first track alone: the whole disk, from track 0
          "getdisk y.adf a b\r\n"   // words without digits: tracks 0 to 0
          "senddisk x.adf 10 5\r\n" // a reversed range reaches the transfer as it is
          "getdiskx z\r\ngetdis z\r\n\r\n    \r\nhelpme\r\n" // no command: nothing at all
          "sendfile X.adf\r\n");    // one name: the same, lowercased, on the AMIGA
    for (int t = 0; t < 160; ++t) {
        serve_read_track(uint8_t(t), Bytes(TRACK, uint8_t(t)));
    }
    expect({2, 0});
    peer.send_ack();
    serve_read_track(0, Bytes(TRACK, 1));
    expect({2, 0});
    peer.send_ack();
    expect({6, 0});
    peer.send_ack();
    expect({2, 0});
    peer.send_ack();
    expect({5, 5});
    peer.send_ack();
    expect(concat({size_bytes(IMAGE), bytes_of("x.adf")}));
    peer.send_ack();
    Bytes image = read_file(path("x.adf"));
    for (size_t t = 0; t < 160; ++t) {
        EXPECT_EQ(peer.receive(TRACK), Bytes(image.begin() + t * TRACK, image.begin() + (t + 1) * TRACK));
        peer.send_ack();
    }
    finish();
}

} // namespace
