// A line on a file descriptor: a socket (TCP, or the in-process simulated
// AMIGA's socket pair) or a terminal device (serial adapter, pseudo-
// terminal). Its own thread moves bytes between the descriptor and two
// lock-free rings, one each way, which it shares with the UART on the
// processor's thread. Received bytes wait in one until the receive buffer
// is free; transmitted bytes gather in the other and go out in large
// chunks when the processor idles or a good many have gathered (or soon
// after the first, if it does neither). At idle a socket line's processor
// writes them itself, when the thread is not writing, sparing a wake of
// the thread; what the socket refuses is left to the thread. Watching for
// the answer, it reads the socket itself too, and from then until it
// sleeps the thread looks at the socket once a tick instead of being
// woken by every byte the peer sends. Both rings
// are bounded, so a slow peer holds the UART's transmitter back (THR stays
// full) instead of losing bytes.
//
// Unpaced (the default) the line is as fast as the descriptor. Paced, bytes
// leave and enter the UART no faster than the programmed rate and format
// allow (start bit, data bits, parity, stop bits per character), on average:
// a byte that waited for its time moves on schedule however late the
// processor comes back to it, and the processor comes back about once a
// millisecond for all that is due, not once per character.
//
// When the peer goes (end of stream, a hang-up, a read error) the line
// drops: bytes sent from then on vanish, and once the UART has taken every
// byte that came before, the modem inputs (CTS, DSR, DCD) go off. A write
// that fails only ends the sending side; reading goes on to the end.
//
// A line may also begin while its connection is still being made (a
// connect in progress, a listener waiting for its client): it then acts as
// dropped until the connection is there, and its modem inputs come on with
// it. One that never comes up stays dropped and says why (line_state).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/lines/line.h"

// A bounded FIFO of bytes.
class ByteRing {
public:
    explicit ByteRing(size_t capacity) : bytes(capacity) {}
    size_t size() const { return count; }
    size_t room() const { return bytes.size() - count; }
    bool empty() const { return count == 0; }
    void push(uint8_t byte);
    uint8_t pop();
    void push(const uint8_t* data, size_t size);
    // Moves up to `limit` bytes to the end of `out`.
    void pop_into(std::vector<uint8_t>& out, size_t limit);
    void clear() { head = count = 0; }

private:
    std::vector<uint8_t> bytes;
    size_t head = 0;
    size_t count = 0;
};

// A bounded FIFO of bytes between one producer thread and one consumer
// thread, without locks. Each side keeps its own index and a copy of the
// other's, read again only when the copy says full or empty.
class SpscRing {
public:
    explicit SpscRing(size_t capacity);  // a power of two
    size_t capacity() const { return bytes.size(); }
    // Producer.
    size_t room();
    void push(uint8_t byte);  // room() > 0
    size_t push_some(const uint8_t* data, size_t size);
    // The room at the tail in one piece; bytes put there count once the
    // tail index is stored past them.
    uint8_t* free_run(size_t& size);
    void added(size_t size);  // `size` bytes were put in the free run
    // The producer's side as an outlet: lend() opens it on the room at the
    // tail, at most `limit` bytes; shut() closes it.
    LineOutlet& outlet() { return producer; }
    void lend(size_t limit);
    void shut() { producer.end = 0; }
    // Consumer.
    bool empty();
    uint8_t pop();  // !empty()
    size_t pop_some(std::vector<uint8_t>& out, size_t limit);
    // The bytes at the head in one piece, and the first `size` of them
    // taken.
    const uint8_t* filled_run(size_t& size);
    void taken(size_t size);
    // Either side, or a third thread: a snapshot.
    size_t size() const { return producer.tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire); }

private:
    std::vector<uint8_t> bytes;
    size_t mask;
    alignas(64) LineOutlet producer;          // its tail written by the producer
    size_t headSeen = 0;                      // the producer's copy
    alignas(64) std::atomic<size_t> head{0};  // written by the consumer
    size_t tailSeen = 0;                      // the consumer's copy
};

enum class StreamKind { SOCKET, TERMINAL };

// strerror's text, with a small initial, as it reads inside a message.
std::string line_error_text(int error);

class StreamLine : public Line {
public:
    StreamLine(int fd, StreamKind kind, bool paced);
    ~StreamLine() override;
    // A socket whose non-blocking connect is in progress, given `limit` to
    // finish.
    static std::unique_ptr<StreamLine> stream_connecting(int fd, std::chrono::milliseconds limit, bool paced);
    // A listening socket: the line is its first client, then it is closed.
    static std::unique_ptr<StreamLine> stream_accepting(int listener, bool paced);

    void line_start(LineClient& client) override;
    bool line_can_send() override;
    void line_send(uint8_t byte) override;
    bool line_can_receive() override;
    uint8_t line_receive() override;
    void line_configure(const LineFormat& format) override;
    void line_modem(bool dtr, bool rts, bool breakOn) override;
    void line_stop() override;
    size_t line_finish(bool& counted) override;
    LineState line_state(std::string& failure) override;
    LineInbound* line_inbound() override { return &inbound; }
    LineOutlet* line_outlet() override { return &outgoing.outlet(); }
    void line_look() override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Pending { NONE, CONNECT, ACCEPT };
    enum class Phase { WAITING, UP, FAILED };
    // What the thread should do with `outgoing`: nothing, write what
    // gathered within PUSH_LATEST, or write it now.
    enum Push : uint8_t { PUSH_NONE, PUSH_SOON, PUSH_NOW };

    class Hooks : public LineHooks {
    public:
        explicit Hooks(StreamLine& line) : line(line) {}
        bool line_idle() override { return line.stream_idle(); }
        bool line_watch() override { return line.stream_read_direct(); }
        void line_sleep() override { line.stream_sleeping(); }
        Clock::time_point line_due() override { return line.stream_due(); }

    private:
        StreamLine& line;
    };

    void stream_run();
    void stream_signal();
    void stream_push(Push how);
    bool stream_idle();
    bool stream_write_direct();
    bool stream_read_direct();
    void stream_sleeping();
    static bool stream_claim(std::atomic<bool>& held);
    static void stream_release(std::atomic<bool>& held);
    void stream_settle_inbound();
    void stream_check_room(size_t taken);
    void stream_open_outlet();
    void stream_hold(Clock::time_point now);
    void stream_write_held();
    void stream_close_outlet();
    Clock::time_point stream_due() const;
    bool stream_vanishing() const;
    Clock::time_point stream_next_due(Clock::time_point due, bool& waiting, Clock::time_point now) const;
    bool stream_come_up();
    bool stream_pending_done(int connected, const std::string& why);
    uint8_t stream_modem_inputs();

    int fd;
    StreamKind kind;
    bool paced;
    Pending pending = Pending::NONE;
    int pendingFd = -1;
    Clock::time_point pendingDeadline{};
    int wakeFd = -1;
    LineClient* client = nullptr;
    Hooks hooks{*this};
    std::thread io;

    // Shared with the line's thread.
    SpscRing received;  // the line's thread produces, the processor consumes
    SpscRing outgoing;  // the processor produces, the line's thread consumes
    std::atomic<Phase> phase{Phase::UP};
    std::atomic<bool> stopping{false};
    std::atomic<bool> inputEnded{false};   // end of stream: drops once `received` is empty
    std::atomic<bool> outputEnded{false};  // nothing more can be written: bytes vanish
    std::atomic<uint8_t> push{PUSH_NONE};  // a Push
    // The outlet is open: the thread, going back to PUSH_NONE, makes news
    // so that the processor shuts it (line_look).
    std::atomic<bool> outletOpen{false};
    std::atomic<bool> readBlocked{false};  // the thread waits for room in `received`
    std::atomic<bool> sendBlocked{false};  // the UART waits for room in `outgoing`
    std::atomic<size_t> writing{0};        // taken from `outgoing`, not yet written
    // Held by the one thread that takes from `outgoing` and writes to the
    // descriptor: the line's, from taking a chunk until it is written, or
    // the processor's, for one direct write at idle.
    std::atomic<bool> sendingHeld{false};
    // Likewise for reading from the descriptor into `received`: the line's
    // thread, or the processor's while it watches for an answer.
    std::atomic<bool> receivingHeld{false};
    // The processor reads answers itself until it sleeps; the thread then
    // only looks once a READ_TICK (and says so in `ticking`).
    std::atomic<bool> readsHanded{false};
    std::atomic<bool> ticking{false};
    std::string failure;  // why a pending connection never came up; written before phase FAILED
    bool modemPolled = false;

    // The processor's own. The runs lent to the UART: unpaced only, the
    // inbound one at most ROOM_CHECK_STEP long; what the UART took since
    // `inboundFrom` is settled at the line's next call.
    LineInbound inbound;
    const uint8_t* inboundFrom = nullptr;
    bool dropped = false;
    size_t sinceRoomCheck = 0;
    bool sendWaiting = false;     // paced: a byte waits for its time to go
    bool receiveWaiting = false;  // paced: a byte waits for its time to come
    Clock::duration characterTime{};
    Clock::time_point sendReadyAt{};
    // Paced socket: since when bytes wait for the processor's own write.
    Clock::time_point heldSince = Clock::time_point::max();
    Clock::time_point receiveReadyAt{};
    // A socket pair: when its writing side was shut for the end.
    Clock::time_point finishedAt = Clock::time_point::max();
};
