// The extended link's exchanges as docs/link-extension.md gives them, byte
// by byte. The CRC and the frames are worked out here, not taken from the
// simulator, so that a wrong shared value cannot agree with itself.
#include <gtest/gtest.h>

#include "sim/extension.h"
#include "tests/sim/sim_line.h"

namespace {

using namespace simtest;

constexpr std::uint8_t ACK = 0;
constexpr std::uint8_t NAK = 0x15;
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

Bytes with_crc(Bytes data)
{
    const std::uint32_t crc = crc32(data);
    data.insert(data.end(), {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)});
    return data;
}

Bytes raw_frame(std::uint8_t sequence, const Bytes& payload)
{
    return with_crc(concat({{sequence, 0, std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size())}, payload}));
}

Bytes status_frame(std::uint8_t source, std::uint16_t code, std::uint32_t value)
{
    return raw_frame(255, {source, 0, std::uint8_t(code >> 8), std::uint8_t(code), std::uint8_t(value >> 24),
                           std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)});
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
        // TVXL, version 1, checked + run-length + high-density + read back, DF0: only, server version 1.
        EXPECT_EQ(line.receive(16), with_crc({'T', 'V', 'X', 'L', 1, 0x1B, 0x01, 0, 0, 0, 0, 1}));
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
        const Bytes expected = status_frame(0, 0, 0x0B000000u | std::uint32_t(c.flags) << 16 | 160);
        EXPECT_EQ(line.receive(expected.size()), expected) << int(c.flags);
        line.send({ACK, OP_X_DRIVE, 2});
        line.expect_ack();
        const Bytes noUnit = status_frame(1, 32, 0);
        EXPECT_EQ(line.receive(noUnit.size()), noUnit);
        line.send({ACK});
        EXPECT_TRUE(line.finish().empty());
    }
}

// A blank track: each of its six frames run-length coded, a NAK brings the
// same frame again; a bad sector is zeros, and named in the status.
TEST(SimExtension, ReadTrackSendsRunLengthFramesAgainOnNak)
{
    SimOptions options;
    options.unreadable.push_back({3, 1});
    SimLine line(options);
    write_file(line.state().disk_path(), Bytes(160 * TRACK, 0));
    ask(line);
    line.receive(16);
    line.send({ACK, OP_X_READ_TRACK, 3});
    line.expect_ack();
    // 1024 zeros: seven runs of 130 (FF 00) and one of 114 (EF 00).
    Bytes runs;
    for (int i = 0; i < 7; ++i) {
        runs.insert(runs.end(), {0xFF, 0x00});
    }
    runs.insert(runs.end(), {0xEF, 0x00});
    auto coded = [&](std::uint8_t sequence, const Bytes& payload) {
        return with_crc(concat({{sequence, 1, 0, std::uint8_t(payload.size())}, payload}));
    };
    EXPECT_EQ(line.receive(24), coded(0, runs));
    line.send({NAK});
    EXPECT_EQ(line.receive(24), coded(0, runs));
    line.send({ACK});
    for (std::uint8_t piece = 1; piece < 5; ++piece) {
        EXPECT_EQ(line.receive(24), coded(piece, runs)) << int(piece);
        line.send({ACK});
    }
    // The last 512: three runs of 130 and one of 122.
    const Bytes last = {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xF7, 0};
    EXPECT_EQ(line.receive(16), coded(5, last));
    line.send({ACK});
    const Bytes status = status_frame(1, 25, 0x02);
    EXPECT_EQ(line.receive(status.size()), status);
    line.send({ACK});
    EXPECT_TRUE(line.finish().empty());
}

// A damaged frame is answered NAK and not written; the good copy is.
TEST(SimExtension, WriteTrackTakesOnlyAGoodFrame)
{
    SimLine line;
    ask(line);
    line.receive(16);
    line.send({ACK, OP_X_WRITE_TRACK, 7});
    line.expect_ack();
    const Bytes track = pattern(TRACK, 4);
    for (std::uint8_t piece = 0; piece < 6; ++piece) {
        const std::size_t at = piece * 1024;
        const Bytes part(track.begin() + long(at), track.begin() + long(std::min(TRACK, at + 1024)));
        Bytes frame = raw_frame(piece, part);
        if (piece == 2) {
            Bytes damaged = frame;
            damaged[10] ^= 0x10;
            line.send(damaged);
            EXPECT_EQ(line.receive(1), Bytes{NAK});
        }
        line.send(frame);
        EXPECT_EQ(line.receive(1), Bytes{ACK}) << int(piece);
    }
    const Bytes status = status_frame(0, 0, 0);
    EXPECT_EQ(line.receive(status.size()), status);
    line.send({ACK});
    EXPECT_TRUE(line.finish().empty());
    const Bytes disk = read_file(line.state().disk_path());
    EXPECT_EQ(Bytes(disk.begin() + 7 * TRACK, disk.begin() + 8 * TRACK), track);
}

} // namespace
