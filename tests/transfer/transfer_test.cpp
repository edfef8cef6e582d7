// The client's exchanges with the AMIGA, byte for byte: the built tovrel
// with piped commands, its COM1 a TCP line to a scripted peer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "peer.h"
#include "tests/support/temp_dir.h"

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
    void start(const std::string& keys, std::vector<std::string> env = {})
    {
        env.push_back("TOVREL_COM1=tcp:127.0.0.1:" + std::to_string(peer.port()));
        client = std::make_unique<ClientRun>(dir, env, keys);
        peer.accept_client();
    }

    void expect(const Bytes& bytes) { EXPECT_EQ(peer.receive(bytes.size()), bytes); }

    // The session's question before its first exchange, answered as a
    // server without the extension.
    void question() { serve_seed_question(peer); }

    // The client ends at the end of its keys; nothing more reaches the line.
    // Its status is 0 when every command did what it was asked, 2 otherwise.
    std::vector<std::string> finish(int status = 0)
    {
        EXPECT_EQ(client->finish(), status);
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

    TempDir scratch;
    std::string dir = scratch.path();
    ScriptedPeer peer;
    std::unique_ptr<ClientRun> client;
};

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(Exchanges, ControlCommandsSendTheirBytesAndQuitWaitsForItsAck)
{
    start("ok\r\nKO\r\nmotoron\r\nmotoroff extra words\r\nquit\r\n", {"TOVREL_TIMEOUT=1"});
    // ok and ko: one byte each, no parameter, no answer awaited.
    expect({0, 3}); // ok and ko come before the question
    question();
    expect({2, 1});
    peer.send({7, 255, 1, 0}); // non-zero bytes before the ACK are dropped
    expect({2, 0});
    peer.send_ack();
    expect({3, 0});
    // No ACK: quit waits for it until the time-out, and fails.
    auto lines = finish(2);
    EXPECT_TRUE(contains(lines, "The AMIGA does not answer: no byte in 1 s. Restart its server program."))
        << client->transcript();
}

TEST_F(Exchanges, QuitEndsTheProgramAfterItsAck)
{
    start("quit\r\nmotoron\r\n");
    question();
    expect({3, 0});
    peer.send_ack();
    auto lines = finish(); // motoron after quit is never run
    EXPECT_EQ(lines.back(), "");
}

TEST_F(Exchanges, GetDiskOfOneTrackMakesAWholeZeroImage)
{
    Bytes track = pattern_block(TRACK, 5);
    start("getdisk New.ADF 5 5\r\n");
    question();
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
    question();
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
    question();
    serve_read_track(2, t2);
    serve_read_track(3, t3);
    expect({2, 0});
    peer.send_ack();
    auto lines = finish();

    Bytes image = concat({Bytes(2 * TRACK, 0xEE), t2, t3}); // grows only to its last track
    EXPECT_EQ(read_file(path("old.adf")), image);
    EXPECT_TRUE(contains(lines, "Overwriting .ADF file..."));
}

TEST_F(Exchanges, GetDiskOfAReversedRangeIsRefusedBeforeAnythingHappens)
{
    start("getdisk r.adf 10 5\r\n");
    auto lines = finish(2);
    EXPECT_FALSE(std::filesystem::exists(path("r.adf")));
    EXPECT_TRUE(contains(lines, "The first track is above the last: 10 5"));
}

TEST_F(Exchanges, SendDiskOfTrackZeroThenOfTheWholeImage)
{
    Bytes image = pattern_block(IMAGE, 9);
    write_file(path("img.adf"), image);
    start("senddisk img.adf 0 0\r\nsenddisk IMG.ADF\r\n");
    question();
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
    question();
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
    // Said before the first track goes out.
    auto warning = std::find(lines.begin(), lines.end(), "The image holds 8448 bytes: zeros go out from byte 2816 of track 1 on");
    ASSERT_NE(warning, lines.end());
    EXPECT_LT(warning, std::find(lines.begin(), lines.end(), "Finished sending tracks."));
}

// An image that holds nothing of the range would wipe the AMIGA's tracks.
TEST_F(Exchanges, SendDiskRefusesAnImageThatHoldsNoneOfTheRange)
{
    write_file(path("empty.adf"), {});
    write_file(path("short.adf"), pattern_block(2 * TRACK, 1));
    start("senddisk empty.adf\r\nsenddisk short.adf 2 5\r\n");
    auto lines = finish(2);
    EXPECT_TRUE(contains(lines, "The image holds 0 bytes, nothing of tracks 0 to 159: nothing was sent"));
    EXPECT_TRUE(contains(lines, "The image holds 11264 bytes, nothing of tracks 2 to 5: nothing was sent"));
}

TEST_F(Exchanges, TracksOutsideTheDiskAreRefusedBeforeAnythingHappens)
{
    start("getdisk a.adf 0 160\r\nsenddisk a.adf -1 3\r\ngetdisk a.adf 200 300\r\n");
    auto lines = finish(2);
    for (const char* word : {"160", "-1", "200"}) {
        EXPECT_TRUE(contains(lines, std::string("Not a track number (0 to 159): ") + word)) << word;
    }
    EXPECT_FALSE(std::filesystem::exists(path("a.adf")));
}

TEST_F(Exchanges, GetFileOfEmptyWholeAndPartialSizes)
{
    const std::vector<size_t> sizes{0, TRACK, 2 * TRACK + 736};
    start("getfile a\r\ngetfile s/B c:" + dir + "/b.bin\r\ngetfile df0:c/x c\r\n");
    const std::vector<std::string> remote{"a", "s/b", "df0:c/x"};
    question();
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
    question();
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
    question();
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
    question();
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
    auto lines = finish(2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "You must specify a filename"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Couldn't open file"), 3);
}

TEST_F(Exchanges, GetRomIntoALongerExistingFile)
{
    write_file(path("kick.rom"), Bytes(600000, 0x55));
    Bytes rom = pattern_block(128 * ROM_PART, 1);
    std::fill(rom.begin() + 3 * ROM_PART, rom.begin() + 4 * ROM_PART, 0); // a part of zeros
    start("getrom kick.rom\r\n");
    question();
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

// A wait that ends early leaves the link out of step: the next command says
// so and first checks that the AMIGA answers from its command loop (a
// motor-on of non-zero bytes, exactly one ACK back, then the motor off).
TEST_F(Exchanges, ASilentAmigaEndsTheWaitAndTheNextCommandChecksFirst)
{
    start("getfile x\r\nmotoron\r\n", {"TOVREL_TIMEOUT=1"});
    question();
    expect({7, 1});
    expect({2, 1});
    peer.send_ack();
    expect({2, 0});
    peer.send_ack();
    expect({2, 1}); // the command itself
    peer.send_ack();
    auto lines = finish(2);
    EXPECT_TRUE(contains(lines, "The AMIGA does not answer: no byte in 1 s. Restart its server program."));
    EXPECT_TRUE(contains(lines, "Nothing was stored: no file x was made."));
    EXPECT_TRUE(contains(lines, "The link may be out of step with the AMIGA: checking it first..."));
    EXPECT_TRUE(contains(lines, "The AMIGA answers: the link is in step again."));
    EXPECT_FALSE(std::filesystem::exists(path("x")));
}

// An AMIGA still inside the old exchange answers the check with old bytes
// or not at all: the command does not go ahead, and nothing of the old
// exchange is taken for its own.
TEST_F(Exchanges, AnAmigaStillInAnOldExchangeIsNotTakenForAnswering)
{
    start("getrom k.rom\r\nmotoron\r\nmotoroff\r\n", {"TOVREL_TIMEOUT=1"});
    question();
    expect({8, 0});
    peer.send_ack();
    peer.send(pattern_block(ROM_PART, 1));
    expect({0});
    // Silent: the wait times out. Then the check of motoron: the AMIGA,
    // still waiting for an ACK, drops both bytes and says nothing.
    expect({2, 1});
    // motoroff's check: this time old bytes come back.
    expect({2, 1});
    peer.send(concat({{0}, pattern_block(100, 3)}));
    auto lines = finish(2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "The AMIGA is not back in its command loop. Restart its server program."), 2);
    EXPECT_FALSE(std::filesystem::exists(path("k.rom")));
}

// A first Escape lets the exchange finish: a fetch takes the rest, stores
// nothing, and the AMIGA is back in its loop; the next command needs no
// check.
TEST_F(Exchanges, EscapeFinishesAFetchInStep)
{
    write_file(path("x"), bytes_of("old"));
    // The Escape comes in one write with the command line: the client holds
    // it before its first wait, whenever the ACK comes.
    start("getfile x\r\n\x1bmotoron\r\n", {"TOVREL_TIMEOUT=0"});
    question();
    expect({7, 1});
    peer.send_ack();
    expect(bytes_of("x"));
    peer.send_ack();
    peer.send(size_bytes(2 * TRACK + 5));
    expect({0});
    for (size_t size : {TRACK, TRACK, size_t(5)}) {
        peer.send(pattern_block(size, 9));
        expect({0});
    }
    expect({2, 1});
    peer.send_ack();
    auto lines = finish(2);
    EXPECT_TRUE(contains(lines, "Stopped at a key press: the AMIGA is in step."));
    EXPECT_TRUE(contains(lines, "Nothing was stored: x keeps its old content."));
    EXPECT_EQ(read_file(path("x")), bytes_of("old"));
}

// A second Escape abandons at once.
TEST_F(Exchanges, ASecondEscapeAbandons)
{
    start("getfile x\r\n\x1b\x1bmotoron\r\n", {"TOVREL_TIMEOUT=0"});
    // The Escapes are held before the first wait: the question's.
    expect({7, 12});
    expect({2, 1});
    peer.send_ack();
    expect({2, 0});
    peer.send_ack();
    question(); // not answered before: asked again
    expect({2, 1});
    peer.send_ack();
    auto lines = finish(2);
    EXPECT_TRUE(contains(lines, "Abandoned: the AMIGA may be out of step. Restart its server program."));
}

// A stopped sendfile still sends the whole file: the AMIGA must not be
// left with a file of wrong content.
TEST_F(Exchanges, EscapeDuringASendFileSendsTheRest)
{
    Bytes data = pattern_block(3 * TRACK, 5);
    write_file(path("d"), data);
    start("sendfile d\r\n\x1b", {"TOVREL_TIMEOUT=0"}); // held before the first wait, as above
    question();
    expect({5, 1});
    peer.send_ack();
    expect(concat({size_bytes(uint32_t(data.size())), bytes_of("d")}));
    peer.send_ack();
    for (size_t t = 0; t < 3; ++t) {
        EXPECT_EQ(peer.receive(TRACK), Bytes(data.begin() + t * TRACK, data.begin() + (t + 1) * TRACK));
        peer.send_ack();
    }
    auto lines = finish(2);
    EXPECT_TRUE(contains(lines, "The whole file was sent all the same: the AMIGA has it complete."));
}

TEST_F(Exchanges, AFullDiskIsReportedAndTheExchangeStaysInStep)
{
    start("getfile data c:/dev/full\r\ngetrom c:\\dev\\full\r\nmotoron\r\n");
    question();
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
    auto lines = finish(2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Couldn't write file: the disk is full or failing"), 2);
    EXPECT_FALSE(contains(lines, "All done."));
}

TEST_F(Exchanges, FileErrorsOfTheDiskTransfersEndThemAtATrackBoundary)
{
    // /dev/full takes no bytes; /proc/self/mem cannot tell its size.
    start("getdisk c:/dev/full 0 1\r\nsenddisk c:/proc/self/mem 0 0\r\n");
    question();
    serve_read_track(0, pattern_block(TRACK, 1));
    expect({2, 0}); // the motor still goes off
    peer.send_ack();
    auto lines = finish(2);
    EXPECT_TRUE(contains(lines, "Couldn't write track 0 on file: the disk is full or failing"));
    EXPECT_TRUE(contains(lines, "Couldn't read the image's size"));
    EXPECT_FALSE(contains(lines, "Finished reading tracks."));
    EXPECT_FALSE(contains(lines, "Finished sending tracks."));
}

} // namespace

namespace {

// The command table's argument rules, seen on the line.
TEST_F(Exchanges, CommandNamesAndArgumentRules)
{
    start("GetDisk x.adf 5\r\n"     // a first track alone: the whole disk, from track 0
          "getdisk y.adf a b\r\n"   // words that are no track numbers: refused
          "senddisk x.adf 10 5\r\n" // a reversed range: refused
          "getdiskx z\r\ngetdis z\r\n\r\n    \r\nhelpme\r\n" // no command: nothing at all
          "sendfile X.adf\r\n");    // one name: the same, lowercased, on the AMIGA
    question();
    for (int t = 0; t < 160; ++t) {
        serve_read_track(uint8_t(t), Bytes(TRACK, uint8_t(t)));
    }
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
    auto lines = finish(2);
    EXPECT_TRUE(contains(lines, "Not a track number (0 to 159): a"));
    EXPECT_TRUE(contains(lines, "The first track is above the last: 10 5"));
    EXPECT_FALSE(std::filesystem::exists(path("y.adf")));
}

} // namespace

namespace {

// The get-file exchange up to the size: opcode, name, both ACKs.
void serve_file_name(ScriptedPeer& peer, const std::string& name)
{
    EXPECT_EQ(peer.receive(2), (Bytes{7, uint8_t(name.size())}));
    peer.send_ack();
    EXPECT_EQ(peer.receive(name.size()), bytes_of(name));
    peer.send_ack();
}

// A seed AMIGA answers size 0 for a file it lacks: that never replaces a PC
// file that holds bytes, but an empty or a new one is made as asked.
TEST_F(Exchanges, ASizeOfZeroNeverEmptiesAFileThatHoldsBytes)
{
    write_file(path("notes.txt"), bytes_of("precious\n"));
    write_file(path("empty.txt"), {});
    start("getfile no-such-file notes.txt\r\ngetfile notes.txt\r\ngetfile x empty.txt\r\ngetfile x new.txt\r\n");
    question();
    for (const char* name : {"no-such-file", "notes.txt", "x", "x"}) {
        serve_file_name(peer, name);
        peer.send(size_bytes(0));
        expect({0});
    }
    auto lines = finish(2);
    EXPECT_EQ(read_file(path("notes.txt")), bytes_of("precious\n"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "The AMIGA sent 0 bytes: it has no such file, or an empty one."), 2)
        << client->transcript();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "notes.txt keeps its old content."), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "All done."), 2);
    EXPECT_EQ(read_file(path("empty.txt")), Bytes{});
    ASSERT_TRUE(std::filesystem::exists(path("new.txt")));
    EXPECT_EQ(read_file(path("new.txt")), Bytes{});
}

// A peer that keeps sending other bytes: every wait for an ACK ends at the
// time-out all the same, naming them, and the next command checks first.
TEST_F(Exchanges, StrayBytesDoNotKeepAWaitForAnAckAlive)
{
    start("motoron\r\nmotoroff\r\n", {"TOVREL_TIMEOUT=2"});
    question();
    expect({2, 1});
    // One stray byte every 100 ms until the wait gives up.
    size_t sent = 0;
    while (!client->wait_for("No answer from the AMIGA in 2 s: ", std::chrono::milliseconds(100))) {
        peer.send({0x55});
        ++sent;
        ASSERT_LT(sent, 150u) << "the wait did not end";
    }
    expect({2, 1}); // the check's motor-on, once the line is quiet
    peer.send_ack();
    expect({2, 0});
    peer.send_ack();
    expect({2, 0}); // motoroff itself
    peer.send_ack();
    auto lines = finish(2);
    auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("No answer from the AMIGA in 2 s: ", 0) == 0
            && line.find(" bytes that were not an answer.") != std::string::npos;
    });
    EXPECT_NE(failed, lines.end()) << client->transcript();
    EXPECT_TRUE(contains(lines, "The AMIGA answers: the link is in step again."));
}

// A flood never leaves the silence rule a chance: the wait for an ACK
// still ends at the time-out, a first Escape only asks to finish, and with
// no time-out a second Escape abandons.
TEST_F(Exchanges, AFloodDuringAWaitForAnAckEndsAtTheTimeOutOrASecondEscape)
{
    struct Case {
        const char* timeout;
        const char* keys;
        const char* ending;
    };
    for (const Case& c : {Case{"TOVREL_TIMEOUT=2", "\x1b", "No answer from the AMIGA in 2 s: "},
                          Case{"TOVREL_TIMEOUT=0", "\x1b\x1b", "Abandoned: the AMIGA may be out of step."}}) {
        SCOPED_TRACE(c.keys);
        ScriptedPeer amiga;
        ClientRun run(dir, {c.timeout, "TOVREL_COM1=tcp:127.0.0.1:" + std::to_string(amiga.port())},
                      std::vector<KeyStep>{});
        amiga.accept_client();
        run.type("motoron\r\n");
        serve_seed_question(amiga);
        EXPECT_EQ(amiga.receive(2), (Bytes{2, 1}));
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            Bytes junk(65536, 0x7F);
            while (flooding) {
                amiga.send(junk);
            }
        });
        run.type(c.keys);
        run.end_input();
        bool ended = run.wait_for(c.ending);
        flooding = false;
        EXPECT_TRUE(ended) << run.transcript();
        EXPECT_EQ(run.finish(), ended ? 2 : -1);
        flood.join();
    }
}

// The PC's disk fails part-way: said at once, while the rest is still
// taken to keep the AMIGA in step; a second Escape ends a rest too long
// to wait for. Writes fail through a file size limit, with its signal
// ignored.
TEST_F(Exchanges, AFullDiskIsToldAtOnceWhileTheRestIsTaken)
{
    write_file(path("big"), bytes_of("old"));
    const std::vector<std::string> limited{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$@\"", "sh"};
    client = std::make_unique<ClientRun>(dir, std::vector<std::string>{"TOVREL_TIMEOUT=5", "TOVREL_COM1=tcp:127.0.0.1:" + std::to_string(peer.port())},
                                         std::vector<KeyStep>{}, std::vector<std::string>{}, limited);
    peer.accept_client();
    client->type("getfile big\r\n");
    question();
    serve_file_name(peer, "big");
    peer.send(size_bytes(0xF0000000u));
    expect({0});
    std::atomic<bool> serving{true};
    std::atomic<size_t> blocks{0};
    std::thread amiga([&] {
        Bytes block = pattern_block(TRACK, 1);
        while (serving) {
            peer.send(block);
            if (peer.receive(1, std::chrono::seconds(2)) != Bytes{0}) {
                return;
            }
            ++blocks;
        }
    });
    bool told = client->wait_for("The PC's disk is full: the rest is taken and dropped to keep the AMIGA in step\n"
                                 "(Esc stops, Esc again abandons)\n");
    size_t blocksWhenTold = blocks;
    client->type("\x1b\x1b");
    client->end_input();
    EXPECT_EQ(client->finish(), 2);
    serving = false;
    amiga.join();
    ASSERT_TRUE(told) << client->transcript();
    EXPECT_LT(blocksWhenTold, 1000u) << "told only late";
    auto lines = output_lines(client->transcript());
    EXPECT_TRUE(contains(lines, "Abandoned: the AMIGA may be out of step. Restart its server program."));
    EXPECT_TRUE(contains(lines, "Nothing was stored: big keeps its old content."));
    EXPECT_EQ(read_file(path("big")), bytes_of("old"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1)
        << "a temporary was left";
}

// A senddisk that ends early names what DF0: now holds, as a stopped one
// does: the tracks acknowledged, and the one whose bytes went out unanswered.
TEST_F(Exchanges, AnAbandonedSendDiskSaysWhichTracksWereWritten)
{
    write_file(path("img.adf"), pattern_block(IMAGE, 2));
    struct Case {
        bool blockOut; // track 2's bytes were sent before the abandon
        const char* said;
    };
    for (const Case& c : {Case{true, "Tracks 0 to 1 were written, track 2 may have been, the rest was not."},
                          Case{false, "Tracks 0 to 1 were written, the rest of the range was not."}}) {
        SCOPED_TRACE(c.said);
        ScriptedPeer amiga;
        ClientRun run(dir, {"TOVREL_TIMEOUT=0", "TOVREL_COM1=tcp:127.0.0.1:" + std::to_string(amiga.port())},
                      std::vector<KeyStep>{});
        amiga.accept_client();
        run.type("senddisk img.adf 0 5\r\n");
        serve_seed_question(amiga);
        for (uint8_t t = 0; t < 2; ++t) {
            EXPECT_EQ(amiga.receive(2), (Bytes{4, t}));
            amiga.send_ack();
            EXPECT_EQ(amiga.receive(TRACK).size(), TRACK);
            amiga.send_ack();
        }
        EXPECT_EQ(amiga.receive(2), (Bytes{4, 2}));
        if (c.blockOut) {
            amiga.send_ack();
            EXPECT_EQ(amiga.receive(TRACK).size(), TRACK);
        }
        run.type("\x1b\x1b");
        run.end_input();
        EXPECT_EQ(run.finish(), 2);
        auto lines = output_lines(run.transcript());
        EXPECT_TRUE(contains(lines, "Abandoned: the AMIGA may be out of step. Restart its server program."));
        EXPECT_TRUE(contains(lines, c.said)) << run.transcript();
    }
}

// Temporaries of fetches that were cut off are named at the first fetch
// into their directory in a session, and kept; one whose process still
// runs is a fetch under way and is not named.
TEST_F(Exchanges, LeftoverTemporariesAreNamedOnceAndKept)
{
    pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    std::filesystem::create_directory(path("sub"));
    const std::string dead = ".tovrel-notes.txt-" + std::to_string(gone) + "-1";
    const std::string live = ".tovrel-other-" + std::to_string(getpid()) + "-1";
    write_file(path(dead), bytes_of("half"));
    write_file(path(live), bytes_of("running"));
    write_file(path("sub/" + dead), bytes_of("half too"));
    start("getfile a\r\ngetfile b\r\ngetfile c sub/c\r\n");
    question();
    for (const char* name : {"a", "b", "c"}) {
        serve_file_name(peer, name);
        peer.send(size_bytes(1));
        expect({0});
        peer.send({'x'});
        expect({0});
    }
    auto lines = finish();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), dead + " is left from a fetch that did not finish"), 1)
        << client->transcript();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sub/" + dead + " is left from a fetch that did not finish"), 1);
    EXPECT_EQ(client->transcript().find(live), std::string::npos);
    EXPECT_EQ(read_file(path(dead)), bytes_of("half"));
    EXPECT_EQ(read_file(path("sub/" + dead)), bytes_of("half too"));
    EXPECT_EQ(read_file(path("b")), bytes_of("x"));
}

} // namespace
