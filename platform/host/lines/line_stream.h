// A line on a file descriptor: a socket (TCP, or the in-process simulated
// AMIGA's socket pair) or a terminal device (serial adapter, pseudo-
// terminal). The line's own thread is the only one that touches the
// descriptor: it writes what the UART sent, reads what the far side sent,
// applies the UART's programming and watches the modem inputs. It shares
// with the processor only LineShared (below): a ring each way, a few flags
// and the settings. Both rings are bounded, so a slow peer holds the UART's
// transmitter back (THR stays full) instead of losing bytes, and a UART that
// takes nothing holds the peer back.
//
// Unpaced (the default) the line is as fast as the descriptor. Paced, bytes
// leave and enter the UART no faster than the programmed rate and format
// allow (start bit, data bits, parity, stop bits per character): each
// character ends a character time after it was offered, or after the one
// before it ended if it followed that one at once; the processor sleeps
// until the next end.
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/lines/line.h"

// A bounded FIFO of bytes, on one thread.
class ByteRing {
public:
    explicit ByteRing(size_t capacity) : bytes(capacity) {}
    size_t size() const { return count; }
    size_t room() const { return bytes.size() - count; }
    bool empty() const { return count == 0; }
    void push(uint8_t byte);
    uint8_t pop();
    void push(const uint8_t* data, size_t size);
    void clear() { head = count = 0; }

private:
    std::vector<uint8_t> bytes;
    size_t head = 0;
    size_t count = 0;
};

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
    explicit SpscRing(size_t capacity);  // a power of two
    size_t capacity() const { return bytes.size(); }
    // Writer.
    size_t room();
    void push(uint8_t byte);  // room() > 0
    // The room at the tail in one piece; bytes put there count once added.
    uint8_t* free_run(size_t& size);
    void added(size_t size);
    // Reader.
    bool empty();
    uint8_t pop();  // !empty()
    // The bytes at the head in one piece, and the first `size` of them
    // taken.
    const uint8_t* filled_run(size_t& size);
    void taken(size_t size);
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

enum class StreamKind { SOCKET, TERMINAL };

// strerror's text, with a small initial, as it reads inside a message.
std::string line_error_text(int error);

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
//   phase          thread     processor  release / acquire; `failure` is
//                                        written before FAILED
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
//   wakeFd         processor  thread     an eventfd: the thread's wake-up,
//                                        polled with the descriptor
//
// The processor's wake-up is the LineClient's (line_changed).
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

// One direction of a paced line: a character ends a character time after
// it was offered, or after the one before it ended if it came at once
// after that one moved (it waited in the UART: the processor was late).
struct LinePacer {
    using Clock = std::chrono::steady_clock;
    Clock::duration characterTime{};
    Clock::time_point lastEnd{};
    Clock::time_point lastMoved{};
    Clock::time_point offeredEnd = Clock::time_point::max();  // max(): none offered

    // The offered character may move now.
    bool ready(Clock::time_point now);
    void moved(Clock::time_point now);
};

class StreamLine : public Line {
public:
    StreamLine(int fd, StreamKind kind, bool paced);
    ~StreamLine() override;
    // A socket whose non-blocking connect is in progress, given `limit` to
    // finish.
    static std::unique_ptr<StreamLine> connecting(int fd, std::chrono::milliseconds limit, bool paced);
    // A listening socket: the line is its first client, then it is closed.
    static std::unique_ptr<StreamLine> accepting(int listener, bool paced);

    void line_start(LineClient& client) override;
    bool line_can_send() override;
    void line_send(uint8_t byte) override;
    bool line_can_receive() override;
    uint8_t line_receive() override;
    void line_configure(const LineFormat& format) override;
    void line_modem(bool dtr, bool rts, bool breakOn) override;
    void line_stop() override;
    size_t line_finish(bool& counted) override;
    PcLineState line_state(std::string& failure) override;
    std::chrono::steady_clock::time_point line_due() override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Pending { NONE, CONNECT, ACCEPT };

    // The processor's.
    bool vanishing() const;
    void wake_thread();

    // The line's thread.
    void run();
    void apply_settings();
    bool send();
    bool receive();
    void watch_modem();
    void finish_step();
    void wait(bool forWrite, bool forRead);
    void end_output();
    void end_input();
    bool come_up();
    bool pending_done(int connected, const std::string& why);
    uint8_t modem_inputs();
    void configure_terminal(const LineFormat& format);
    void set_modem_outputs(bool dtr, bool rts, bool breakOn);

    int fd;
    StreamKind kind;
    bool paced;
    LineClient* client = nullptr;
    std::thread io;
    LineShared shared;

    // The thread's own (before line_start, the opener's).
    Pending pending = Pending::NONE;
    int pendingFd = -1;
    Clock::time_point pendingDeadline{};
    bool modemPolled = false;
    uint8_t modemSeen = 0;
    bool writeShutDown = false;  // a socket pair's, for the end
    Clock::time_point shutAt{};

    // The processor's own.
    bool dropped = false;
    LinePacer sendPacer;
    LinePacer receivePacer;
    bool sendRefused = false;  // by its pacer, since the last line_due
    bool receiveRefused = false;
};
