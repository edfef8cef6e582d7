// A socket line whose receive ring is full while the socket holds more:
// the line's thread must stop reading, wait for room, and go on once the
// processor has taken some. Every byte must still come, in order. And one
// whose ring never fills, the processor polling.
//
// The moment is seen, not waited for: this program's own poll stands in
// for the C library's and notes when the line's thread waits without
// asking to read its descriptor, which it does only with the ring full.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host/lines/line_stream.h"

namespace {

using PollFunction = int (*)(pollfd*, nfds_t, int);

struct FullWait {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<int> lineFd{-1};  // armed: the line's descriptor
    bool seen = false;            // the thread waited for room
};
FullWait fullWait;

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout)
{
    static const auto real = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
    const int armed = fullWait.lineFd.load();
    if (armed >= 0) {
        bool reads = false;
        for (nfds_t i = 0; i < count; ++i) reads = reads || (fds[i].fd == armed && (fds[i].events & POLLIN) != 0);
        if (!reads) {
            std::lock_guard<std::mutex> guard(fullWait.lock);
            fullWait.seen = true;
            fullWait.changed.notify_all();
        }
    }
    return real(fds, count, timeout);
}

namespace {

// The processor below polls: what the line reports needs no one.
class Client : public LineClient {
public:
    void line_changed() override {}
    void line_modem_inputs(uint8_t) override {}
};

uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 13) ^ (i >> 7)); }

TEST(ReadTurns, AFullRingHoldsTheSocketBackAndLosesNothing)
{
    // More than the receive ring holds, twice.
    constexpr size_t SENT = 160 * 1024;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // All of it waits in the socket before the line starts.
    std::vector<uint8_t> bytes(SENT);
    for (size_t i = 0; i < SENT; ++i) bytes[i] = pattern(i);
    ASSERT_EQ(::send(ends[1], bytes.data(), SENT, MSG_DONTWAIT | MSG_NOSIGNAL), static_cast<ssize_t>(SENT));

    fullWait.lineFd.store(ends[0]);
    Client client;
    StreamLine line(ends[0], StreamKind::SOCKET, false);
    line.line_start(client);
    {
        std::unique_lock<std::mutex> guard(fullWait.lock);
        ASSERT_TRUE(fullWait.changed.wait_for(guard, std::chrono::seconds(20), [] { return fullWait.seen; }))
            << "the thread never waited for room";
    }
    fullWait.lineFd.store(-1);

    // The processor polls, without waiting on the client's events: only the
    // ring's orderings order the bytes it reads after the first ring full.
    size_t taken = 0;
    size_t firstWrong = SIZE_MAX;
    auto lastProgress = std::chrono::steady_clock::now();
    while (taken < SENT && firstWrong == SIZE_MAX) {
        if (!line.line_can_receive()) {
            // Nothing for a long while: lost, not late.
            if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(20)) break;
            std::this_thread::yield();
            continue;
        }
        if (line.line_receive() != pattern(taken)) firstWrong = taken;
        ++taken;
        lastProgress = std::chrono::steady_clock::now();
    }
    EXPECT_EQ(firstWrong, SIZE_MAX) << "the first byte out of place";
    EXPECT_EQ(taken, SENT);
    line.line_stop();
    close(ends[1]);
}

// Bytes that come in small pieces while the processor polls: the ring
// never fills, so nothing but its orderings orders each byte the line's
// thread writes before the processor reads it. Every byte comes, in order.
TEST(ReadTurns, BytesInSmallPiecesComeInOrder)
{
    constexpr size_t SENT = 64 * 1024;
    constexpr size_t PIECE = 256;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Client client;
    StreamLine line(ends[0], StreamKind::SOCKET, false);
    line.line_start(client);
    std::thread peer([&] {
        std::vector<uint8_t> piece(PIECE);
        for (size_t done = 0; done < SENT; done += PIECE) {
            for (size_t i = 0; i < PIECE; ++i) piece[i] = pattern(done + i);
            if (::send(ends[1], piece.data(), PIECE, MSG_NOSIGNAL) != static_cast<ssize_t>(PIECE)) return;
        }
    });
    size_t taken = 0;
    size_t firstWrong = SIZE_MAX;
    auto lastProgress = std::chrono::steady_clock::now();
    while (taken < SENT && firstWrong == SIZE_MAX) {
        if (!line.line_can_receive()) {
            if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(20)) break;
            std::this_thread::yield();
            continue;
        }
        if (line.line_receive() != pattern(taken)) firstWrong = taken;
        ++taken;
        lastProgress = std::chrono::steady_clock::now();
    }
    peer.join();
    EXPECT_EQ(firstWrong, SIZE_MAX) << "the first byte out of place";
    EXPECT_EQ(taken, SENT);
    line.line_stop();
    close(ends[1]);
}

}  // namespace
