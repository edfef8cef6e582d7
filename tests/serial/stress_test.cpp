// Megabytes both ways at once: link_send / link_receive -> emulated UART ->
// a real socket pair -> a peer that checks every byte it gets and sends a
// stream of its own. The peer sends at most WINDOW bytes ahead of what the
// program has taken, as any protocol on this link must: the driver has no
// flow control, and a full receive queue drops its oldest byte.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/host/lines/line_sim.h"
#include "platform/host/machine/pc_emulator.h"
#include "serial/link.h"
#include "test_surroundings.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr uint32_t STREAM_BYTES = 512u << 10;  // every lock costs far more here
#else
constexpr uint32_t STREAM_BYTES = 4u << 20;
#endif
constexpr uint32_t WINDOW = 6000;
constexpr size_t PEER_CHUNK = 1024;

// Independent byte streams for the two directions.
uint8_t stream_byte(uint32_t seed, uint32_t index)
{
    uint32_t x = (index + 1) * 2654435761u ^ seed;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<uint8_t>(x);
}

constexpr uint32_t TO_PEER = 0x1234567u;
constexpr uint32_t FROM_PEER = 0x7654321u;

std::atomic<uint32_t> takenByProgram{0};
std::atomic<uint32_t> checkedByPeer{0};
std::atomic<uint32_t> peerMismatches{0};
std::thread peerReader;
std::thread peerWriter;

bool start_peer(int fd, const std::string&, std::string&)
{
    peerReader = std::thread([fd] {
        uint8_t buffer[4096];
        uint32_t index = 0;
        while (index < STREAM_BYTES) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i, ++index) {
                if (buffer[i] != stream_byte(TO_PEER, index)) ++peerMismatches;
            }
            checkedByPeer = index;
        }
    });
    peerWriter = std::thread([fd] {
        uint8_t buffer[PEER_CHUNK];
        uint32_t sent = 0;
        while (sent < STREAM_BYTES) {
            // Wait until the program has room for another chunk.
            while (sent + PEER_CHUNK > takenByProgram.load() + WINDOW) std::this_thread::yield();
            size_t size = 0;
            while (size < PEER_CHUNK && sent + size < STREAM_BYTES) {
                buffer[size] = stream_byte(FROM_PEER, static_cast<uint32_t>(sent + size));
                ++size;
            }
            if (send(fd, buffer, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
            sent += static_cast<uint32_t>(size);
        }
    });
    return true;
}

TEST(SerialStress, MegabytesBothWaysArriveIntact)
{
    test_fresh_machine();
    // A fresh count for each run of the test (--gtest_repeat).
    takenByProgram = 0;
    checkedByPeer = 0;
    peerMismatches = 0;
    line_register_in_process_sim(start_peer);
    test_set_setting("TOVREL_COM1", "sim");
    LinkSettings settings{1, 0, 10, 8, 0, 1};
    link_open(&settings);

    uint32_t sent = 0;
    uint32_t taken = 0;
    uint32_t mismatches = 0;
    const uint32_t idleBefore = pc_emulator_interrupts();
    while (sent < STREAM_BYTES || taken < STREAM_BYTES) {
        for (int k = 0; k < 512 && sent < STREAM_BYTES; ++k, ++sent) link_send(stream_byte(TO_PEER, sent));
        bool any = false;
        for (int value = link_receive(); value >= 0; value = link_receive()) {
            if (value != stream_byte(FROM_PEER, taken)) ++mismatches;
            ++taken;
            any = true;
        }
        takenByProgram = taken;
        if (!any && sent == STREAM_BYTES) pc_idle();
        ASSERT_LE(taken, STREAM_BYTES);
    }
    EXPECT_EQ(mismatches, 0u);
    peerWriter.join();
    peerReader.join();
    EXPECT_EQ(checkedByPeer.load(), STREAM_BYTES);
    EXPECT_EQ(peerMismatches.load(), 0u);
    EXPECT_GT(pc_emulator_interrupts(), idleBefore);
    link_close();
    test_fresh_machine();
    line_register_in_process_sim(nullptr);
}

}  // namespace
