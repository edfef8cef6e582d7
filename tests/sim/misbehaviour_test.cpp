// The server's misbehaviour on request: junk before ACKs, pacing, silence, a
// dropped connection, a stall inside a block.
#include <gtest/gtest.h>

#include <functional>

#include "sim/protocol.h"
#include "tests/sim/sim_line.h"

namespace {

using namespace simtest;
using sim::ACK;
using sim::TRACK_SIZE;

// Takes a plain function pointer, which a lambda without captures converts to. A test can so state
// its one changed option inside the expression that builds a SimLine or fills a const array; all
// other options keep their defaults.
SimOptions with(void (*set)(SimOptions&))
{
    SimOptions options;
    set(options);
    return options;
}

// The junk bytes form one running sequence for the whole session: 1 to 3 come before the first
// ACK, 4 to 6 before the second, and 13 to 15 before the fifth. A counter that restarted with each
// exchange would fail at the second receive.
TEST(SimMisbehaviour, JunkBeforeAckPrecedesEveryAckAndNothingElse)
{
    SimLine line(with([](SimOptions& o) { o.junkBeforeAck = 3; }));
    line.send({sim::OP_MOTOR, 1});
    EXPECT_EQ(line.receive(4), (Bytes{1, 2, 3, ACK}));
    line.send({sim::OP_MOTOR, 0});
    EXPECT_EQ(line.receive(4), (Bytes{4, 5, 6, ACK}));

    Bytes image = read_file(line.state().disk_path());
    line.send({sim::OP_READ_TRACK, 0});
    EXPECT_EQ(line.receive(4), (Bytes{7, 8, 9, ACK}));
    // Track 0 is the start of the image. The bytes are taken straight after the ACK, so a single
    // junk byte put before the data would shift it and fail the comparison.
    EXPECT_TRUE(line.receive(TRACK_SIZE) == Bytes(image.begin(), image.begin() + TRACK_SIZE));
    line.send({ACK});

    // The request is in lower case while the file on disk is ReadMe, so the exchange also needs
    // the server to match names without regard to case.
    std::string name = "readme";
    line.send({sim::OP_GET_FILE, std::uint8_t(name.size())});
    EXPECT_EQ(line.receive(4), (Bytes{10, 11, 12, ACK}));
    line.send(Bytes(name.begin(), name.end()));
    Bytes size = size_bytes(std::uint32_t(read_file(line.files("ReadMe")).size()));
    // Eight bytes are three of junk, the ACK and the four size bytes. The size follows its ACK
    // directly, with no junk between them.
    EXPECT_EQ(line.receive(8), concat({{13, 14, 15, ACK}, size}));
    line.send({ACK});
    // The last size byte is the low one, so it equals the whole size only for a file shorter than
    // 256 bytes. Were the file longer, the rest of it would turn up in finish() below.
    line.receive(size[3]);
    line.send({ACK});
    EXPECT_TRUE(line.finish().empty());
}

// With 300 junk bytes the sequence has to wrap: indexes 0 to 254 hold 1 to 255, index 255 starts
// again at 1, and the ACK stands at index 300. ACK is itself 0x00, so a zero among the junk would
// be taken for it.
TEST(SimMisbehaviour, JunkCyclesThroughNonZeroBytes)
{
    SimLine line(with([](SimOptions& o) { o.junkBeforeAck = 300; }));
    line.send({sim::OP_MOTOR, 1});
    Bytes answer = line.receive(301);
    // An assertion that ends the test, because receive() returns fewer bytes after a failure and
    // the indexes below would then run past the end.
    ASSERT_EQ(answer.size(), 301u);
    EXPECT_EQ(answer[0], 1);
    EXPECT_EQ(answer[254], 255);
    EXPECT_EQ(answer[255], 1) << "0 is never junk";
    EXPECT_EQ(answer[300], ACK);
    EXPECT_TRUE(line.finish().empty());
}

// Each way of pacing runs alone, once as a delay and once as a trickle, and the content must come
// through unchanged both times.
TEST(SimMisbehaviour, PacingKeepsEveryByte)
{
    const SimOptions cases[] = {
        with([](SimOptions& o) { o.delayMs = 20; }),
        with([](SimOptions& o) { o.trickleUs = 20; }),
    };
    for (const SimOptions& options : cases) {
        SCOPED_TRACE(options.delayMs);
        SimLine line(options);
        Bytes image = read_file(line.state().disk_path());
        // Track 159 is the last of the image, so its expected bytes are counted back from the end.
        EXPECT_TRUE(line.read_track(159) == Bytes(image.end() - TRACK_SIZE, image.end()));
        // At 12000 bytes this file takes three blocks of 5632, 5632 and 736 bytes, so pacing is
        // tried across several blocks and their ACKs.
        EXPECT_EQ(line.get_file("c/data.bin"), read_file(line.files("c/data.bin")));
        EXPECT_TRUE(line.finish().empty());
    }
}

// Silence differs from a drop: the server keeps the connection open and ends its session only when
// the client closes.
TEST(SimMisbehaviour, SilentAfterAnswersNothingMore)
{
    SimLine line(with([](SimOptions& o) { o.silentAfter = 2; }));
    line.send({sim::OP_MOTOR, 1});
    line.expect_ack();
    // read_track() sends the ACK after the data, which completes the second exchange and so
    // reaches the limit.
    line.read_track(3);
    // Whole requests and even a quit are sent. The log must show none of them, and the session
    // must end as closed, not as quit.
    line.send({sim::OP_MOTOR, 0, sim::OP_READ_TRACK, 1, ACK, sim::OP_QUIT, 0});
    EXPECT_TRUE(line.finish().empty()) << "no answer after two exchanges";
    EXPECT_EQ(line.end(), SessionEnd::Closed);
    // SILENT is logged once, at the point where answers stop, however much the client sends
    // afterwards.
    EXPECT_EQ(line.log(), (std::vector<std::string>{"SESSION START", "MOTOR 1", "READ_TRACK 3", "SILENT",
                                                    "SESSION END closed"}));
}

TEST(SimMisbehaviour, DropAfterClosesTheConnection)
{
    SimLine line(with([](SimOptions& o) { o.dropAfter = 1; }));
    line.send({sim::OP_MOTOR, 1});
    line.expect_ack();
    // The server closes its end by itself, before the client says anything more.
    EXPECT_TRUE(line.read_until_closed().empty());
    // The stream has already ended, so nothing can be left to read. The call is still needed to
    // join the server thread before end() is looked at.
    EXPECT_TRUE(line.finish().empty());
    EXPECT_EQ(line.end(), SessionEnd::Dropped);
    EXPECT_EQ(line.log(), (std::vector<std::string>{"SESSION START", "MOTOR 1", "DROP", "SESSION END dropped"}));
}

// Blocks are counted from 1 and each ROM part is one, so block 2 is the second part. Its first
// half is 2048 bytes, from offset 4096 up to 6144 in the ROM.
TEST(SimMisbehaviour, StallInBlockSendsHalfTheBlockThenFallsSilent)
{
    SimLine line(with([](SimOptions& o) { o.stallInBlock = 2; }));
    Bytes rom = read_file(line.state().rom_path());
    line.send({sim::OP_GET_ROM, 0});
    line.expect_ack();
    EXPECT_TRUE(line.receive(sim::ROM_PART_SIZE) == Bytes(rom.begin(), rom.begin() + 4096));
    // The server waits for this ACK before it starts on the second part, where the stall is set.
    line.send({ACK});
    EXPECT_TRUE(line.receive(2048) == Bytes(rom.begin() + 4096, rom.begin() + 6144));
    // After the stall the ACK and a new request bring neither an answer nor a log line. The
    // connection stays open until finish() closes the client's side.
    line.send({ACK, sim::OP_MOTOR, 1});
    EXPECT_TRUE(line.finish().empty());
    EXPECT_EQ(line.log(), (std::vector<std::string>{"SESSION START", "GET_ROM", "STALL", "SESSION END closed"}));
}

// Copies size bytes starting at from. There is no range check, so from + size must not exceed the
// length of data.
Bytes slice(const Bytes& data, std::size_t from, std::size_t size)
{
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(from + size));
}

// The same option is tried on the three kinds of block the server sends: a track, a ROM part and a
// block of a file. In each case exactly the first half arrives before the end of the stream.
TEST(SimMisbehaviour, DropInBlockSendsHalfTheBlockThenCloses)
{
    struct Case {
        const char* what;
        // Position of the block that is cut, counted from 1 over the session.
        long block;
        // Runs the exchange up to the block; returns what the block should start with.
        std::function<Bytes(SimLine&)> run;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"track", 1,
         [](SimLine& line) {
             line.send({sim::OP_READ_TRACK, 4});
             line.expect_ack();
             // Track 4 starts at 4 * 5632 = 22528 in the image.
             return slice(read_file(line.state().disk_path()), 4 * TRACK_SIZE, TRACK_SIZE);
         },
         {"SESSION START", "READ_TRACK 4", "DROP", "SESSION END dropped"}},
        {"ROM part", 2,
         [](SimLine& line) {
             Bytes rom = read_file(line.state().rom_path());
             line.send({sim::OP_GET_ROM, 0});
             line.expect_ack();
             // The whole first part must be taken here, or it would stand in front of the half
             // block that the loop below compares.
             EXPECT_TRUE(line.receive(sim::ROM_PART_SIZE) == slice(rom, 0, sim::ROM_PART_SIZE));
             line.send({ACK});
             return slice(rom, sim::ROM_PART_SIZE, sim::ROM_PART_SIZE);
         },
         {"SESSION START", "GET_ROM", "DROP", "SESSION END dropped"}},
        {"file block", 1,
         [](SimLine& line) {
             std::string name = "c/data.bin";
             line.send({sim::OP_GET_FILE, std::uint8_t(name.size())});
             line.expect_ack();
             line.send(Bytes(name.begin(), name.end()));
             Bytes data = read_file(line.files(name));
             // Five bytes are the ACK for the name and the four size bytes.
             EXPECT_EQ(line.receive(5), concat({{ACK}, size_bytes(std::uint32_t(data.size()))}));
             line.send({ACK});
             // The file is longer than a block, so its first block is a full 5632 bytes and 2816
             // of them are expected.
             return slice(data, 0, TRACK_SIZE);
         },
         {"SESSION START", "GET_FILE \"c/data.bin\" 12000 bytes", "DROP", "SESSION END dropped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimOptions options;
        options.dropInBlock = c.block;
        SimLine line(options);
        Bytes block = c.run(line);
        // Reading goes on to the end of the stream, so a byte too many fails as surely as one too
        // few.
        EXPECT_TRUE(line.read_until_closed() == slice(block, 0, block.size() / 2)) << "half the block, then the end";
        EXPECT_TRUE(line.finish().empty());
        EXPECT_EQ(line.end(), SessionEnd::Dropped);
        EXPECT_EQ(line.log(), c.log);
    }
}

TEST(SimMisbehaviour, DropInBlockTakesHalfTheClientsBlockThenClosesAndStoresNothing)
{
    // Blocks count both ways: the track read is block 1, the put's are 2 and 3.
    const Bytes track = pattern(TRACK_SIZE, 3);
    // Two full blocks, so that the drop can fall on the first or on the last block of the put.
    const Bytes file = pattern(2 * TRACK_SIZE, 9);
    for (long block : {2L, 3L}) {
        SCOPED_TRACE(block);
        SimOptions options;
        options.dropInBlock = block;
        SimLine line(options);
        // Read before the put starts, to compare with what is on disk after the drop.
        Bytes old = read_file(line.files("c/data.bin"));
        line.read_track(0);
        std::string name = "c/data.bin";
        line.send({sim::OP_PUT_FILE, std::uint8_t(name.size())});
        line.expect_ack();
        line.send(concat({size_bytes(std::uint32_t(file.size())), Bytes(name.begin(), name.end())}));
        line.expect_ack();
        // For block 3 the put's first block goes through whole and gets its ACK, so the drop comes
        // when some data has already been accepted.
        if (block == 3) {
            line.send(slice(file, 0, TRACK_SIZE));
            line.expect_ack();
        }
        // The offset is 0 for block 2 and 5632 for block 3. Only 2816 bytes are sent, so the
        // server must close without waiting for the other half.
        line.send(slice(file, (block - 2) * TRACK_SIZE, TRACK_SIZE / 2));
        EXPECT_TRUE(line.read_until_closed().empty());
        EXPECT_TRUE(line.finish().empty());
        EXPECT_EQ(line.end(), SessionEnd::Dropped);
        EXPECT_EQ(read_file(line.files("c/data.bin")), old) << "the old file stays";
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(line.files("c"))) {
            // With a start position of 0, rfind matches only at the beginning of the name, so this
            // asks that no name starts with the prefix.
            EXPECT_EQ(entry.path().filename().string().rfind(".tovrel-put-", 0), std::string::npos);
            ++entries;
        }
        EXPECT_EQ(entries, 2u) << "readme and data.bin, no temporary file";
        // The log names the track read but not the put, since the put never completed.
        EXPECT_EQ(line.log(), (std::vector<std::string>{"SESSION START", "READ_TRACK 0", "DROP",
                                                        "SESSION END dropped"}));
    }

    // A track written by the client counts as a block too. Here it is the session's first, and the
    // image must stay as it was.
    SimOptions options;
    options.dropInBlock = 1;
    SimLine line(options);
    Bytes image = read_file(line.state().disk_path());
    line.send({sim::OP_WRITE_TRACK, 3});
    line.expect_ack();
    line.send(slice(track, 0, TRACK_SIZE / 2));
    EXPECT_TRUE(line.read_until_closed().empty());
    EXPECT_TRUE(line.finish().empty());
    EXPECT_EQ(line.end(), SessionEnd::Dropped);
    EXPECT_TRUE(read_file(line.state().disk_path()) == image) << "the track is not written";
    EXPECT_EQ(line.log(), (std::vector<std::string>{"SESSION START", "DROP", "SESSION END dropped"}));
}

TEST(SimMisbehaviour, DropBeforeAckTakesTheOpeningThenCloses)
{
    SimLine line(with([](SimOptions& o) { o.dropBeforeAck = 2; }));
    line.send({ACK, sim::OP_MOTOR, 1});   // a stray ok opens no exchange
    line.expect_ack();
    // Both bytes of the request are taken, yet neither an ACK nor a READ_TRACK line in the log
    // follows.
    line.send({sim::OP_READ_TRACK, 0});
    EXPECT_TRUE(line.read_until_closed().empty()) << "no ACK for the second exchange";
    EXPECT_TRUE(line.finish().empty());
    EXPECT_EQ(line.end(), SessionEnd::Dropped);
    EXPECT_EQ(line.log(),
              (std::vector<std::string>{"SESSION START", "STRAY 0x00", "MOTOR 1", "DROP", "SESSION END dropped"}));
}

TEST(SimMisbehaviour, OptionsParseFromOneString)
{
    SimOptions options;
    std::string error;
    // The leading, doubled and trailing spaces are deliberate: they must not yield empty words.
    ASSERT_TRUE(sim_parse_options(" --delay 200  --silent-after 3 --junk-before-ack 2 --trickle 5 "
                                  "--drop-after 0 --stall-in-block 4 --drop-in-block 5 --drop-before-ack 6",
                                  options, error))
        << error;
    EXPECT_EQ(options.delayMs, 200);
    EXPECT_EQ(options.silentAfter, 3);
    EXPECT_EQ(options.junkBeforeAck, 2);
    EXPECT_EQ(options.trickleUs, 5);
    // Zero is a valid value here, while the block options and --drop-before-ack refuse it below,
    // as they count from 1.
    EXPECT_EQ(options.dropAfter, 0);
    EXPECT_EQ(options.stallInBlock, 4);
    EXPECT_EQ(options.dropInBlock, 5);
    EXPECT_EQ(options.dropBeforeAck, 6);

    // The refusals cover a missing value, a value that is no number or has a tail, a negative one,
    // a zero where counting starts at 1, flags this parser does not take, and a word without
    // dashes.
    for (const char* bad : {"--delay", "--delay x", "--delay -1", "--stall-in-block 0", "--drop-in-block 0",
                            "--drop-before-ack 0", "--drop-in-block 1x", "--idle-limit 5", "--listen 1:2",
                            "delay 5"}) {
        SimOptions ignored;
        EXPECT_FALSE(sim_parse_options(bad, ignored, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // A word of any length is named cut, so that the refusal stays a line.
    for (const std::string& bad : {"--delay " + std::string(70000, 'x'), std::string(70000, 'y')}) {
        SimOptions ignored;
        EXPECT_FALSE(sim_parse_options(bad, ignored, error));
        EXPECT_LT(error.size(), 200u) << error.substr(0, 100);
    }
}

}  // namespace
