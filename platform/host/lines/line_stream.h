// A line on a file descriptor: a socket (TCP, or the in-process simulated
// AMIGA's socket pair) or a terminal device (serial adapter, pseudo-
// terminal). The line's own thread is the only one that touches the
// descriptor: it writes what the UART sent, reads what the far side sent,
// applies the UART's programming and reads the modem inputs. It shares
// with the processor only LineShared (line_shared.h): a ring each way, a
// few flags and the settings. Unpaced, that is also its zero-copy window. Both rings are bounded, so a slow peer holds the UART's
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
#include <string>
#include <thread>
#include <vector>

#include "platform/host/lines/line.h"
#include "platform/host/lines/line_shared.h"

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

enum class StreamKind { SOCKET, TERMINAL };

// strerror's text, with a small initial, as it reads inside a message.
std::string line_error_text(int error);

// One direction of a paced line: a character ends a character time after
// the later of the end of the one before and the moment it was there to
// move: for a send, when the UART offered it, or the end of the one before
// if it came at once after that one moved (it waited in the UART: the
// processor was late); for a receive, when the processor first saw it in
// fromLine (the far side sends whether the processor reads or not).
struct LinePacer {
    using Clock = std::chrono::steady_clock;
    Clock::duration characterTime{};
    Clock::time_point lastEnd{};
    Clock::time_point lastMoved{};
    Clock::time_point offeredEnd = Clock::time_point::max();  // max(): none offered
    bool chained = false;  // the offered one was there before the last ended

    // A character the UART offers now was there since.
    Clock::time_point offered_since(Clock::time_point now) const
    {
        return now - lastMoved < characterTime ? lastEnd : now;
    }
    // The offered character, there since `since`, may move now.
    bool ready(Clock::time_point now, Clock::time_point since);
    void moved(Clock::time_point now);
    // When to come back for the refused offered character: at its end, or,
    // in a chain with `behind` more after it, no sooner than `batch` after
    // the last one moved, and no later than the last of them ends.
    Clock::time_point due(size_t behind, Clock::duration batch) const;
};

// When the processor first saw fromLine's bytes, oldest first: each entry
// covers the bytes before `end` (a ring index) that the one before does
// not. When full, the newest entry takes in the next bytes too, seen later
// than they were: a character then ends late, never early.
struct Sightings {
    using Clock = std::chrono::steady_clock;
    struct Entry {
        size_t end;
        Clock::time_point at;
    };
    static constexpr size_t COUNT = 8;
    Entry entries[COUNT]{};
    size_t count = 0;
    size_t seenUpTo = 0;

    void note(size_t end, Clock::time_point now);
    // When the byte at `index` was first seen (now, if it never was).
    Clock::time_point at(size_t index, Clock::time_point now);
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
    void line_idle() override;
    void line_stop() override;
    size_t line_finish(bool& counted) override;
    PcLineState line_state(std::string& failure) override;
    LineShared* line_window() override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Pending { NONE, CONNECT, ACCEPT };

    // The processor's.
    bool vanishing() const;

    // The line's thread.
    void run();
    void apply_settings();
    bool send();
    bool receive();
    void report_modem_inputs();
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
    // The descriptor may take or have bytes: poll said so, or it has not
    // refused since.
    bool writable = true;
    bool readable = true;
    Clock::time_point sendCheckAt = Clock::time_point::max();  // paced: check toLine then, unwoken
    uint8_t modemSeen = 0;
    bool writeShutDown = false;  // a socket pair's, for the end
    Clock::time_point shutAt{};

    // The processor's own.
    bool dropped = false;
    bool sentUnwoken = false;  // paced: bytes sent since line_idle last woke the thread
    LinePacer sendPacer;
    LinePacer receivePacer;
    Sightings sightings;
    Clock::duration sendBatch{};  // see SEND_BATCH_CHARACTERS
    Clock::duration receiveBatch{};
};
