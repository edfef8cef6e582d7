// tovrel-amiga-sim's transports on Windows: TCP through Winsock, a COM port
// through the Win32 serial API. Windows has no pseudo-terminals: --pty is
// refused.
#include "sim/transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cctype>

#include "sim/host_port.h"

namespace {

constexpr int LISTEN_BACKLOG = 4;
constexpr WORD WINSOCK_VERSION_WANTED = MAKEWORD(2, 2);
constexpr DWORD PORT_QUEUE_SIZE = 65536;
// A read returns this long after the last byte that came, or empty after
// READ_WAIT_MS without any (and is made again).
constexpr DWORD READ_INTERVAL_MS = 1;
constexpr DWORD READ_WAIT_MS = 200;
constexpr char DEVICE_PREFIX[] = "\\\\.\\";

// The DCB takes the rate as a plain number, so no constants are needed. The values are the same as
// in sim/transport.cpp, and must stay so for both builds to accept the same rates.
constexpr long BAUD_RATES[] = {50,   75,    110,   134,   150,   200,    300,    600,    1200,   1800,
                               2400, 4800,  9600,  19200, 38400, 57600,  115200, 230400, 460800, 921600};

// Makes a system message fit the middle of a sentence: "Access is denied." with its line end
// becomes "access is denied". A code without a system text gives its number, such as "error 5".
std::string error_text(DWORD failure)
{
    char* text = nullptr;
    // Windows allocates the buffer and stores its address in text, hence the cast and the
    // LocalFree below. IGNORE_INSERTS is needed because there are no arguments for placeholders
    // such as %1 in a message.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, failure, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length) : "";
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                                message.back() == ' ')) {
        message.pop_back();
    }
    if (message.empty()) {
        return "error " + std::to_string(failure);
    }
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return message;
}

// Call it before closesocket or another Winsock call, which may replace the last error.
std::string socket_error_text()
{
    return error_text(static_cast<DWORD>(WSAGetLastError()));
}

bool winsock_ready(std::string& error)
{
    // -1 means not tried yet. The result is kept, so Winsock is started once and a failure is
    // reported again on later calls without a new attempt.
    static int status = -1;
    if (status < 0) {
        WSADATA data{};
        // WSAStartup returns its error code directly; WSAGetLastError cannot be used when it has
        // failed.
        status = WSAStartup(WINSOCK_VERSION_WANTED, &data);
    }
    if (status != 0) {
        error = "no network: " + error_text(static_cast<DWORD>(status));
    }
    return status == 0;
}

// The shared interface carries an int on both systems. Windows handle values have no more than 32
// significant bits, so the narrowing loses nothing, and sim_accept widens the value back through
// the same signed type.
int link_of(SOCKET s)
{
    return static_cast<int>(static_cast<std::intptr_t>(s));
}

std::string address_text(const sockaddr* address)
{
    char host[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    const int size = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(address, size, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

addrinfo* resolve(const std::string& hostPort, bool passive, std::string& error)
{
    std::string host;
    std::string port;
    // The text is checked first, so a malformed address is reported without starting Winsock.
    // sim_listen and sim_connect both pass through here before they make a socket, so neither has
    // to start it.
    if (!sim_split_host_port(hostPort, host, port, error) || !winsock_ready(error)) {
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) {
        // getaddrinfo returns a Winsock error code here, which error_text can look up like any
        // other.
        error = "cannot resolve '" + hostPort + "': " + error_text(static_cast<DWORD>(status));
        return nullptr;
    }
    return found;
}

void set_no_delay(SOCKET s)
{
    // Sends small writes at once instead of holding them back for an ACK. As in the POSIX code, a
    // failure is ignored.
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// "COM5" is \\.\COM5, the name every COM port answers to (COM10 and up
// only answer to that); a name already in that form stands.
std::string device_path(const std::string& path)
{
    // rfind limited to position 0 tests just the start of the string, so a prefix further in does
    // not count.
    return path.rfind(DEVICE_PREFIX, 0) == 0 ? path : DEVICE_PREFIX + path;
}

}  // namespace

int sim_listen(const std::string& hostPort, std::string& bound, std::string& error)
{
    addrinfo* found = resolve(hostPort, true, error);
    if (found == nullptr) {
        return -1;
    }
    SOCKET listener = INVALID_SOCKET;
    // The addresses are tried in order and the first that listens is kept; if none does, error
    // holds the message of the last one tried.
    for (addrinfo* at = found; at != nullptr && listener == INVALID_SOCKET; at = at->ai_next) {
        SOCKET s = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (s == INVALID_SOCKET) {
            error = "cannot make a socket: " + socket_error_text();
            continue;
        }
        // Windows lets a second program take an address in use unless told.
        const BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        if (bind(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0 || listen(s, LISTEN_BACKLOG) != 0) {
            error = "cannot listen on " + hostPort + ": " + socket_error_text();
            closesocket(s);
            continue;
        }
        listener = s;
    }
    freeaddrinfo(found);
    if (listener == INVALID_SOCKET) {
        return -1;
    }
    // The address is read back from the socket so that bound shows the real port when port 0 was
    // asked for.
    sockaddr_storage address{};
    int size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    bound = address_text(reinterpret_cast<sockaddr*>(&address));
    return link_of(listener);
}

int sim_accept(int listener, std::string& peer, std::string& error)
{
    while (true) {
        sockaddr_storage address{};
        int size = sizeof address;
        // Undoes link_of: going through the signed type first restores the full width of the
        // handle.
        SOCKET s = accept(static_cast<SOCKET>(static_cast<std::intptr_t>(listener)),
                          reinterpret_cast<sockaddr*>(&address), &size);
        if (s != INVALID_SOCKET) {
            set_no_delay(s);
            peer = address_text(reinterpret_cast<sockaddr*>(&address));
            return link_of(s);
        }
        const int failure = WSAGetLastError();
        // A reset here means that a client connected and went away before it was accepted. The
        // listener is still good, so the next client is awaited.
        if (failure != WSAEINTR && failure != WSAECONNRESET) {
            error = "cannot accept a client: " + socket_error_text();
            return -1;
        }
    }
}

int sim_connect(const std::string& hostPort, std::string& error)
{
    addrinfo* found = resolve(hostPort, false, error);
    if (found == nullptr) {
        return -1;
    }
    SOCKET connected = INVALID_SOCKET;
    // A socket whose connect failed is closed and the next address gets a new one, possibly of
    // another family. The list is freed after the loop, whether or not a connection was made.
    for (addrinfo* at = found; at != nullptr && connected == INVALID_SOCKET; at = at->ai_next) {
        SOCKET s = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (s == INVALID_SOCKET) {
            error = "cannot make a socket: " + socket_error_text();
            continue;
        }
        if (connect(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) {
            error = "cannot connect to " + hostPort + ": " + socket_error_text();
            closesocket(s);
            continue;
        }
        set_no_delay(s);
        connected = s;
    }
    freeaddrinfo(found);
    return connected == INVALID_SOCKET ? -1 : link_of(connected);
}

bool sim_baud_supported(long baud)
{
    for (long rate : BAUD_RATES) {
        if (rate == baud) {
            return true;
        }
    }
    return false;
}

// Opened with no sharing, a COM port is this program's alone until it
// closes: Windows refuses every other open, so no lock file is kept.
int sim_open_device(const std::string& path, long baud, std::string& error)
{
    // Checked before the port is opened, so a wrong rate never touches the device.
    if (!sim_baud_supported(baud)) {
        error = std::to_string(baud) + " is not a rate a serial device can be set to";
        return -1;
    }
    // Without the overlapped flag, reads and writes block, and Windows runs them one at a time on
    // this handle. A write from another thread can thus wait for a read in progress, which the
    // read timeout below keeps short.
    HANDLE port = CreateFileA(device_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        // Saved at once, since building the message may change the last error.
        const DWORD failure = GetLastError();
        error = failure == ERROR_ACCESS_DENIED || failure == ERROR_SHARING_VIOLATION
                    ? "'" + path + "' is in use by another program"
                    : "cannot open '" + path + "': " + error_text(failure);
        return -1;
    }
    DCB control{};
    // GetCommState needs the length filled in beforehand. It also supplies the present settings,
    // so the fields not set below keep valid values. Its failure is what shows that the opened
    // path is no serial port.
    control.DCBlength = sizeof control;
    if (!GetCommState(port, &control)) {
        error = "'" + path + "' is not a serial device";
        CloseHandle(port);
        return -1;
    }
    // Raw, 8N1, no flow control.
    control.BaudRate = static_cast<DWORD>(baud);
    control.ByteSize = 8;
    control.Parity = NOPARITY;
    control.StopBits = ONESTOPBIT;
    // Windows supports no other mode and requires TRUE here.
    control.fBinary = TRUE;
    control.fParity = FALSE;
    control.fOutxCtsFlow = FALSE;
    control.fOutxDsrFlow = FALSE;
    // If set, bytes that arrive while DSR is low would be dropped.
    control.fDsrSensitivity = FALSE;
    // With both XON/XOFF directions off, 0x11 and 0x13 travel as ordinary data.
    control.fOutX = FALSE;
    control.fInX = FALSE;
    // Zero bytes are data too and must not be stripped on receipt.
    control.fNull = FALSE;
    // Otherwise one framing or overrun error would stop all reads and writes until ClearCommError
    // is called.
    control.fAbortOnError = FALSE;
    // DTR and RTS are held on steadily, so a peer that watches these lines sees this end as ready
    // even though we use no flow control.
    control.fDtrControl = DTR_CONTROL_ENABLE;
    control.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(port, &control)) {
        error = "'" + path + "': cannot set the line raw: " + error_text(GetLastError());
        CloseHandle(port);
        return -1;
    }
    // The sizes, for input and output, are a recommendation that the driver may adjust, so nothing
    // here depends on getting them.
    SetupComm(port, PORT_QUEUE_SIZE, PORT_QUEUE_SIZE);
    // The fields left at zero matter as well: a read lasts 200 ms at most however many bytes were
    // asked for, and a write has no time limit.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = READ_INTERVAL_MS;
    timeouts.ReadTotalTimeoutConstant = READ_WAIT_MS;
    SetCommTimeouts(port, &timeouts);
    // Done after the rate is set, so bytes received under the old settings are thrown away and the
    // session starts with empty queues.
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    // The same narrowing as in link_of. INVALID_HANDLE_VALUE was ruled out above, so a port is not
    // mistaken for the -1 of a failure.
    return static_cast<int>(reinterpret_cast<std::intptr_t>(port));
}

// Always fails, and leaves slave and slaveName untouched, so the caller must not use them after
// the -1.
int sim_open_pty(const std::string& /*link*/, int& /*slave*/, std::string& /*slaveName*/, std::string& error)
{
    error = "--pty: Windows has no pseudo-terminals; serve --listen HOST:PORT or --device COMn instead";
    return -1;
}

// Nothing to remove, as sim_open_pty makes no link here. The empty body lets shared callers run
// without a platform check.
void sim_remove_pty_link() {}

// No pair can exist to be closed, so the arguments are ignored and no wait takes place.
void sim_close_pty(int /*master*/, int /*slave*/, bool /*dropped*/) {}
