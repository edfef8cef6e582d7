// A wake-up with an event count, for a thread that sleeps on nothing else
// (the processor in pc_idle). A waiter reads count() before it checks
// what it waits for, and sleeps in wait() only while the count is still
// the one it read: a wake() in between ends the wait at once, so none is
// lost. Everything the waker wrote before wake() is seen by a waiter
// whose count() or wait() saw that wake-up (the count is released and
// acquired). A mutex and a condition variable, which work alike with the
// Linux and the MinGW-w64 toolchain (std::atomic::wait does not).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WakeUp {
public:
    using Clock = std::chrono::steady_clock;

    uint64_t count() const { return events.load(std::memory_order_acquire); }

    // From any thread.
    void wake()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            events.fetch_add(1, std::memory_order_release);
        }
        changed.notify_one();
    }

    // Sleeps while the count is `seen`, until `until` at the latest.
    void wait(uint64_t seen, Clock::time_point until)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_until(guard, until, [&] { return events.load(std::memory_order_relaxed) != seen; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<uint64_t> events{0};
};
