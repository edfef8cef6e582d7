// A line on a Windows handle: a Winsock socket (tcp:, tcp-listen:) or a
// COM port opened for overlapped I/O. As on POSIX, the line's own thread
// is the only one that touches the handle: it writes what the UART sent,
// reads what the far side sent, applies the UART's programming (a COM
// port's rate, format, DTR and RTS) and reads the modem inputs.
//
// The processor and the thread share two bounded queues and a few flags
// under one mutex, and wake the other side only when it asked: the thread
// through an event it waits on with the handle's, the processor through
// its LineClient. A slow peer holds the UART's transmitter back; a UART
// that takes nothing holds the peer back.
//
// When the peer goes (end of stream, a reset, a failed write) the line
// drops: bytes sent from then on vanish, and once the UART has taken every
// byte that came before, the modem inputs go off. A line may begin while
// its connection is still being made (a connect in progress, a listener
// waiting for its client): it acts as dropped until the connection is
// there. This line is never paced and offers the UART no zero-copy window.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host/lines/line.h"

// The system's text for a Windows or Winsock error number, with a small
// initial and no full stop, as it reads inside a message.
std::string windows_error_text(unsigned long error);

class HandleLine : public Line {
public:
    ~HandleLine() override;
    // A connected socket.
    static std::unique_ptr<HandleLine> socket_line(SOCKET socket);
    // A socket whose non-blocking connect is in progress, given `limit`.
    static std::unique_ptr<HandleLine> connecting(SOCKET socket, std::chrono::milliseconds limit);
    // A listening socket: the line is its first client, then it is closed.
    static std::unique_ptr<HandleLine> accepting(SOCKET listener);
    // A COM port opened with FILE_FLAG_OVERLAPPED.
    static std::unique_ptr<HandleLine> port_line(HANDLE port);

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

private:
    using Clock = std::chrono::steady_clock;
    enum class Kind { SOCKET, PORT };
    enum class Pending { NONE, CONNECT, ACCEPT };
    enum class Phase { WAITING, UP, FAILED };

    HandleLine() = default;
    void wake_thread();

    // The thread's.
    void run();
    bool come_up();
    void run_socket();
    void run_port();
    void take_settings();
    size_t copy_out(uint8_t* bytes, size_t most);
    void taken_out(size_t count);
    size_t room_in();
    void put_in(const uint8_t* bytes, size_t count);
    void finish_step(size_t stillHeld);
    void end_output();
    void end_input();
    void apply_port_settings(const LineFormat* format, bool dtr, bool rts, bool breakOn);
    uint8_t port_modem_inputs();

    Kind kind = Kind::SOCKET;
    SOCKET socketHandle = INVALID_SOCKET;
    HANDLE port = INVALID_HANDLE_VALUE;
    Pending pending = Pending::NONE;
    SOCKET pendingSocket = INVALID_SOCKET;
    Clock::time_point pendingDeadline{};
    HANDLE wakeEvent = nullptr;
    LineClient* client = nullptr;
    std::thread io;

    // Under `lock`.
    std::mutex lock;
    std::deque<uint8_t> toLine;
    std::deque<uint8_t> fromLine;
    bool spaceWanted = false;  // the processor found toLine full
    bool roomWanted = false;   // the thread found fromLine full
    Phase phase = Phase::UP;
    std::string failure;
    bool inputEnded = false;
    bool outputEnded = false;
    bool stopping = false;
    bool finishing = false;
    size_t unsent = 0;
    bool settingsChanged = false;
    LineFormat format{};
    bool formatKnown = false;
    bool dtr = false;
    bool rts = false;
    bool breakOn = false;

    // The processor's own.
    bool dropped = false;
};
