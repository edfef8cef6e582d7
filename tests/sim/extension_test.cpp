// The extended link's exchanges as docs/link-extension.md gives them, byte
// by byte. The CRC and the frames are worked out here, not taken from the
// simulator, so that a wrong shared value cannot agree with itself.
#include <gtest/gtest.h>

#include "sim/extension.h"
#include "tests/sim/sim_line.h"

namespace {

using namespace simtest;

constexpr std::uint8_t ACK = 0;
constexpr std::uint8_t NAK_MASK = 0x40;
constexpr std::uint8_t OP_MOTOR = 2;
constexpr std::uint8_t OP_GET_FILE = 7;
constexpr std::uint8_t OP_X_DRIVE = 9;
constexpr std::uint8_t OP_X_READ_TRACK = 10;
constexpr std::uint8_t OP_X_WRITE_TRACK = 11;
constexpr std::size_t TRACK = 5632;

// IEEE 802.3, bit by bit.
std::uint32_t crc32(const Bytes& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

Bytes crc_bytes(std::uint32_t crc)
{
    return {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
}

Bytes with_crc(Bytes data)
{
    return concat({data, crc_bytes(crc32(data))});
}

Bytes status_bytes(std::uint8_t source, std::uint16_t code, std::uint32_t value)
{
    return {source, 0, std::uint8_t(code >> 8), std::uint8_t(code), std::uint8_t(value >> 24),
            std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

// A burst's header, then each segment (its length when coded, its bytes)
// with the CRC of the tag (opcode, parameter, block), the header, its
// index and itself.
struct Segment {
    std::uint8_t index;
    Bytes body;
};

Bytes burst(const Bytes& tag, const Bytes& header, const std::vector<Segment>& segments)
{
    Bytes out = header;
    for (const Segment& segment : segments) {
        const Bytes body = segment.body;
        out = concat({out, body, crc_bytes(crc32(concat({tag, header, {segment.index}, body})))});
    }
    return out;
}

// The status as a burst of its own: block 255, one empty segment.
Bytes status_burst(std::uint8_t opcode, std::uint8_t parameter, const Bytes& status)
{
    return burst({opcode, parameter, 255}, concat({{0x81, 0, 2}, status}), {{0, {}}});
}

const Bytes QUESTION = {0x01, 't', 'o', 'v', 'r', 'e', 'l', '.', 'l', 'i', 'n', 'k'};

// The question; what the server answers after the name: ACK and 4 size
// bytes, acknowledged.
Bytes ask(SimLine& line)
{
    line.send({OP_GET_FILE, 12});
    line.expect_ack();
    line.send(QUESTION);
    Bytes answer = line.receive(5);
    line.send({ACK});
    return answer;
}

TEST(SimExtension, TheCrcIsIeee8023)
{
    EXPECT_EQ(crc32(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
    const Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(sim::crc32(digits.data(), digits.size()), 0xCBF43926u);
}

TEST(SimExtension, TheQuestionGetsTheRecordOrNothingFromASeedServer)
{
    {
        SimLine line;
        EXPECT_EQ(ask(line), (Bytes{ACK, 0, 0, 0, 16}));
        // TVXL, version 2, bursts + run-length + high-density + read back
        // (never bit 0, the frames of version 1), DF0: only, server version 1.
        EXPECT_EQ(line.receive(16), with_crc({'T', 'V', 'X', 'L', 2, 0x3A, 0x01, 0, 0, 0, 0, 1}));
        line.send({ACK});
        EXPECT_TRUE(line.finish().empty());
    }
    SimOptions seed;
    seed.seedOnly = true;
    SimLine line(seed);
    EXPECT_EQ(ask(line), (Bytes{ACK, 0, 0, 0, 0}));
    // The new opcodes mean nothing to it: the motor's ACK is the next byte.
    line.send({OP_X_READ_TRACK, 5, OP_MOTOR, 1});
    line.expect_ack();
    EXPECT_TRUE(line.finish().empty());
}

TEST(SimExtension, NewOpcodesMeanNothingBeforeTheQuestion)
{
    SimLine line;
    line.send({OP_X_DRIVE, 0, OP_MOTOR, 1});
    line.expect_ack();
    EXPECT_TRUE(line.finish().empty());
}

TEST(SimExtension, TheDriveReportsItsGeometryAndState)
{
    struct Case {
        bool writeProtected;
        bool noDisk;
        std::uint8_t flags;
    };
    for (const Case& c : {Case{false, false, 0x01}, Case{true, false, 0x03}, Case{false, true, 0x00}}) {
        SimOptions options;
        options.writeProtected = c.writeProtected;
        options.noDisk = c.noDisk;
        SimLine line(options);
        ask(line);
        line.receive(16);
        line.send({ACK, OP_X_DRIVE, 0});
        line.expect_ack();
        // 11 sectors a track, the flags, 160 tracks.
        const Bytes expected = status_burst(OP_X_DRIVE, 0, status_bytes(0, 0, 0x0B000000u | std::uint32_t(c.flags) << 16 | 160));
        EXPECT_EQ(line.receive(expected.size()), expected) << int(c.flags);
        line.send({ACK, OP_X_DRIVE, 2});
        line.expect_ack();
        const Bytes noUnit = status_burst(OP_X_DRIVE, 2, status_bytes(1, 32, 0));
        EXPECT_EQ(line.receive(noUnit.size()), noUnit);
        line.send({ACK});
        EXPECT_TRUE(line.finish().empty());
    }
}

// A blank track: one burst of five run-length segments, the bad sector's
// status in its header; a NAK of segments 1 and 3 brings those two alone.
TEST(SimExtension, ReadTrackSendsTheSegmentsAskedForAgain)
{
    SimOptions options;
    options.unreadable.push_back({3, 1});
    SimLine line(options);
    write_file(line.state().disk_path(), Bytes(160 * TRACK, 0));
    ask(line);
    line.receive(16);
    line.send({ACK, OP_X_READ_TRACK, 3});
    line.expect_ack();
    // 1152 zeros: eight runs of 130 (FF 00) and one of 112 (ED 00); the
    // last 1024: seven of 130 and one of 114 (EF 00).
    Bytes full, last;
    for (int i = 0; i < 8; ++i) {
        full.insert(full.end(), {0xFF, 0x00});
        if (i < 7) {
            last.insert(last.end(), {0xFF, 0x00});
        }
    }
    full.insert(full.end(), {0xED, 0x00});
    last.insert(last.end(), {0xEF, 0x00});
    auto coded = [](std::uint8_t index, const Bytes& runs) {
        return Segment{index, concat({{0, std::uint8_t(runs.size())}, runs})};
    };
    const Bytes tag = {OP_X_READ_TRACK, 3, 0};
    const Bytes status = status_bytes(1, 25, 0x02);
    const Bytes first = burst(tag, concat({{0x9F, 0x1F, 2}, status}),
                              {coded(0, full), coded(1, full), coded(2, full), coded(3, full), coded(4, last)});
    EXPECT_EQ(line.receive(first.size()), first);
    line.send({NAK_MASK | 0x0A});
    const Bytes again = burst(tag, concat({{0x8A, 0x0A, 2}, status}), {coded(1, full), coded(3, full)});
    EXPECT_EQ(line.receive(again.size()), again);
    line.send({ACK});
    EXPECT_TRUE(line.finish().empty());
}

// A damaged segment is asked for again and not written; once all are good
// the answer is ACK alone (written, all well).
TEST(SimExtension, WriteTrackTakesOnlyGoodSegments)
{
    SimLine line;
    ask(line);
    line.receive(16);
    line.send({ACK, OP_X_WRITE_TRACK, 7});
    line.expect_ack();
    const Bytes track = pattern(TRACK, 4);
    const Bytes tag = {OP_X_WRITE_TRACK, 7, 0};
    std::vector<Segment> raw;
    for (std::uint8_t s = 0; s < 5; ++s) {
        raw.push_back({s, Bytes(track.begin() + s * 1152, track.begin() + std::min(TRACK, std::size_t(s + 1) * 1152))});
    }
    Bytes damaged = burst(tag, {0x9F, 0, 0}, raw);
    damaged[3 + 2 * (1152 + 4) + 10] ^= 0x10;   // segment 2's payload
    line.send(damaged);
    EXPECT_EQ(line.receive(1), Bytes{NAK_MASK | 0x04});
    line.send(burst(tag, {0x84, 0, 0}, {raw[2]}));
    EXPECT_EQ(line.receive(1), Bytes{ACK});
    EXPECT_TRUE(line.finish().empty());
    const Bytes disk = read_file(line.state().disk_path());
    EXPECT_EQ(Bytes(disk.begin() + 7 * TRACK, disk.begin() + 8 * TRACK), track);
}

} // namespace
