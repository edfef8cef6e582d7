/*
 * Carries bytes between the processor's thread and a socket or COM port served by a thread of the
 * line's own. Bytes pass through two queues, toLine and fromLine, guarded with the state flags by
 * one lock; wakeEvent tells the line's thread of new work, and calls to the client tell the other
 * side. A factory makes the line, line_start begins the thread, which first waits in come_up if
 * the connection is still pending, and line_stop ends it and closes the handles.
 */
#include "platform/windows/lines/handle_line.h"

#include <algorithm>

#include "platform/pc_hardware.h"

namespace {

constexpr size_t TO_LINE_CAPACITY = 64 * 1024;
constexpr size_t FROM_LINE_CAPACITY = 64 * 1024;
constexpr size_t CHUNK = 16 * 1024;
// A socket has no modem lines, so a connection shows these inputs as raised; so does a port whose
// status cannot be read.
constexpr uint8_t CONNECTED_INPUTS = MSR_CTS | MSR_DSR | MSR_DCD;
// A COM port's modem inputs are read this often; while the session ends,
// what the port still holds is asked this often.
constexpr DWORD MODEM_POLL_MILLIS = 200;
constexpr DWORD FINISH_POLL_MILLIS = 1;
constexpr uint8_t FIVE_DATA_BITS = 5;
constexpr int64_t CONNECT_POLL_MILLIS = 100;

}  // namespace

// The system's text without its closing full stop and line end, and with a small first letter:
// "Access is denied.\r\n" becomes "access is denied". An error without a text gives its number.
std::string windows_error_text(unsigned long error)
{
    char* text = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in text, hence the cast
    // and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
    // passed for them.
    const DWORD size = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                                      reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = size != 0 && text != nullptr ? std::string(text, size) : "";
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) return "Windows error " + std::to_string(error);
    if (message[0] >= 'A' && message[0] <= 'Z') message[0] = static_cast<char>(message[0] - 'A' + 'a');
    return message;
}

HandleLine::~HandleLine()
{
    line_stop();
}

// The line owns the socket from here on, and line_stop closes it.
std::unique_ptr<HandleLine> HandleLine::socket_line(SOCKET socket)
{
    std::unique_ptr<HandleLine> line(new HandleLine);
    line->socketHandle = socket;
    return line;
}

std::unique_ptr<HandleLine> HandleLine::connecting(SOCKET socket, std::chrono::milliseconds limit)
{
    std::unique_ptr<HandleLine> line(new HandleLine);
    line->pending = Pending::CONNECT;
    line->pendingSocket = socket;
    // The limit runs from here, not from line_start.
    line->pendingDeadline = Clock::now() + limit;
    return line;
}

std::unique_ptr<HandleLine> HandleLine::accepting(SOCKET listener)
{
    std::unique_ptr<HandleLine> line(new HandleLine);
    line->pending = Pending::ACCEPT;
    line->pendingSocket = listener;
    return line;
}

std::unique_ptr<HandleLine> HandleLine::port_line(HANDLE port)
{
    std::unique_ptr<HandleLine> line(new HandleLine);
    line->kind = Kind::PORT;
    line->port = port;
    return line;
}

// The client, the event and the phase are set before the thread exists, so it finds them ready
// without the lock. The client must outlive the thread, which calls it until line_stop has joined
// it.
void HandleLine::line_start(LineClient& newClient)
{
    client = &newClient;
    // An auto-reset event: a wake that comes while the thread is busy stays set until its next
    // wait, so it is not lost.
    wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (pending != Pending::NONE) {
        phase = Phase::WAITING;
        client->line_modem_inputs(0);
    } else {
        client->line_modem_inputs(kind == Kind::PORT ? port_modem_inputs() : CONNECTED_INPUTS);
    }
    io = std::thread([this] { run(); });
}

void HandleLine::wake_thread()
{
    SetEvent(wakeEvent);
}

// The processor's thread from here to line_state.

bool HandleLine::line_can_send()
{
    std::lock_guard<std::mutex> guard(lock);
    if (dropped || phase != Phase::UP || outputEnded) return true;  // bytes vanish: nobody listens
    if (toLine.size() < TO_LINE_CAPACITY) return true;
    // Asks taken_out to call line_changed once bytes have left the queue; without it a held
    // transmitter would not hear of the space.
    spaceWanted = true;
    return false;
}

void HandleLine::line_send(uint8_t byte)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (dropped || phase != Phase::UP || outputEnded) return;
        // Waking is needed only for the first byte. While the queue holds bytes the thread either
        // goes on copying or waits for the device to take them, and it looks again afterwards.
        wake = toLine.empty();
        toLine.push_back(byte);
    }
    if (wake) wake_thread();
}

bool HandleLine::line_can_receive()
{
    bool drop = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (dropped) return false;
        if (!fromLine.empty()) return true;
        // Every byte from before the end has been taken: the line drops.
        drop = inputEnded;
        dropped = drop;
    }
    // Called after the lock is released: std::mutex is not recursive, so a client that called back
    // into the line would block itself. Since dropped is now set, this happens once.
    if (drop) client->line_modem_inputs(0);
    return false;
}

// To be called only after line_can_receive returned true, as front() of an empty queue is
// undefined.
uint8_t HandleLine::line_receive()
{
    bool wake = false;
    uint8_t byte = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        byte = fromLine.front();
        fromLine.pop_front();
        // The thread is woken at half full, 32768 bytes, and not at the first free byte, which
        // would cost a wake and a tiny read for each byte taken.
        if (roomWanted && fromLine.size() <= FROM_LINE_CAPACITY / 2) {
            roomWanted = false;
            wake = true;
        }
    }
    if (wake) wake_thread();
    return byte;
}

void HandleLine::line_configure(const LineFormat& newFormat)
{
    if (kind != Kind::PORT) return;
    {
        // The settings are only noted here and the line's thread applies them; of several made
        // before it looks, the last one counts.
        std::lock_guard<std::mutex> guard(lock);
        format = newFormat;
        formatKnown = true;
        settingsChanged = true;
    }
    wake_thread();
}

void HandleLine::line_modem(bool newDtr, bool newRts, bool newBreak)
{
    if (kind != Kind::PORT) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        dtr = newDtr;
        rts = newRts;
        breakOn = newBreak;
        settingsChanged = true;
    }
    wake_thread();
}

void HandleLine::line_stop()
{
    // A client is set only between line_start and line_stop, so a line never started has no thread
    // or event to end.
    if (client != nullptr) {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        // The thread must be woken to see stopping, and joined before the event and the handles
        // are closed, since it may still be using them.
        wake_thread();
        if (io.joinable()) io.join();
        CloseHandle(wakeEvent);
        wakeEvent = nullptr;
        client = nullptr;
    }
    if (socketHandle != INVALID_SOCKET) closesocket(socketHandle);
    if (pendingSocket != INVALID_SOCKET) closesocket(pendingSocket);
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    // With the handles reset a second call does nothing, so the destructor may follow an explicit
    // stop.
    socketHandle = pendingSocket = INVALID_SOCKET;
    port = INVALID_HANDLE_VALUE;
}

size_t HandleLine::line_finish(bool& counted)
{
    counted = true;
    if (client == nullptr) return 0;
    bool wake = false;
    size_t held = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (dropped || phase != Phase::UP || outputEnded) return 0;
        // The first call switches the thread to short waits, in which it keeps unsent up to date;
        // later calls just ask again. The sum covers the bytes still queued here and those the
        // port reports as held.
        wake = !finishing;
        finishing = true;
        held = toLine.size() + unsent;
    }
    if (wake) wake_thread();
    return held;
}

PcLineState HandleLine::line_state(std::string& why)
{
    std::lock_guard<std::mutex> guard(lock);
    switch (phase) {
    case Phase::WAITING:
        return PcLineState::WAITING;
    case Phase::FAILED:
        // The reason is handed over once; later calls still return FAILED but with an empty text.
        // A line that dropped after being up leaves why as it was.
        why.swap(failure);
        failure.clear();
        return PcLineState::FAILED;
    default:
        return dropped ? PcLineState::FAILED : PcLineState::UP;
    }
}

// The line's thread from here on.

void HandleLine::run()
{
    if (pending != Pending::NONE && !come_up()) return;
    if (kind == Kind::PORT) {
        run_port();
    } else {
        run_socket();
    }
}

// Up to `most` bytes of toLine, still in it until taken_out.
size_t HandleLine::copy_out(uint8_t* bytes, size_t most)
{
    std::lock_guard<std::mutex> guard(lock);
    // The bytes stay queued until the device has taken them, so a partial write loses nothing. The
    // processor only appends, so the copied bytes are still the first ones when taken_out removes
    // them.
    const size_t count = std::min(most, toLine.size());
    std::copy_n(toLine.begin(), count, bytes);
    return count;
}

void HandleLine::taken_out(size_t count)
{
    bool tell = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The count is limited because end_output may have emptied the queue while a port's write
        // was under way; the finished write then reports bytes that are no longer here.
        toLine.erase(toLine.begin(), toLine.begin() + static_cast<long>(std::min(count, toLine.size())));
        tell = spaceWanted;
        spaceWanted = false;
    }
    if (tell) client->line_changed();
}

// The room in fromLine; when there is none, the processor wakes the thread
// once it has taken half.
size_t HandleLine::room_in()
{
    std::lock_guard<std::mutex> guard(lock);
    // Only the line's thread adds to fromLine, so the room found here can grow but not shrink
    // before put_in uses it.
    const size_t room = FROM_LINE_CAPACITY - fromLine.size();
    if (room == 0) roomWanted = true;
    return room;
}

void HandleLine::put_in(const uint8_t* bytes, size_t count)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        fromLine.insert(fromLine.end(), bytes, bytes + count);
    }
    client->line_changed();
}

// At the end of the session: what the system still holds, for line_finish.
void HandleLine::finish_step(size_t stillHeld)
{
    std::lock_guard<std::mutex> guard(lock);
    if (finishing) unsent = stillHeld;
}

// Nothing more can be written: what the UART sends from now on vanishes.
void HandleLine::end_output()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (outputEnded) return;
        outputEnded = true;
        toLine.clear();
    }
    client->line_changed();  // a held transmitter may go on
}

// The peer has gone: the line drops once the UART has taken what came.
void HandleLine::end_input()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        inputEnded = true;
    }
    // Output ends with input, even if a peer closed just its sending side. Bytes already in
    // fromLine stay for the processor.
    end_output();
    // Needed although end_output notifies too: that one returns early when the output had already
    // ended, and the client would not learn of the input's end.
    client->line_changed();
}

// A pending line: wait for the connection or the listener's client. True
// once it is there; false when the line stops first or the connection
// fails (the line then stays dropped, and says why).
bool HandleLine::come_up()
{
    WSAEVENT event = WSACreateEvent();
    // This also makes the socket non-blocking, so the accept below cannot hang and keep line_stop
    // waiting.
    WSAEventSelect(pendingSocket, event, pending == Pending::ACCEPT ? FD_ACCEPT : FD_CONNECT);
    SOCKET connected = INVALID_SOCKET;
    std::string why;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) break;
        }
        DWORD waitMillis = INFINITE;
        if (pending == Pending::CONNECT) {
            // A connect that ended before the event was chosen posts none:
            // asked directly too, now and then.
            fd_set done;
            fd_set failed;
            FD_ZERO(&done);
            FD_ZERO(&failed);
            FD_SET(pendingSocket, &done);
            FD_SET(pendingSocket, &failed);
            timeval now{0, 0};
            if (select(0, nullptr, &done, &failed, &now) > 0) {
                int error = 0;
                int size = sizeof error;
                getsockopt(pendingSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
                // Winsock reports a failed connect in the exception set. When that set is marked
                // but SO_ERROR gives 0, the failure is told as a refused connection.
                if (error != 0 || FD_ISSET(pendingSocket, &failed)) {
                    why = windows_error_text(static_cast<unsigned long>(error != 0 ? error : WSAECONNREFUSED));
                } else {
                    connected = pendingSocket;
                    // The connection moves out of pendingSocket, so that after the loop a socket
                    // still there is a listener or a connect that did not succeed.
                    pendingSocket = INVALID_SOCKET;
                }
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pendingDeadline - Clock::now());
            if (left.count() <= 0) {
                why = windows_error_text(WSAETIMEDOUT);
                break;
            }
            // With 250 ms left it waits 100, with 40 left 40, so the deadline is not overrun by a
            // whole poll.
            waitMillis = static_cast<DWORD>(std::min<int64_t>(left.count(), CONNECT_POLL_MILLIS));
        }
        HANDLE handles[2] = {wakeEvent, event};
        const DWORD which = WaitForMultipleObjects(2, handles, FALSE, waitMillis);
        // A wake or a timeout just goes round again, where stopping, the connection and the
        // deadline are looked at.
        if (which != WAIT_OBJECT_0 + 1) continue;
        WSANETWORKEVENTS events{};
        WSAEnumNetworkEvents(pendingSocket, event, &events);
        if (pending == Pending::ACCEPT && (events.lNetworkEvents & FD_ACCEPT) != 0) {
            connected = accept(pendingSocket, nullptr, nullptr);
            // The client may have gone between the event and the accept; the listener then waits
            // for another.
            if (connected == INVALID_SOCKET && WSAGetLastError() == WSAEWOULDBLOCK) continue;
            if (connected == INVALID_SOCKET) why = windows_error_text(WSAGetLastError());
            break;
        }
        if (pending == Pending::CONNECT && (events.lNetworkEvents & FD_CONNECT) != 0) {
            const int error = events.iErrorCode[FD_CONNECT_BIT];
            if (error != 0) {
                why = windows_error_text(static_cast<unsigned long>(error));
            } else {
                connected = pendingSocket;
                pendingSocket = INVALID_SOCKET;
            }
            break;
        }
    }
    WSAEventSelect(pendingSocket != INVALID_SOCKET ? pendingSocket : connected, nullptr, 0);
    WSACloseEvent(event);
    if (pendingSocket != INVALID_SOCKET && connected != INVALID_SOCKET) {
        closesocket(pendingSocket);  // the listener: one client only
        pendingSocket = INVALID_SOCKET;
    }
    pending = Pending::NONE;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A stop may have come since the loop ended. The connection is closed here because
        // socketHandle, which line_stop would close, has not received it.
        if (stopping) {
            if (connected != INVALID_SOCKET) closesocket(connected);
            return false;
        }
        if (connected == INVALID_SOCKET) {
            failure = why;
            phase = Phase::FAILED;
        } else {
            socketHandle = connected;
            phase = Phase::UP;
        }
    }
    if (connected == INVALID_SOCKET) {
        client->line_changed();
        return false;
    }
    const BOOL on = TRUE;
    // Without this, Nagle's algorithm may hold back small writes, such as single typed characters,
    // until earlier data is acknowledged.
    setsockopt(socketHandle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    client->line_modem_inputs(CONNECTED_INPUTS);
    return true;
}

void HandleLine::run_socket()
{
    WSAEVENT network = WSACreateEvent();
    // Also makes the socket non-blocking.
    WSAEventSelect(socketHandle, network, FD_READ | FD_WRITE | FD_CLOSE);
    // Both start true so that reading and writing are tried before any event. After that each is
    // cleared when a call would block, and an event sets it again; Winsock posts FD_WRITE anew
    // only after a send has failed that way.
    bool readable = true;
    bool writable = true;
    uint8_t buffer[CHUNK];
    for (;;) {
        bool ending = false;
        bool ended = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) break;
            ending = finishing;
            ended = inputEnded;
        }
        while (writable) {
            const size_t count = copy_out(buffer, sizeof buffer);
            if (count == 0) break;
            const int sent = send(socketHandle, reinterpret_cast<const char*>(buffer), static_cast<int>(count), 0);
            if (sent == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
                writable = false;
            } else if (sent == SOCKET_ERROR) {
                // The loop still ends: end_output empties the queue and line_send adds nothing
                // more, so the next copy_out returns 0.
                end_output();
            } else {
                taken_out(static_cast<size_t>(sent));
            }
        }
        while (readable && !ended) {
            const size_t room = room_in();
            // readable stays true, so reading resumes as soon as line_receive wakes the thread,
            // without a new FD_READ.
            if (room == 0) break;
            const int got = recv(socketHandle, reinterpret_cast<char*>(buffer),
                                 static_cast<int>(std::min(room, sizeof buffer)), 0);
            if (got > 0) {
                put_in(buffer, static_cast<size_t>(got));
            } else if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
                readable = false;
            } else {
                end_input();  // the end of the stream, a reset or a failure
                ended = true;
            }
        }
        // What send has accepted is not counted as held; for a socket line_finish sees just the
        // queue.
        finish_step(0);
        HANDLE handles[2] = {wakeEvent, network};
        const DWORD which = WaitForMultipleObjects(2, handles, FALSE, ending ? FINISH_POLL_MILLIS : INFINITE);
        if (which == WAIT_OBJECT_0 + 1) {
            WSANETWORKEVENTS events{};
            WSAEnumNetworkEvents(socketHandle, network, &events);
            // Data may still be waiting when the peer closes, so FD_CLOSE leads to more reading
            // until recv itself reports the end.
            if (events.lNetworkEvents & (FD_READ | FD_CLOSE)) readable = true;
            if (events.lNetworkEvents & (FD_WRITE | FD_CLOSE)) writable = true;
        }
    }
    WSAEventSelect(socketHandle, nullptr, 0);
    WSACloseEvent(network);
}

// The UART's programming and modem outputs, as the processor last set them.
void HandleLine::take_settings()
{
    LineFormat wanted{};
    bool known = false;
    bool wantedDtr = false;
    bool wantedRts = false;
    bool wantedBreak = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!settingsChanged) return;
        settingsChanged = false;
        wanted = format;
        known = formatKnown;
        wantedDtr = dtr;
        wantedRts = rts;
        wantedBreak = breakOn;
    }
    // The device calls are made on copies and without the lock, so a slow driver does not hold up
    // the processor's thread.
    apply_port_settings(known ? &wanted : nullptr, wantedDtr, wantedRts, wantedBreak);
}

// The format once the UART has set one; the modem outputs always.
void HandleLine::apply_port_settings(const LineFormat* format, bool wantedDtr, bool wantedRts, bool wantedBreak)
{
    DCB control{};
    control.DCBlength = sizeof control;
    // The present settings are read first so that the fields not set below keep the driver's
    // values.
    if (format != nullptr && GetCommState(port, &control)) {
        const LineFormat& wanted = *format;
        control.BaudRate = wanted.bitsPerSecond;
        control.ByteSize = wanted.dataBits;
        control.fBinary = TRUE;
        control.fParity = wanted.parity != 'n';
        switch (wanted.parity) {
        case 'o': control.Parity = ODDPARITY; break;
        case 'e': control.Parity = EVENPARITY; break;
        case 'm': control.Parity = MARKPARITY; break;
        case 's': control.Parity = SPACEPARITY; break;
        default: control.Parity = NOPARITY; break;
        }
        // The 8250's two stop bits are one and a half with five data bits.
        control.StopBits = wanted.stopBits == 2 ? (wanted.dataBits == FIVE_DATA_BITS ? ONE5STOPBITS : TWOSTOPBITS)
                                                : ONESTOPBIT;
        // No flow control and no filtering: XON, XOFF and zero bytes pass as data, and CTS and DSR
        // are left to the program to act on. With fAbortOnError a line error would stop all
        // transfers until it was cleared.
        control.fOutxCtsFlow = FALSE;
        control.fOutxDsrFlow = FALSE;
        control.fDsrSensitivity = FALSE;
        control.fOutX = FALSE;
        control.fInX = FALSE;
        control.fNull = FALSE;
        control.fAbortOnError = FALSE;
        control.fDtrControl = wantedDtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        control.fRtsControl = wantedRts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        SetCommState(port, &control);
    }
    // A port without modem lines (Wine's on a pseudo-terminal) refuses
    // these: of no concern.
    EscapeCommFunction(port, wantedDtr ? SETDTR : CLRDTR);
    EscapeCommFunction(port, wantedRts ? SETRTS : CLRRTS);
    if (wantedBreak) {
        SetCommBreak(port);
    } else {
        ClearCommBreak(port);
    }
}

uint8_t HandleLine::port_modem_inputs()
{
    DWORD status = 0;
    if (!GetCommModemStatus(port, &status)) return CONNECTED_INPUTS;
    uint8_t inputs = 0;
    if (status & MS_CTS_ON) inputs |= MSR_CTS;
    if (status & MS_DSR_ON) inputs |= MSR_DSR;
    if (status & MS_RING_ON) inputs |= MSR_RI;
    if (status & MS_RLSD_ON) inputs |= MSR_DCD;
    return inputs;
}

// One overlapped read and one overlapped write at a time.
void HandleLine::run_port()
{
    OVERLAPPED reading{};
    OVERLAPPED writing{};
    // Manual-reset events, because each is looked at twice: the wait for several handles would
    // reset an auto-reset event, and the separate check after it would miss the finished transfer.
    reading.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    writing.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool readPending = false;
    bool writePending = false;
    uint8_t readBuffer[CHUNK];
    uint8_t writeBuffer[CHUNK];
    uint8_t modemSeen = port_modem_inputs();
    for (;;) {
        bool ending = false;
        bool ended = false;
        bool vanish = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) break;
            ending = finishing;
            ended = inputEnded;
            vanish = outputEnded;
        }
        take_settings();
        while (!writePending) {
            const size_t count = copy_out(writeBuffer, sizeof writeBuffer);
            if (count == 0) break;
            if (vanish) {
                taken_out(count);
                continue;
            }
            // A write that finishes at once is treated like a pending one: its event is set as
            // well, and the result is collected below in one place. Until then writeBuffer must
            // not change.
            if (WriteFile(port, writeBuffer, static_cast<DWORD>(count), nullptr, &writing) ||
                GetLastError() == ERROR_IO_PENDING) {
                writePending = true;
            } else {
                end_output();
                vanish = true;
            }
        }
        if (!readPending && !ended) {
            // The read asks for no more than the room there is, so all it brings fits the queue.
            // With no room none is started until line_receive wakes the thread.
            const size_t room = room_in();
            if (room != 0) {
                if (ReadFile(port, readBuffer, static_cast<DWORD>(std::min(room, sizeof readBuffer)), nullptr,
                             &reading) ||
                    GetLastError() == ERROR_IO_PENDING) {
                    readPending = true;
                } else {
                    end_input();
                    ended = true;
                }
            }
        }
        if (ending) {
            COMSTAT status{};
            DWORD errors = 0;
            size_t held = ClearCommError(port, &errors, &status) ? status.cbOutQue : 0;
            // The driver may report an empty queue before the write itself has completed; one byte
            // stands for it, so the line does not look finished too early.
            if (writePending && held == 0) held = 1;  // still in the write's hands
            finish_step(held);
        }
        HANDLE handles[3] = {wakeEvent};
        DWORD count = 1;
        if (readPending) handles[count++] = reading.hEvent;
        if (writePending) handles[count++] = writing.hEvent;
        // The result is not used, since the second handle may be the read's or the write's; each
        // event is asked by itself below. The timeout is what makes the modem inputs polled, every
        // 200 ms when nothing else happens.
        WaitForMultipleObjects(count, handles, FALSE, ending ? FINISH_POLL_MILLIS : MODEM_POLL_MILLIS);
        DWORD moved = 0;
        if (writePending && WaitForSingleObject(writing.hEvent, 0) == WAIT_OBJECT_0) {
            writePending = false;
            if (GetOverlappedResult(port, &writing, &moved, FALSE)) {
                taken_out(moved);
            } else {
                end_output();
            }
        }
        if (readPending && WaitForSingleObject(reading.hEvent, 0) == WAIT_OBJECT_0) {
            readPending = false;
            if (GetOverlappedResult(port, &reading, &moved, FALSE)) {
                // A read may complete without bytes, for example on a timeout; that is not the end
                // of the input.
                if (moved != 0) put_in(readBuffer, moved);
            } else {
                end_input();
            }
        }
        const uint8_t modemNow = port_modem_inputs();
        // Once the input has ended, changes are no longer passed on; line_can_receive sets the
        // inputs to 0 when the last byte is taken.
        if (modemNow != modemSeen && !ended) {
            modemSeen = modemNow;
            client->line_modem_inputs(modemNow);
        }
    }
    // The buffers stay until the port has let go of them.
    CancelIo(port);
    DWORD moved = 0;
    // TRUE waits until each request has really finished, cancelled or not. Both buffers and
    // OVERLAPPED structures are on this stack, and the driver could otherwise write to them after
    // the return.
    if (readPending) GetOverlappedResult(port, &reading, &moved, TRUE);
    if (writePending) GetOverlappedResult(port, &writing, &moved, TRUE);
    CloseHandle(reading.hEvent);
    CloseHandle(writing.hEvent);
}
