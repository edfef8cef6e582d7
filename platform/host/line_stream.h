// A line on a file descriptor: a socket (TCP, or the in-process simulated
// AMIGA's socket pair) or a terminal device (serial adapter, pseudo-
// terminal). Its own thread moves bytes between the descriptor and two
// buffers the UART reaches under the machine's lock: received bytes wait
// there until the receive buffer is free, and transmitted bytes are written
// out in large chunks. Both buffers are bounded, so a slow peer holds the
// UART's transmitter back (THR stays full) instead of losing bytes.
//
// Unpaced (the default) the line is as fast as the descriptor. Paced, bytes
// leave and enter the UART no faster than the programmed rate and format
// allow (start bit, data bits, parity, stop bits per character).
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

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/line.h"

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
    void line_flush(std::chrono::milliseconds limit) override;
    LineState line_state(std::string& failure) override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Pending { NONE, CONNECT, ACCEPT };

    void stream_run();
    void stream_wake();
    Clock::time_point stream_next_due(Clock::time_point due) const;
    bool stream_come_up();
    bool stream_pending_done(int connected, const std::string& why);
    void stream_drop();
    void stream_end_output();
    static constexpr Clock::duration FOREVER = Clock::duration::max();
    Clock::duration stream_timeout(Clock::time_point now) const;
    uint8_t stream_modem_inputs();

    int fd;
    StreamKind kind;
    bool paced;
    Pending pending = Pending::NONE;
    int pendingFd = -1;
    Clock::time_point pendingDeadline{};
    int wakeFd = -1;
    LineClient* client = nullptr;
    std::thread io;

    // Under the machine's lock.
    ByteRing received;
    ByteRing outgoing;
    size_t writing = 0;  // bytes taken from outgoing, not yet written
    bool sleeping = false;
    bool woken = false;
    bool stopping = false;
    bool dropped = false;
    bool waiting = false;      // the connection is still being made
    bool inputGone = false;    // end of stream: drops once `received` is empty
    bool outputGone = false;   // nothing more can be written: bytes vanish
    std::string failure;       // why a pending connection never came up
    bool modemPolled = false;
    bool sendStalled = false;     // paced: the UART asked to send too early
    bool receiveStalled = false;  // paced: the UART asked for a byte too early
    Clock::duration characterTime{};
    Clock::time_point sendReadyAt{};
    Clock::time_point receiveReadyAt{};
};
