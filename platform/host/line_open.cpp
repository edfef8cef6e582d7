// Opening the line backend a TOVREL_COMn setting names.
#include "platform/host/line_open.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/host/line_loopback.h"
#include "platform/host/line_sim.h"
#include "platform/host/line_stream.h"
#include "platform/system.h"

namespace {

constexpr int EXIT_FAILED = 1;
// Counts for each address tried, so a host with several silent addresses can take a multiple of
// this.
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int ACCEPT_POLL_MS = 100;
const char PACED_SUFFIX[] = ",paced";
const std::string TCP_PREFIX = "tcp:";
const std::string TCP_LISTEN_PREFIX = "tcp-listen:";
const std::string SIM_NAME = "sim";
const std::string SIM_PREFIX = "sim:";
const std::string LOOPBACK_NAME = "loopback";
const char DEFAULT_LISTEN_HOST[] = "127.0.0.1";

// A failure, in the words the user sees.
struct OpenError {
    std::string reason;
};

std::string lowercase_first(std::string text)
{
    // Only a leading ASCII capital changes, so that the text reads on after the colon in
    // line_open_port's message: "Connection refused" becomes "connection refused".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string error_text(int error)
{
    return lowercase_first(std::strerror(error));
}

// The host is kept without its brackets and the port as text, the form getaddrinfo takes.
struct Endpoint {
    std::string host;
    std::string port;
};

// "HOST:PORT", "[V6]:PORT", or with hostOptional a bare "PORT".
bool split_endpoint(const std::string& text, bool hostOptional, Endpoint& endpoint)
{
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // The port's colon must follow the bracket directly: "[::1]:23" gives host "::1" and port
        // "23", while "[::1]" and "[::1]23" are refused.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        endpoint.host = text.substr(1, close - 1);
        endpoint.port = text.substr(close + 2);
    } else {
        // The last colon divides, so colons further left stay in the host.
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            if (!hostOptional) return false;
            endpoint.host.clear();
            endpoint.port = text;
        } else {
            endpoint.host = text.substr(0, colon);
            endpoint.port = text.substr(colon + 1);
        }
    }
    // Digits only: an empty port or a service name such as "telnet" is refused here, before any
    // lookup.
    if (endpoint.port.empty() || endpoint.port.find_first_not_of("0123456789") != std::string::npos) return false;
    // With hostOptional, ":23" passes with an empty host, which open_tcp_listen then fills in.
    return hostOptional || !endpoint.host.empty();
}

// The caller owns the returned list and must give it to freeaddrinfo. On null, error.reason is
// already set.
addrinfo* resolve(const Endpoint& endpoint, bool passive, OpenError& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* result = nullptr;
    const int status = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &result);
    if (status != 0) {
        // getaddrinfo has error codes of its own, which strerror and so error_text would misread.
        error.reason = "cannot find host " + endpoint.host + ": " + lowercase_first(gai_strerror(status));
        return nullptr;
    }
    return result;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void set_nodelay(int fd)
{
    // Small writes go out at once instead of waiting for earlier ones to be acknowledged, which
    // would delay single typed bytes.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Gives a connected, non-blocking descriptor that the caller owns, or -1 with an errno value in
// `error`. The socket is non-blocking from the start, so that poll rather than connect sets how
// long the wait lasts.
int connect_with_timeout(const addrinfo* address, int& error)
{
    const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            close(fd);
            return -1;
        }
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = poll(&waiting, 1, CONNECT_TIMEOUT_MS);
        int status = 0;
        socklen_t size = sizeof status;
        if (ready == 0) {
            // An attempt still under way has no error stored in the socket, so the timeout must be
            // named by hand. Once the attempt has ended, SO_ERROR tells how: 0 means connected.
            status = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) != 0) {
            status = errno;
        }
        if (status != 0) {
            error = status;
            close(fd);
            return -1;
        }
    }
    return fd;
}

std::unique_ptr<Line> open_tcp(const std::string& target, bool paced, OpenError& error)
{
    Endpoint endpoint;
    if (!split_endpoint(target, false, endpoint)) {
        error.reason = "expected tcp:HOST:PORT";
        return nullptr;
    }
    addrinfo* addresses = resolve(endpoint, false, error);
    if (addresses == nullptr) return nullptr;
    int fd = -1;
    int failure = ECONNREFUSED;
    // Addresses are tried in the resolver's order until one connects. Each failure overwrites the
    // last, so the message gives the reason of the final address.
    for (const addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
        fd = connect_with_timeout(a, failure);
    }
    freeaddrinfo(addresses);
    if (fd < 0) {
        error.reason = error_text(failure);
        return nullptr;
    }
    set_nodelay(fd);
    // The descriptor now belongs to the StreamLine, which closes it in line_stop.
    return std::make_unique<StreamLine>(fd, StreamKind::SOCKET, paced);
}

std::string endpoint_text(const sockaddr* address, socklen_t size)
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(address, size, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    // IPv6 hosts get their brackets back, so the printed text, such as "[::1]:5000", can be used
    // as it stands in a tcp: setting.
    const std::string hostText = address->sa_family == AF_INET6 ? "[" + std::string(host) + "]" : host;
    return hostText + ":" + port;
}

std::unique_ptr<Line> open_tcp_listen(const std::string& target, bool paced, OpenError& error)
{
    Endpoint endpoint;
    if (!split_endpoint(target, true, endpoint)) {
        error.reason = "expected tcp-listen:[HOST:]PORT";
        return nullptr;
    }
    // Without a named host only programs on this machine can connect.
    if (endpoint.host.empty()) endpoint.host = DEFAULT_LISTEN_HOST;
    addrinfo* addresses = resolve(endpoint, true, error);
    if (addresses == nullptr) return nullptr;
    int listener = -1;
    int failure = EADDRNOTAVAIL;
    for (const addrinfo* a = addresses; a != nullptr && listener < 0; a = a->ai_next) {
        listener = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (listener < 0) {
            failure = errno;
            continue;
        }
        const int on = 1;
        // Lets a restarted program bind the port again while connections of the previous run are
        // still in TIME_WAIT.
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener, a->ai_addr, a->ai_addrlen) != 0 || listen(listener, 1) != 0) {
            failure = errno;
            close(listener);
            // Back to -1 so that the loop goes on to the next address and the closed descriptor is
            // not used again.
            listener = -1;
        }
    }
    freeaddrinfo(addresses);
    if (listener < 0) {
        error.reason = error_text(failure);
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    // Asks for the address really bound: with port 0 the system has just chosen the port, and the
    // user needs that number to connect.
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
    const std::string waiting =
        "Waiting for a connection on " + endpoint_text(reinterpret_cast<sockaddr*>(&bound), size) + "...\n";
    system_print(waiting.c_str());

    int fd = -1;
    while (fd < 0) {
        pollfd incoming{listener, POLLIN, 0};
        // The short timeout lets the loop ask console_take_break about ten times a second. A poll
        // cut short by a signal (EINTR) also gets there instead of ending the wait.
        const int ready = poll(&incoming, 1, ACCEPT_POLL_MS);
        if (ready < 0 && errno != EINTR) {
            error.reason = error_text(errno);
            break;
        }
        if (ready > 0) {
            fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A client that went away before it was accepted gives ECONNABORTED; the wait then
            // simply goes on for the next one.
            if (fd < 0 && errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                error.reason = error_text(errno);
                break;
            }
        } else if (console_take_break()) {
            error.reason = "no connection (given up)";
            break;
        }
    }
    // One client is all this line serves, so the listener goes whether or not a connection came.
    close(listener);
    if (fd < 0) return nullptr;
    // accept4 was asked only for close-on-exec. StreamLine's thread needs a descriptor that never
    // blocks it, as it must also answer wakes.
    set_nonblocking(fd);
    set_nodelay(fd);
    return std::make_unique<StreamLine>(fd, StreamKind::SOCKET, paced);
}

std::unique_ptr<Line> open_sim(const std::string& stateDir, bool paced, OpenError& error)
{
    const InProcessSimStarter starter = line_in_process_sim();
    if (starter == nullptr) {
        error.reason = "this program has no simulated AMIGA built in";
        return nullptr;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error.reason = error_text(errno);
        return nullptr;
    }
    std::string reason;
    // ends[0] is the UART's side, ends[1] the simulation's. On failure both are closed here, so a
    // starter that returns false must leave its end open; after success this function leaves
    // ends[1] alone.
    if (!starter(ends[1], stateDir, reason)) {
        close(ends[0]);
        close(ends[1]);
        error.reason = reason.empty() ? "the simulated AMIGA did not start" : reason;
        return nullptr;
    }
    // Changes this end only; the simulation's end keeps its own blocking mode.
    set_nonblocking(ends[0]);
    return std::make_unique<StreamLine>(ends[0], StreamKind::SOCKET, paced);
}

std::unique_ptr<Line> open_device(const std::string& path, bool paced, OpenError& error)
{
    // O_NOCTTY keeps the device from becoming the program's controlling terminal, and O_NONBLOCK
    // keeps open from waiting for a carrier signal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error.reason = error_text(errno);
        return nullptr;
    }
    // Turns away ordinary files and the like before any terminal call is made on them.
    if (!isatty(fd)) {
        close(fd);
        error.reason = "not a serial device";
        return nullptr;
    }
    // Two programs on one line would each get half the bytes.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may change errno.
        const int failure = errno;
        close(fd);
        error.reason = failure == EWOULDBLOCK ? "in use by another program" : error_text(failure);
        return nullptr;
    }
    // flock only stops programs that also ask for the lock; this makes later opens by ordinary
    // users fail as well. StreamLine::line_stop lifts it again.
    ioctl(fd, TIOCEXCL);
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        const int failure = errno;
        close(fd);
        error.reason = error_text(failure);
        return nullptr;
    }
    // Raw and without flow control until the UART's programming arrives.
    cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    // CLOCAL ignores the carrier line, so a device without one still works; CREAD turns the
    // receiver on.
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &settings);
    // Discards bytes that came in or were queued under the former settings.
    tcflush(fd, TCIOFLUSH);
    return std::make_unique<StreamLine>(fd, StreamKind::TERMINAL, paced);
}

bool ends_with(const std::string& text, const std::string& suffix)
{
    // The size test must come first: for a text shorter than the suffix the subtraction would wrap
    // round.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    // compare stops at the end of a shorter text, which then just counts as unequal, so no size
    // test is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::unique_ptr<Line> line_open_port(int com)
{
    const std::string name = "TOVREL_COM" + std::to_string(com);
    const char* value = system_setting(name.c_str());
    // An empty setting counts as unset. `com` starts at 1 and the device names at 0, so COM2 falls
    // back to /dev/ttyS1.
    const bool unset = value == nullptr || value[0] == '\0';
    std::string setting = unset ? "/dev/ttyS" + std::to_string(com - 1) : value;
    // Built before the suffix is cut off, so that a failure shows the setting just as the user
    // wrote it.
    const std::string described =
        unset ? "COM" + std::to_string(com) + " (" + setting + ", " + name + " not set)"
              : "COM" + std::to_string(com) + " (" + name + "=" + setting + ")";

    const char* pace = system_setting("TOVREL_PACE");
    bool paced = pace != nullptr && std::strcmp(pace, "1") == 0;
    if (ends_with(setting, PACED_SUFFIX)) {
        paced = true;
        // Must happen before the choice below: "sim,paced" has to become "sim" to match SIM_NAME,
        // and a port still carrying the suffix would fail the digit test.
        setting.resize(setting.size() - std::strlen(PACED_SUFFIX));
    }

    OpenError error;
    std::unique_ptr<Line> line;
    if (starts_with(setting, TCP_PREFIX)) {
        line = open_tcp(setting.substr(TCP_PREFIX.size()), paced, error);
    } else if (starts_with(setting, TCP_LISTEN_PREFIX)) {
        line = open_tcp_listen(setting.substr(TCP_LISTEN_PREFIX.size()), paced, error);
    } else if (setting == SIM_NAME) {
        // Only the exact name or the "sim:" prefix counts; "simulator" would be taken as a device
        // path.
        line = open_sim("", paced, error);
    } else if (starts_with(setting, SIM_PREFIX)) {
        line = open_sim(setting.substr(SIM_PREFIX.size()), paced, error);
    } else if (setting == LOOPBACK_NAME) {
        line = std::make_unique<LoopbackLine>();
    } else {
        line = open_device(setting, paced, error);
    }
    // Each opener sets error.reason before it returns null, so the message is complete, for
    // example "COM1 (TOVREL_COM1=tcp:box): expected tcp:HOST:PORT".
    if (line == nullptr) {
        const std::string message = described + ": " + error.reason + "\n";
        system_print(message.c_str());
        system_exit(EXIT_FAILED);
    }
    return line;
}
