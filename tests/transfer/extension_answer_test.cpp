// The client sending a burst of the extended link to a scripted AMIGA that
// offers it: what an answer that is none does.
#include <gtest/gtest.h>

#include <algorithm>

#include "peer.h"
#include "tests/support/temp_dir.h"

namespace {

// IEEE 802.3, bit by bit.
uint32_t crc32(const Bytes& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

// The question answered with a record of version 2: bursts and run-length.
void serve_record(ScriptedPeer& peer)
{
    EXPECT_EQ(peer.receive(2), (Bytes{7, 12}));
    peer.send_ack();
    EXPECT_EQ(peer.receive(12), question_name());
    peer.send({0, 0, 0, 0, 16});
    EXPECT_EQ(peer.receive(1), Bytes{0});
    const Bytes record = {'T', 'V', 'X', 'L', 2, 0x22, 0x01, 0, 0, 0, 0, 1};
    const uint32_t crc = crc32(record);
    peer.send(concat({record, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)}}));
    EXPECT_EQ(peer.receive(1), Bytes{0});
}

// An ACK with a bit flipped, or a NAK that names no segment of the block:
// the AMIGA may already have gone on, and would take a block sent again
// for commands. The client sends nothing more of it, says so and fails.
TEST(ExtendedAnswers, AnAnswerThatIsNoneSendsNothingAgain)
{
    for (const uint8_t answer : {uint8_t{0x01}, uint8_t{0x40}, uint8_t{0x7C}}) {
        TempDir scratch;
        const std::string dir = scratch.path();
        const Bytes data = pattern_block(100, 5);
        write_file(dir + "/up.bin", data);
        ScriptedPeer peer;
        ClientRun client(dir, {"TOVREL_TIMEOUT=3", "TOVREL_COM1=tcp:127.0.0.1:" + std::to_string(peer.port())},
                         "sendfile up.bin\r\n");
        peer.accept_client();
        serve_record(peer);
        EXPECT_EQ(peer.receive(2), (Bytes{13, 6}));
        peer.send_ack();
        // The header's burst: 3 bytes, the size and the name, its CRC.
        EXPECT_EQ(peer.receive(3 + 4 + 6 + 4).size(), 17u);
        peer.send_ack();
        // The file's one block: 100 incompressible bytes in one raw segment.
        const Bytes burst = peer.receive(3 + 100 + 4);
        ASSERT_EQ(burst.size(), 107u);
        EXPECT_EQ(Bytes(burst.begin(), burst.begin() + 3), (Bytes{0x81, 0, 0}));
        EXPECT_EQ(Bytes(burst.begin() + 3, burst.begin() + 103), data);
        peer.send({answer});
        EXPECT_NE(client.finish(), 0) << int(answer);
        const Bytes after = peer.drain();
        EXPECT_TRUE(std::search(after.begin(), after.end(), data.begin(), data.begin() + 16) == after.end())
            << int(answer) << ": the block went again";
        EXPECT_NE(client.transcript().find("The AMIGA's answer was damaged on the line: nothing is sent again."),
                  std::string::npos)
            << client.transcript();
    }
}

// A status burst with no status in it (form 0), as the answer to the
// header's burst: the client says so at once instead of waiting for
// another, and fails.
TEST(ExtendedAnswers, AStatusBurstWithoutItsStatusEndsTheExchange)
{
    TempDir scratch;
    const std::string dir = scratch.path();
    write_file(dir + "/up.bin", pattern_block(100, 5));
    ScriptedPeer peer;
    ClientRun client(dir, {"TOVREL_TIMEOUT=20", "TOVREL_COM1=tcp:127.0.0.1:" + std::to_string(peer.port())},
                     "sendfile up.bin\r\n");
    peer.accept_client();
    serve_record(peer);
    EXPECT_EQ(peer.receive(2), (Bytes{13, 6}));
    peer.send_ack();
    EXPECT_EQ(peer.receive(3 + 4 + 6 + 4).size(), 17u);
    // Block 255's one empty segment: its CRC over the tag, the header and its index.
    const Bytes header = {0x81, 0, 0};
    const uint32_t crc = crc32(concat({{13, 6, 255}, header, {0}}));
    peer.send(concat({header, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)}}));
    EXPECT_EQ(peer.receive(1), Bytes{0});   // the burst itself came whole
    EXPECT_TRUE(client.wait_for("The AMIGA ended the exchange without its status: the link is out of step.",
                                std::chrono::seconds(10)))
        << client.transcript();
    EXPECT_NE(client.finish(), 0);
}

} // namespace
