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
// without locks. Each side moves its own index and publishes it when it
// chooses: the other side sees bytes (or room) only from then on. Each
// keeps a copy of the other's published index, read again only when the
// copy says full or empty.
class SpscRing {
public:
    explicit SpscRing(size_t capacity) : bytes(capacity), mask(capacity - 1) {}  // a power of two
    size_t capacity() const { return mask + 1; }

    // Writer. added() publishes at once, push() only with publish_tail().
    // The room the writer has seen, and room() reading the reader's index
    // again when that is none.
    size_t room_seen() const { return capacity() - (tailOwn - headSeen); }
    size_t room()
    {
        if (room_seen() == 0) headSeen = head.load(RING_SEE);
        return room_seen();
    }
    void push(uint8_t byte) { bytes[tailOwn++ & mask] = byte; }  // room() > 0
    // The room at the tail in one piece; bytes put there count once added.
    uint8_t* free_run(size_t& size)
    {
        headSeen = head.load(RING_SEE);
        const size_t at = tailOwn & mask;
        size = std::min(room_seen(), capacity() - at);
        return bytes.data() + at;
    }
    void added(size_t size)
    {
        tailOwn += size;
        publish_tail();
    }
    size_t unpublished() const { return tailOwn - tailShown; }
    void publish_tail()
    {
        tailShown = tailOwn;
        tail.store(tailOwn, RING_PUBLISH);
    }

    // Reader. taken() publishes at once, pop() only with publish_head().
    // ready() counts the bytes the reader has seen, read_tail() reads the
    // writer's index again.
    size_t ready() const { return tailSeen - headOwn; }
    size_t read_tail()
    {
        tailSeen = tail.load(RING_SEE);
        return ready();
    }
    bool empty() { return ready() == 0 && read_tail() == 0; }
    uint8_t pop() { return bytes[headOwn++ & mask]; }  // !empty()
    // The index of the next byte pop() gives, and one past the last seen.
    size_t head_index() const { return headOwn; }
    size_t seen_index() const { return tailSeen; }
    // The bytes at the head in one piece, and the first `size` of them
    // taken.
    const uint8_t* filled_run(size_t& size)
    {
        read_tail();
        const size_t at = headOwn & mask;
        size = std::min(ready(), capacity() - at);
        return bytes.data() + at;
    }
    void taken(size_t size)
    {
        headOwn += size;
        publish_head();
    }
    size_t unpublished_room() const { return headOwn - headShown; }
    void publish_head()
    {
        headShown = headOwn;
        head.store(headOwn, RING_PUBLISH);
    }

    // Either side: how many it holds as published.
    size_t size() const { return tail.load(RING_SEE) - head.load(RING_SEE); }

private:
    std::vector<uint8_t> bytes;
    size_t mask;
    alignas(64) std::atomic<size_t> tail{0};  // the writer's, published
    alignas(64) size_t tailOwn = 0;           // the writer's own: its index,
    size_t tailShown = 0;                     // what it published of it
    size_t headSeen = 0;                      // and its copy of head
    alignas(64) std::atomic<size_t> head{0};  // the reader's, published
    alignas(64) size_t headOwn = 0;           // the reader's own, likewise
    size_t headShown = 0;
    size_t tailSeen = 0;
};

// Bytes the processor sends wait for the thread at most this many.
constexpr size_t SEND_BATCH = 4096;

// Everything the processor and a stream line's thread share.
//
//   field          writer     reader     ordering
//   toLine         processor  thread     the published indexes seq_cst
//   fromLine       thread     processor  (RING_*); each side's own index
//                                        and copies are its alone
//   bytesWanted    both       both       seq_cst: the thread sets it, then
//                                        reads toLine once more before
//                                        it sleeps; the processor publishes
//                                        toLine's tail, then clears it and
//                                        wakes the thread
//   roomWanted     both       both       seq_cst: likewise for room in a
//                                        full fromLine; the processor
//                                        publishes fromLine's head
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
// processor publishes toLine's tail once SEND_BATCH bytes wait, when
// toLine is full, and when it stops sending (the UART, uart_8250.h);
// fromLine's head when it has taken every byte it saw, and every
// roomBatch (a quarter of fromLine). The thread publishes at once. The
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

    LineShared(size_t toLineCapacity, size_t fromLineCapacity)
        : toLine(toLineCapacity), fromLine(fromLineCapacity), roomBatch(fromLineCapacity / 4)
    {
    }

    // The processor's side. The UART's fast path moves a byte only when
    // nothing needs publishing: send_ready(), receive_ready(). The rest
    // (line_stream.cpp, the UART's slow path) uses can_send() and
    // can_receive(), which publish first.
    bool send_ready() const { return toLine.unpublished() < SEND_BATCH && toLine.room_seen() != 0; }
    bool receive_ready() const { return fromLine.ready() != 0 && fromLine.unpublished_room() < roomBatch; }
    // May one more byte go to the line? If not, the thread says when it
    // has taken some.
    bool can_send()
    {
        if (toLine.unpublished() >= SEND_BATCH) publish_sent();
        if (toLine.room() != 0) return true;
        publish_sent();
        spaceWanted.store(true, std::memory_order_seq_cst);
        if (toLine.room() == 0) return false;
        spaceWanted.store(false, std::memory_order_relaxed);
        return true;
    }
    // send_ready() or can_send(). The thread sees the byte once published.
    void send(uint8_t byte) { toLine.push(byte); }
    void publish_sent()
    {
        if (toLine.unpublished() == 0) return;
        toLine.publish_tail();
        if (bytesWanted.load(std::memory_order_seq_cst) && bytesWanted.exchange(false)) wake_thread();
    }
    // Is a byte there? The room taken is published first once a batch
    // waits or the bytes seen are all taken.
    bool can_receive()
    {
        if (fromLine.ready() == 0 || fromLine.unpublished_room() >= roomBatch) publish_room();
        return fromLine.ready() != 0 || fromLine.read_tail() != 0;
    }
    uint8_t receive() { return fromLine.pop(); }  // receive_ready() or can_receive()
    void publish_room()
    {
        if (fromLine.unpublished_room() == 0) return;
        fromLine.publish_head();
        if (roomWanted.load(std::memory_order_seq_cst) && roomWanted.exchange(false)) wake_thread();
    }
    // From any thread but the line's. Out of line: the fast path stays
    // small.
    [[gnu::noinline]] void wake_thread()
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
    }

    SpscRing toLine;
    SpscRing fromLine;
    const size_t roomBatch;  // the processor publishes fromLine's room in these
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
