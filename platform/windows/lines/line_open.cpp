// Opening the line backend a TOVREL_COMn setting names, on Windows:
//
//   COM5, \\.\COM12         a Windows COM port, through the Win32 serial API
//   tcp:HOST:PORT           connect to a TCP server (Winsock)
//   tcp-listen:[HOST:]PORT  wait for one TCP client (127.0.0.1 unless a host
//                           is named; port 0 picks a free one, printed)
//   sim[:DIR]               the simulated AMIGA in process, its state in DIR
//                           (or a fresh one)
//   loopback                every byte sent comes straight back
//   (unset)                 COM1..COM4, Windows's ports of the same names
//
// Lines on Windows are not paced: ",paced" and TOVREL_PACE=1 are refused.
// Refusals end the program as line_open.h says.
#include "platform/host/lines/endpoint.h"
#include "platform/host/lines/line_open.h"
#include "platform/host/lines/line_setting.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/host/lines/line_loopback.h"
#include "platform/host/lines/line_sim.h"
#include "platform/host/lines/setting_shown.h"
#include "platform/system.h"
#include "platform/windows/lines/handle_line.h"
#include "platform/windows/lines/serial_ports.h"

namespace {

// Upper limit on a TCP connect. A START open waits this long for an address to answer. A REOPEN
// open waits only REOPEN_CONNECT_WAIT_MS and leaves the rest of the limit to the line's thread.
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int REOPEN_CONNECT_WAIT_MS = 250;
constexpr int ACCEPT_POLL_MS = 100;
constexpr int COM_COUNT = 4;
constexpr DWORD PORT_QUEUE_SIZE = 4096;
constexpr WORD WINSOCK_VERSION_WANTED = MAKEWORD(2, 2);
// A read of a COM port returns this long after the last byte that came,
// or after READ_WAIT_MS without any.
constexpr DWORD READ_INTERVAL_MS = 1;
constexpr DWORD READ_WAIT_MS = 100;
constexpr DWORD START_RATE = 19200;
const char PACE_SETTING[] = "TOVREL_PACE";
const char PACED_SUFFIX[] = ",paced";
const std::string TCP_PREFIX = "tcp:";
const std::string TCP_LISTEN_PREFIX = "tcp-listen:";
const std::string SIM_NAME = "sim";
const std::string SIM_PREFIX = "sim:";
const std::string LOOPBACK_NAME = "loopback";
const std::string DEVICE_PREFIX = "\\\\.\\";
const char DEFAULT_LISTEN_HOST[] = "127.0.0.1";

// The address a tcp-listen: line was last bound to, kept so that a reopen listens in the same
// place. The storage holds IPv4 or IPv6, `size` is the length in use, and `known` stays false
// until a listener has been made.
struct ListenPlace {
    sockaddr_storage address;
    int size;
    bool known;
};
// Indexed by the COM number itself, hence the extra element; zeroed, so no place is known at
// first.
ListenPlace listenPlaces[COM_COUNT + 1] = {};

// Starts Winsock on the first call and remembers the outcome: -1 means not tried yet, 0 is
// success, and a failure is kept and reported again without another try. WSAStartup returns its
// error code directly, so WSAGetLastError is not asked. Call this before any other socket
// function.
bool winsock_ready(OpenError& error)
{
    static int status = -1;
    if (status < 0) {
        WSADATA data{};
        status = WSAStartup(WINSOCK_VERSION_WANTED, &data);
    }
    if (status != 0) error.reason = "no network: " + windows_error_text(static_cast<unsigned long>(status));
    return status == 0;
}

// Returns a list the caller must release with freeaddrinfo, or nullptr with the reason filled in.
// AF_UNSPEC lets both IPv4 and IPv6 addresses come back, so callers walk the list.
addrinfo* resolve(const Endpoint& endpoint, bool passive, OpenError& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* result = nullptr;
    const int status = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &result);
    if (status != 0) {
        error.reason = "cannot find host " + endpoint.host + ": " + windows_error_text(static_cast<unsigned long>(status));
        return nullptr;
    }
    return result;
}

void set_nonblocking(SOCKET socket)
{
    u_long on = 1;
    ioctlsocket(socket, FIONBIO, &on);
}

// Turns off Nagle's algorithm, which would hold a small write back while earlier data is
// unacknowledged. Serial traffic is often a byte or two at a time and would be delayed by it.
void set_nodelay(SOCKET socket)
{
    const BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// A connected socket, or INVALID_SOCKET with `error`; with `inProgress`,
// one whose connect was still going on after `waitMs`.
SOCKET connect_with_timeout(const addrinfo* address, int waitMs, int& error, bool& inProgress)
{
    inProgress = false;
    SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    // Must come before connect, which would otherwise block for as long as the system likes and
    // make `waitMs` meaningless. The socket is still non-blocking when it is returned.
    set_nonblocking(s);
    if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            error = WSAGetLastError();
            closesocket(s);
            return INVALID_SOCKET;
        }
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        // Winsock reports a refused or failed connect in the exception set, not the writable one.
        // Without this set a refusal would look like a connect still in progress until the wait
        // ran out.
        FD_SET(s, &failed);
        // Split into whole seconds and microseconds: 10000 ms gives 10 s and 0, 250 ms gives 0 s
        // and 250000.
        timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
        const int ready = select(0, nullptr, &writable, &failed, &limit);
        if (ready == 0) {
            inProgress = true;
            return s;
        }
        int status = 0;
        int size = sizeof status;
        // select only tells that the connect has finished. SO_ERROR tells how: 0 is connected,
        // anything else is the connect's own error.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&status), &size) != 0) status = WSAGetLastError();
        if (ready < 0 || status != 0) {
            error = status != 0 ? status : WSAGetLastError();
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    return s;
}

// A START open returns a connected line or fails. A REOPEN open may also return a line whose
// connect is still going on; `error.reason` then holds a status text although the result is not
// null, so callers must judge success by the pointer.
std::unique_ptr<Line> open_tcp(const std::string& target, OpenMode mode, OpenError& error)
{
    Endpoint endpoint;
    if (!split_endpoint(target, false, endpoint)) {
        error.reason = "expected tcp:HOST:PORT";
        return nullptr;
    }
    error.reason = port_range_error(endpoint, 1);
    if (!error.reason.empty() || !winsock_ready(error)) return nullptr;
    addrinfo* addresses = resolve(endpoint, false, error);
    if (addresses == nullptr) return nullptr;
    const int waitMs = mode == OpenMode::START ? CONNECT_TIMEOUT_MS : REOPEN_CONNECT_WAIT_MS;
    SOCKET s = INVALID_SOCKET;
    bool inProgress = false;
    int failure = WSAECONNREFUSED;
    // Each failed attempt overwrites `failure`, so the last address's error is the one reported. A
    // socket whose connect is still under way counts as found and ends the loop.
    for (const addrinfo* a = addresses; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
        s = connect_with_timeout(a, waitMs, failure, inProgress);
    }
    freeaddrinfo(addresses);
    // START has no use for an unfinished connect, so it is closed and reported as a timeout.
    if (s != INVALID_SOCKET && inProgress && mode == OpenMode::START) {
        closesocket(s);
        s = INVALID_SOCKET;
        failure = WSAETIMEDOUT;
    }
    if (s == INVALID_SOCKET) {
        error.reason = windows_error_text(static_cast<unsigned long>(failure));
        return nullptr;
    }
    set_nodelay(s);
    if (inProgress) {
        error.reason = "connecting to " + target;
        // The thread gets what is left of the whole limit: 10000 - 250 = 9750 ms.
        return HandleLine::connecting(s, std::chrono::milliseconds(CONNECT_TIMEOUT_MS - waitMs));
    }
    return HandleLine::socket_line(s);
}

std::string endpoint_text(const sockaddr* address, int size)
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(address, size, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    const std::string hostText = address->sa_family == AF_INET6 ? "[" + std::string(host) + "]" : host;
    return hostText + ":" + port;
}

SOCKET listen_on(const sockaddr* address, int size, int family, int type, int protocol, int& failure)
{
    SOCKET listener = socket(family, type, protocol);
    if (listener == INVALID_SOCKET) {
        failure = WSAGetLastError();
        return INVALID_SOCKET;
    }
    // Windows lets a second program take an address in use unless told.
    const BOOL on = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (bind(listener, address, size) != 0 || listen(listener, 1) != 0) {
        // Read before closesocket, which may replace the thread's last error.
        failure = WSAGetLastError();
        closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

// START blocks here until a client connects or the user breaks off, then closes the listener.
// REOPEN returns at once and hands the listener to the line, whose thread takes the client;
// `error.reason` then describes the wait, not a failure.
std::unique_ptr<Line> open_tcp_listen(int com, const std::string& target, OpenMode mode, OpenError& error)
{
    Endpoint endpoint;
    if (!split_endpoint(target, true, endpoint)) {
        error.reason = "expected tcp-listen:[HOST:]PORT";
        return nullptr;
    }
    error.reason = port_range_error(endpoint, 0);
    if (!error.reason.empty() || !winsock_ready(error)) return nullptr;
    if (endpoint.host.empty()) endpoint.host = DEFAULT_LISTEN_HOST;
    ListenPlace& place = listenPlaces[com];
    SOCKET listener = INVALID_SOCKET;
    int failure = WSAEADDRNOTAVAIL;
    // Binding the remembered address keeps the port stable. If the setting asked for port 0 and
    // the system picked 50123, the reopen listens on 50123 again, where resolving anew would pick
    // another port.
    if (mode == OpenMode::REOPEN && place.known) {
        const sockaddr* address = reinterpret_cast<const sockaddr*>(&place.address);
        listener = listen_on(address, place.size, address->sa_family, SOCK_STREAM, 0, failure);
    } else {
        addrinfo* addresses = resolve(endpoint, true, error);
        if (addresses == nullptr) return nullptr;
        for (const addrinfo* a = addresses; a != nullptr && listener == INVALID_SOCKET; a = a->ai_next) {
            listener = listen_on(a->ai_addr, static_cast<int>(a->ai_addrlen), a->ai_family, a->ai_socktype,
                                 a->ai_protocol, failure);
        }
        freeaddrinfo(addresses);
    }
    if (listener == INVALID_SOCKET) {
        error.reason = windows_error_text(static_cast<unsigned long>(failure));
        return nullptr;
    }
    // getsockname needs the full buffer size going in and writes back the length used, so a
    // shorter length from an earlier open must be reset. Asking the socket, not the setting, turns
    // port 0 into the real port.
    place.size = sizeof place.address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&place.address), &place.size);
    place.known = true;
    const std::string where = endpoint_text(reinterpret_cast<sockaddr*>(&place.address), place.size);
    if (mode == OpenMode::REOPEN) {
        error.reason = "waiting for a connection on " + where;
        set_nonblocking(listener);
        return HandleLine::accepting(listener);
    }
    const std::string waiting = "Waiting for a connection on " + where + "...\n";
    system_print(waiting.c_str());

    SOCKET accepted = INVALID_SOCKET;
    while (accepted == INVALID_SOCKET) {
        // select overwrites the set with its result, so it is rebuilt on each pass.
        fd_set incoming;
        FD_ZERO(&incoming);
        FD_SET(listener, &incoming);
        timeval limit{0, ACCEPT_POLL_MS * 1000};
        const int ready = select(0, &incoming, nullptr, nullptr, &limit);
        if (ready < 0) {
            error.reason = windows_error_text(static_cast<unsigned long>(WSAGetLastError()));
            break;
        }
        if (ready > 0) {
            accepted = accept(listener, nullptr, nullptr);
            // Means something only when accept failed. A client that reset its connection before
            // it was accepted gives WSAECONNRESET; that is its own affair, and the wait goes on
            // for the next one.
            const int why = WSAGetLastError();
            if (accepted == INVALID_SOCKET && why != WSAECONNRESET && why != WSAEWOULDBLOCK) {
                error.reason = windows_error_text(static_cast<unsigned long>(why));
                break;
            }
        } else if (console_take_break()) {
            // Reached only when a slice of ACCEPT_POLL_MS passed with no client, so a break is
            // noticed within about 100 ms.
            error.reason = "no connection (given up)";
            break;
        }
    }
    closesocket(listener);
    if (accepted == INVALID_SOCKET) return nullptr;
    set_nodelay(accepted);
    return HandleLine::socket_line(accepted);
}

// Two connected sockets on the loopback address: Windows has no socket
// pair. The listener takes one client and checks that it is the socket
// made here, not another program that found the port first.
bool loopback_pair(SOCKET& ours, SOCKET& theirs, int& failure)
{
    // Both start invalid so that the cleanup at the end can tell which sockets were made.
    ours = theirs = INVALID_SOCKET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET listener = listen_on(reinterpret_cast<const sockaddr*>(&address), sizeof address, AF_INET, SOCK_STREAM,
                                IPPROTO_TCP, failure);
    if (listener == INVALID_SOCKET) return false;
    int size = sizeof address;
    sockaddr_in oursAddress{};
    sockaddr_in peerAddress{};
    int oursSize = sizeof oursAddress;
    int peerSize = sizeof peerAddress;
    // The order matters. The port was left 0, so getsockname must fetch the chosen one before
    // connect uses it. One thread can do both ends because the backlog completes the connection
    // before accept is called. The chain stops at the first failure, so WSAGetLastError still
    // belongs to that step.
    bool paired = getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
                  (ours = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) != INVALID_SOCKET &&
                  connect(ours, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  (theirs = accept(listener, reinterpret_cast<sockaddr*>(&peerAddress), &peerSize)) != INVALID_SOCKET &&
                  getsockname(ours, reinterpret_cast<sockaddr*>(&oursAddress), &oursSize) == 0;
    if (!paired) failure = WSAGetLastError();
    // With our socket on port 50001, an accepted peer on 50002 is a stranger, and the pair is
    // given up.
    if (paired && (peerAddress.sin_port != oursAddress.sin_port || peerAddress.sin_addr.s_addr != oursAddress.sin_addr.s_addr)) {
        paired = false;
        failure = WSAECONNREFUSED;
    }
    closesocket(listener);
    if (!paired) {
        if (ours != INVALID_SOCKET) closesocket(ours);
        if (theirs != INVALID_SOCKET) closesocket(theirs);
        ours = theirs = INVALID_SOCKET;
    }
    return paired;
}

// The in-process AMIGA serves the theirs end of a loopback pair, as an int
// (Windows keeps a socket's handle within 32 bits).
std::unique_ptr<Line> open_sim(const std::string& stateDir, OpenError& error)
{
    const InProcessSimStarter starter = line_in_process_sim();
    if (starter == nullptr) {
        error.reason = "this program has no simulated AMIGA built in";
        return nullptr;
    }
    if (!winsock_ready(error)) return nullptr;
    SOCKET ours = INVALID_SOCKET;
    SOCKET theirs = INVALID_SOCKET;
    int failure = 0;
    if (!loopback_pair(ours, theirs, failure)) {
        error.reason = windows_error_text(static_cast<unsigned long>(failure));
        return nullptr;
    }
    set_nodelay(ours);
    set_nodelay(theirs);
    std::string reason;
    // A successful start takes over `theirs`; after a failed one both ends are still ours to
    // close.
    if (!starter(static_cast<int>(static_cast<std::intptr_t>(theirs)), stateDir, reason)) {
        closesocket(ours);
        closesocket(theirs);
        error.reason = reason.empty() ? "the simulated AMIGA did not start" : reason;
        return nullptr;
    }
    return HandleLine::socket_line(ours);
}

bool starts_with_folded(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // The casts matter: tolower is undefined for negative values, which a plain char above 127
        // can be.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// "COM5" is \\.\COM5, the name every COM port answers to (COM10 and up
// only answer to that); a name already in that form stands.
std::string device_path(const std::string& setting)
{
    return starts_with_folded(setting, DEVICE_PREFIX) ? setting : DEVICE_PREFIX + setting;
}

std::unique_ptr<Line> open_port(const std::string& setting, OpenError& error)
{
    // Share mode 0 opens the port exclusively. The overlapped flag is what HandleLine::port_line
    // requires.
    HANDLE port = CreateFileA(device_path(setting).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        // Taken first, since later calls such as the port listing could replace it.
        const DWORD failure = GetLastError();
        error.deviceRefused = true;
        error.deviceError = static_cast<int>(failure);
        if (failure == ERROR_ACCESS_DENIED || failure == ERROR_SHARING_VIOLATION) {
            error.reason = "in use by another program";
        } else if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) {
            error.reason = "no such port (the COM ports here: " + serial_ports_text() + ")";
        } else {
            error.reason = windows_error_text(failure);
        }
        return nullptr;
    }
    DCB control{};
    control.DCBlength = sizeof control;
    // Also tells a serial port from some other device that opened under the name given. The fields
    // not set below keep the values read here.
    if (!GetCommState(port, &control)) {
        CloseHandle(port);
        error.deviceRefused = true;
        error.deviceError = ERROR_INVALID_FUNCTION;
        error.reason = "not a serial port";
        return nullptr;
    }
    // Raw and without flow control until the UART's programming arrives.
    control.BaudRate = START_RATE;
    control.ByteSize = 8;
    control.Parity = NOPARITY;
    control.StopBits = ONESTOPBIT;
    control.fBinary = TRUE;
    control.fParity = FALSE;
    control.fOutxCtsFlow = FALSE;
    control.fOutxDsrFlow = FALSE;
    control.fDsrSensitivity = FALSE;
    control.fOutX = FALSE;
    control.fInX = FALSE;
    control.fNull = FALSE;
    // If this were on, a framing or overrun error would stop all reads and writes until
    // ClearCommError was called.
    control.fAbortOnError = FALSE;
    // DTR and RTS stay off until the UART raises them, so opening the port does not signal
    // readiness to the far side.
    control.fDtrControl = DTR_CONTROL_DISABLE;
    control.fRtsControl = RTS_CONTROL_DISABLE;
    SetCommState(port, &control);
    SetupComm(port, PORT_QUEUE_SIZE, PORT_QUEUE_SIZE);
    // The fields left at zero count too: the read limit does not grow with the size asked for, and
    // writes have no timeout.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = READ_INTERVAL_MS;
    timeouts.ReadTotalTimeoutConstant = READ_WAIT_MS;
    SetCommTimeouts(port, &timeouts);
    // Drops bytes that arrived before the settings above took effect.
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    return HandleLine::port_line(port);
}

bool ends_with(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Fills `port` before it checks for pacing, so a refusal can quote it. An empty variable counts as
// unset: for com 2, `given` becomes "COM2" and `described` "COM2 (COM2, TOVREL_COM2 not set)".
bool read_port_setting(int com, PortSetting& port, std::string& refusal)
{
    const std::string name = "TOVREL_COM" + std::to_string(com);
    const char* value = system_setting(name.c_str());
    const bool unset = value == nullptr || value[0] == '\0';
    port.given = unset ? "COM" + std::to_string(com) : value;
    port.setting = port.given;
    port.described = unset ? "COM" + std::to_string(com) + " (" + port.given + ", " + name + " not set)"
                           : "COM" + std::to_string(com) + " (" + name + "=" + setting_shown(value) + ")";
    const char* pace = system_setting(PACE_SETTING);
    // Unset, empty and "0" all pass; any other value refuses whichever port is being read.
    if (pace != nullptr && pace[0] != '\0' && std::strcmp(pace, "0") != 0) {
        refusal = std::string(PACE_SETTING) + "=" + setting_shown(pace) + ": lines are not paced on Windows";
        return false;
    }
    if (ends_with(port.setting, PACED_SUFFIX)) {
        refusal = port.described + ": lines are not paced on Windows";
        return false;
    }
    return true;
}

// The prefixes are matched with their case and colon, so "tcp-listen:" is not caught by "tcp:".
// What matches nothing is taken as a port name, so a misspelt backend shows up as a port that
// cannot be opened.
std::unique_ptr<Line> open_setting(int com, const PortSetting& port, OpenMode mode, OpenError& error)
{
    const std::string& setting = port.setting;
    if (starts_with(setting, TCP_PREFIX)) return open_tcp(setting.substr(TCP_PREFIX.size()), mode, error);
    if (starts_with(setting, TCP_LISTEN_PREFIX)) {
        return open_tcp_listen(com, setting.substr(TCP_LISTEN_PREFIX.size()), mode, error);
    }
    if (setting == SIM_NAME) return open_sim("", error);
    if (starts_with(setting, SIM_PREFIX)) return open_sim(setting.substr(SIM_PREFIX.size()), error);
    if (setting == LOOPBACK_NAME) return std::make_unique<LoopbackLine>();
    return open_port(setting, error);
}
