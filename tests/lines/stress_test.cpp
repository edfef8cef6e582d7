// Megabytes both ways at once: link_send / link_receive -> emulated UART ->
// a real socket pair -> a peer that checks every byte it gets and sends a
// stream of its own. The peer sends at most WINDOW bytes ahead of what the
// program has taken, as any protocol on this link must: the driver has no
// flow control, and a full receive queue drops its oldest byte.
//
// Then a line alone, both ways at once with both of its rings full again
// and again, on a socket pair and on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/host/lines/line_sim.h"
#include "platform/host/lines/line_stream.h"
#include "platform/host/lines/wake_up.h"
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

// The processor's side of a line alone: events wake it.
class Processor : public LineClient {
public:
    void line_changed() override { events.wake(); }
    void line_modem_inputs(uint8_t) override { events.wake(); }
    WakeUp events;
};

#if defined(__SANITIZE_THREAD__)
constexpr size_t LINE_BYTES = 256u << 10;
#else
constexpr size_t LINE_BYTES = 2u << 20;
#endif
constexpr auto LINE_LIMIT = std::chrono::seconds(120);

struct LineEnds {
    int line;  // the line's descriptor
    int peer;  // the far side's, non-blocking
    StreamKind kind;
};

LineEnds socket_pair_ends()
{
    int ends[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    return {ends[0], ends[1], StreamKind::SOCKET};
}

LineEnds pseudo_terminal_ends()
{
    int master = -1;
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return {slave, master, StreamKind::TERMINAL};
}

// The far side reads only while the processor is refused (its ring to the
// line is full) or has sent everything, and its writer reports when the
// line takes no more (the ring from the line is full): the processor then
// takes what came. Each side checks every byte.
void run_full_rings(const LineEnds& ends)
{
    std::atomic<bool> refused{false};      // the processor found the line full
    std::atomic<bool> sentAll{false};
    std::atomic<bool> peerBlocked{false};  // the line took no more from the peer
    std::atomic<bool> peerSentAll{false};
    std::atomic<size_t> peerWrong{0};
    std::atomic<size_t> peerGot{0};
    std::atomic<int> refusals{0};
    std::atomic<int> blocks{0};
    const auto deadline = std::chrono::steady_clock::now() + LINE_LIMIT;
    const auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

    std::thread reader([&] {
        uint8_t buffer[4096];
        size_t got = 0;
        while (got < LINE_BYTES && !late()) {
            if (!refused.load() && !sentAll.load()) {
                std::this_thread::yield();
                continue;
            }
            const ssize_t n = read(ends.peer, buffer, sizeof buffer);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i, ++got) {
                    if (buffer[i] != stream_byte(TO_PEER, static_cast<uint32_t>(got))) ++peerWrong;
                }
                peerGot = got;
                continue;
            }
            // Read dry: the processor may send on.
            refused = false;
            pollfd wait{ends.peer, POLLIN, 0};
            poll(&wait, 1, 1);
        }
    });
    std::thread writer([&] {
        uint8_t buffer[4096];
        size_t sent = 0;
        while (sent < LINE_BYTES && !late()) {
            const size_t size = std::min(sizeof buffer, LINE_BYTES - sent);
            for (size_t i = 0; i < size; ++i) buffer[i] = stream_byte(FROM_PEER, static_cast<uint32_t>(sent + i));
            const ssize_t n = write(ends.peer, buffer, size);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (!peerBlocked.exchange(true)) ++blocks;
            pollfd wait{ends.peer, POLLOUT, 0};
            poll(&wait, 1, 10);
        }
        peerSentAll = true;
    });

    Processor processor;
    StreamLine line(ends.line, ends.kind, false);
    line.line_start(processor);
    size_t sent = 0;
    size_t taken = 0;
    size_t wrong = 0;
    while ((sent < LINE_BYTES || taken < LINE_BYTES) && !late()) {
        const uint64_t seen = processor.events.count();
        bool moved = false;
        while (sent < LINE_BYTES && line.line_can_send()) {
            line.line_send(stream_byte(TO_PEER, static_cast<uint32_t>(sent++)));
            moved = true;
        }
        if (sent < LINE_BYTES && !refused.exchange(true)) ++refusals;
        if (sent == LINE_BYTES) sentAll = true;
        if (peerBlocked.load() || peerSentAll.load()) {
            while (line.line_can_receive()) {
                if (line.line_receive() != stream_byte(FROM_PEER, static_cast<uint32_t>(taken))) ++wrong;
                ++taken;
                moved = true;
            }
            peerBlocked = false;
        }
        if (!moved) processor.events.wait(seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    }
    reader.join();
    writer.join();
    line.line_stop();
    close(ends.peer);
    EXPECT_EQ(taken, LINE_BYTES);
    EXPECT_EQ(wrong, 0u) << "bytes from the far side out of place";
    EXPECT_EQ(peerGot.load(), LINE_BYTES);
    EXPECT_EQ(peerWrong.load(), 0u) << "bytes to the far side out of place";
    // Both rings were full.
    EXPECT_GE(refusals.load(), 1);
    EXPECT_GE(blocks.load(), 1);
}

TEST(LineStress, FullRingsBothWaysOnASocketPair) { run_full_rings(socket_pair_ends()); }

TEST(LineStress, FullRingsBothWaysOnAPseudoTerminal) { run_full_rings(pseudo_terminal_ends()); }

}  // namespace
