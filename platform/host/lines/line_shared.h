// What the processor and a stream line's thread share (line_stream.h):
// the rings, the flags and the settings, and the processor's side of
// moving a byte, inline, so that the UART's fast path can use it as a
// zero-copy window onto the rings.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/host/lines/line.h"

// The order of a ring's index stores and of the loads of the other side's
// index. Sequentially consistent, because a side that finds the ring empty
// (or full) and then asks to be woken must be seen by the other side, or
// see its bytes (the wanted flags in LineShared). A build with
// TOVREL_WEAK_RING_ORDER makes both relaxed, for the ThreadSanitizer test
// that shows what that breaks: the bytes are then read unpublished.
#if defined(TOVREL_WEAK_RING_ORDER)
constexpr std::memory_order RING_PUBLISH = std::memory_order_relaxed;
constexpr std::memory_order RING_SEE = std::memory_order_relaxed;
#else
constexpr std::memory_order RING_PUBLISH = std::memory_order_seq_cst;
constexpr std::memory_order RING_SEE = std::memory_order_seq_cst;
#endif

// A bounded FIFO of bytes between one writer thread and one reader thread,
// without locks. Each side keeps its own index and a copy of the other's,
// read again only when the copy says full or empty.
class SpscRing {
public:
    explicit SpscRing(size_t capacity) : bytes(capacity), mask(capacity - 1) {}  // a power of two
    size_t capacity() const { return bytes.size(); }

    // Writer.
    size_t room()
    {
        const size_t tailNow = tail.load(std::memory_order_relaxed);
        if (tailNow - headSeen == bytes.size()) headSeen = head.load(RING_SEE);
        return bytes.size() - (tailNow - headSeen);
    }
    void push(uint8_t byte)  // room() > 0
    {
        const size_t tailNow = tail.load(std::memory_order_relaxed);
        bytes[tailNow & mask] = byte;
        tail.store(tailNow + 1, RING_PUBLISH);
    }
    // The room at the tail in one piece; bytes put there count once added.
    uint8_t* free_run(size_t& size)
    {
        const size_t tailNow = tail.load(std::memory_order_relaxed);
        headSeen = head.load(RING_SEE);
        const size_t at = tailNow & mask;
        size = std::min(bytes.size() - (tailNow - headSeen), bytes.size() - at);
        return bytes.data() + at;
    }
    void added(size_t size) { tail.store(tail.load(std::memory_order_relaxed) + size, RING_PUBLISH); }

    // Reader.
    bool empty()
    {
        const size_t headNow = head.load(std::memory_order_relaxed);
        if (headNow == tailSeen) tailSeen = tail.load(RING_SEE);
        return headNow == tailSeen;
    }
    uint8_t pop()  // !empty()
    {
        const size_t headNow = head.load(std::memory_order_relaxed);
        const uint8_t byte = bytes[headNow & mask];
        head.store(headNow + 1, RING_PUBLISH);
        return byte;
    }
    // The bytes at the head in one piece, and the first `size` of them
    // taken.
    const uint8_t* filled_run(size_t& size)
    {
        const size_t headNow = head.load(std::memory_order_relaxed);
        tailSeen = tail.load(RING_SEE);
        const size_t at = headNow & mask;
        size = std::min(tailSeen - headNow, bytes.size() - at);
        return bytes.data() + at;
    }
    void taken(size_t size) { head.store(head.load(std::memory_order_relaxed) + size, RING_PUBLISH); }

    // Either side: how many it holds (at least, for the reader's view).
    size_t size() const { return tail.load(RING_SEE) - head.load(RING_SEE); }

private:
    std::vector<uint8_t> bytes;
    size_t mask;
    alignas(64) std::atomic<size_t> tail{0};  // written by the writer
    size_t headSeen = 0;                      // the writer's copy
    alignas(64) std::atomic<size_t> head{0};  // written by the reader
    size_t tailSeen = 0;                      // the reader's copy
};

// Everything the processor and a stream line's thread share.
//
//   field          writer     reader     ordering
//   toLine         processor  thread     ring indexes seq_cst (RING_*)
//   fromLine       thread     processor  ring indexes seq_cst (RING_*)
//   bytesWanted    both       both       seq_cst: the thread sets it, then
//                                        reads toLine once more before
//                                        it sleeps; the processor pushes,
//                                        then clears it and wakes the thread
//   roomWanted     both       both       seq_cst: likewise for room in a
//                                        full fromLine; the processor
//                                        clears it once half is free
//   spaceWanted    both       both       seq_cst: likewise for the
//                                        processor, refused by a full
//                                        toLine; the thread clears it after
//                                        taking and tells the UART
//   phase          thread     processor  release / acquire
//   failure        thread,    processor  written before phase FAILED is
//                  then                  released, read (and cleared) by
//                  processor             the processor after acquiring it
//   inputEnded     thread     processor  release / acquire: fromLine holds
//                                        every byte there will be
//   outputEnded    thread     processor  release / acquire: bytes vanish
//   stopping       processor  thread     release / acquire, then woken
//   finishing      processor  thread     release / acquire, then woken
//   unsent         thread     processor  release / acquire: what the system
//                                        still holds (finishing only)
//   peerDone       thread     processor  release / acquire: a socket pair's
//                                        peer has taken everything
//   settings       processor  thread     `settingsLock`
//   wakeFd         processor  thread     an eventfd, the thread's wake-up:
//                                        its count is an event count, and
//                                        the thread polls it with the
//                                        descriptor
//
// The ring bytes themselves are published by the index stores. The
// processor's wake-up is the LineClient's line_changed: the emulated PC's
// WakeUp (wake_up.h).
struct LineShared {
    enum class Phase { WAITING, UP, FAILED };
    struct Settings {
        bool formatChanged = false;
        LineFormat format{};
        bool modemChanged = false;
        bool dtr = false;
        bool rts = false;
        bool breakOn = false;
    };

    LineShared(size_t toLineCapacity, size_t fromLineCapacity) : toLine(toLineCapacity), fromLine(fromLineCapacity) {}

    // The processor's side, also the UART's fast path. May one more byte
    // go to the line? If not, the thread says when it has taken some.
    bool can_send()
    {
        if (toLine.room() != 0) return true;
        spaceWanted.store(true, std::memory_order_seq_cst);
        if (toLine.room() == 0) return false;
        spaceWanted.store(false, std::memory_order_relaxed);
        return true;
    }
    void send(uint8_t byte)  // can_send()
    {
        toLine.push(byte);
        if (bytesWanted.load(std::memory_order_seq_cst) && bytesWanted.exchange(false)) wake_thread();
    }
    uint8_t receive()  // !fromLine.empty()
    {
        const uint8_t byte = fromLine.pop();
        if (roomWanted.load(std::memory_order_seq_cst) && fromLine.size() <= fromLine.capacity() / 2 &&
            roomWanted.exchange(false)) {
            wake_thread();
        }
        return byte;
    }
    // From any thread but the line's.
    void wake_thread()
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
    }

    SpscRing toLine;
    SpscRing fromLine;
    std::atomic<bool> bytesWanted{false};
    std::atomic<bool> roomWanted{false};
    std::atomic<bool> spaceWanted{false};
    std::atomic<Phase> phase{Phase::UP};
    std::string failure;
    std::atomic<bool> inputEnded{false};
    std::atomic<bool> outputEnded{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> finishing{false};
    std::atomic<size_t> unsent{0};
    std::atomic<bool> peerDone{false};
    std::mutex settingsLock;
    Settings settings;
    int wakeFd = -1;
};
