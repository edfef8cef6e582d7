// A socket line's two readers taking turns at the worst moment: the line's
// thread has worked out how much it may read and waits in poll; before it
// reads, the processor (watching for an answer) reads straight into the
// receive ring until it is full. Every byte must still come, in order.
//
// The moment is made, not waited for: this program's own poll stands in
// for the C library's, and on the line's first wake with bytes to read it
// lets the processor read before the thread goes on.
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

// The turn the poll below hands to the processor.
struct Turn {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<int> lineFd{-1};  // armed: the line's descriptor
    bool asked = false;           // the thread waits in the window
    bool done = false;            // the processor has read
    std::thread::id thread;       // the line's
    bool back = false;            // the thread has read too and polls again
};
Turn turn;

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout)
{
    static const auto real = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
    {
        std::lock_guard<std::mutex> guard(turn.lock);
        if (turn.done && std::this_thread::get_id() == turn.thread) {
            turn.back = true;
            turn.changed.notify_all();
        }
    }
    const int ready = real(fds, count, timeout);
    const int armed = turn.lineFd.load();
    if (armed < 0 || ready <= 0) return ready;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd != armed || (fds[i].revents & POLLIN) == 0) continue;
        int expected = armed;
        if (!turn.lineFd.compare_exchange_strong(expected, -1)) break;
        std::unique_lock<std::mutex> guard(turn.lock);
        turn.asked = true;
        turn.thread = std::this_thread::get_id();
        turn.changed.notify_all();
        turn.changed.wait(guard, [] { return turn.done; });
        break;
    }
    return ready;
}

namespace {

class Client : public LineClient {
public:
    void line_changed() override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++news;
        changed.notify_all();
    }
    void line_modem_inputs(uint8_t) override { line_changed(); }
    void line_hooks(LineHooks* given) override { hooks = given; }

    // Until news after `seen`, or a while.
    void wait_news(uint64_t& seen)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::milliseconds(50), [&] { return news != seen; });
        seen = news;
    }

    LineHooks* hooks = nullptr;

private:
    std::mutex lock;
    std::condition_variable changed;
    uint64_t news = 0;
};

uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 13) ^ (i >> 7)); }

TEST(ReadTurns, TheProcessorFillsTheRingWhileTheThreadIsAboutToRead)
{
    // More than the receive ring holds, and more than the thread's share.
    constexpr size_t SENT = 160 * 1024;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // All of it waits in the socket before the line starts.
    std::vector<uint8_t> bytes(SENT);
    for (size_t i = 0; i < SENT; ++i) bytes[i] = pattern(i);
    ASSERT_EQ(::send(ends[1], bytes.data(), SENT, MSG_DONTWAIT | MSG_NOSIGNAL), static_cast<ssize_t>(SENT));

    turn.lineFd.store(ends[0]);
    Client client;
    StreamLine line(ends[0], StreamKind::SOCKET, false);
    line.line_start(client);
    ASSERT_NE(client.hooks, nullptr);
    {
        std::unique_lock<std::mutex> guard(turn.lock);
        ASSERT_TRUE(turn.changed.wait_for(guard, std::chrono::seconds(20), [] { return turn.asked; }));
    }
    // The processor's turn: it reads until the ring is full.
    while (client.hooks->line_watch()) {
    }
    {
        std::unique_lock<std::mutex> guard(turn.lock);
        turn.done = true;
        turn.changed.notify_all();
        // The thread's read lands before the processor takes anything.
        ASSERT_TRUE(turn.changed.wait_for(guard, std::chrono::seconds(20), [] { return turn.back; }));
    }

    size_t taken = 0;
    size_t firstWrong = SIZE_MAX;
    uint64_t seen = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (taken < SENT && firstWrong == SIZE_MAX) {
        if (!line.line_can_receive()) {
            // Nothing for a long while: lost, not late.
            if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(20)) break;
            client.hooks->line_sleep();
            client.wait_news(seen);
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

}  // namespace
