// Opening the line backend a TOVREL_COMn setting names.
#include "platform/host/lines/line_open.h"
#include "platform/host/lines/line_setting.h"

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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/host/lines/endpoint.h"
#include "platform/host/lines/line_lock.h"
#include "platform/host/lines/line_loopback.h"
#include "platform/host/lines/setting_shown.h"
#include "platform/host/lines/line_sim.h"
#include "platform/host/lines/line_stream.h"
#include "platform/system.h"

namespace {

// The whole time one connect may take; on a reopen it is shared between the wait in place and the
// line's own thread.
constexpr int CONNECT_TIMEOUT_MS = 10000;
// Reopening waits no longer than this in place; a connect still in
// progress then goes on in the line's own thread.
constexpr int REOPEN_CONNECT_WAIT_MS = 250;
// The longest a break at the console goes unnoticed while the start-up waits for a client.
constexpr int ACCEPT_POLL_MS = 100;
constexpr int COM_COUNT = 4;
const char PACE_SETTING[] = "TOVREL_PACE";
// Linux's device numbers of Unix 98 pseudo-terminal slaves.
constexpr unsigned int PTY_SLAVE_MAJOR_FIRST = 136;
// Eight majors from 136, so 136 to 143 count as slaves.
constexpr unsigned int PTY_SLAVE_MAJOR_COUNT = 8;
const char PACED_SUFFIX[] = ",paced";
const std::string TCP_PREFIX = "tcp:";
const std::string TCP_LISTEN_PREFIX = "tcp-listen:";
const std::string SIM_NAME = "sim";
const std::string SIM_PREFIX = "sim:";
const std::string LOOPBACK_NAME = "loopback";
const char DEFAULT_LISTEN_HOST[] = "127.0.0.1";

// Changes an ASCII capital only, so that a library's message can follow a colon within a sentence.
std::string lowercase_first(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string error_text(int error)
{
    return line_error_text(error);
}

// Where tcp-listen listened for each COM port, so that a reopen waits on
// the very same address (port 0 at start-up picked one).
struct ListenPlace {
    sockaddr_storage address;
    socklen_t size;
    bool known;
};
// Indexed by the COM number itself, hence the extra element; callers must keep the number within 0
// to COM_COUNT.
ListenPlace listenPlaces[COM_COUNT + 1] = {};

// The caller owns the list returned and must pass it to freeaddrinfo. On null, error.reason is
// already set. AF_UNSPEC lets one name yield both IPv4 and IPv6 addresses, which the callers try
// in turn.
addrinfo* resolve(const Endpoint& endpoint, bool passive, OpenError& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* result = nullptr;
    const int status = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &result);
    if (status != 0) {
        error.reason = "cannot find host " + endpoint.host + ": " + lowercase_first(gai_strerror(status));
        return nullptr;
    }
    return result;
}

// Reads the flags first, since F_SETFL replaces them all.
void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Without this the kernel may hold a small write back until earlier data is acknowledged, which
// would delay single characters. The result is ignored because the connection works either way.
void set_nodelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connected socket, or -1 with `error`; with `inProgress` set, a socket
// whose connect was still going on after `waitMs`.
int connect_with_timeout(const addrinfo* address, int waitMs, int& error, bool& inProgress)
{
    inProgress = false;
    const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final for
        // this address.
        if (errno != EINPROGRESS) {
            error = errno;
            close(fd);
            return -1;
        }
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = poll(&waiting, 1, waitMs);
        int status = 0;
        socklen_t size = sizeof status;
        // Time ran out with no verdict. The socket stays open and becomes the caller's, to close
        // or to go on waiting with.
        if (ready == 0) {
            inProgress = true;
            return fd;
        }
        // A socket also turns writable when its connect has failed, so SO_ERROR has to tell
        // success (0) from failure.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) != 0) {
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

// At start-up the connect must finish here or the open fails. On a reopen, a connect that is still
// going on is handed to a line that completes it, so the program is not held up.
std::unique_ptr<Line> open_tcp(const std::string& target, bool paced, OpenMode mode, OpenError& error)
{
    Endpoint endpoint;
    if (!split_endpoint(target, false, endpoint)) {
        error.reason = "expected tcp:HOST:PORT";
        return nullptr;
    }
    // Port 0 cannot be connected to, so the lowest is 1 here; the listening side allows 0.
    error.reason = port_range_error(endpoint, 1);
    if (!error.reason.empty()) return nullptr;
    addrinfo* addresses = resolve(endpoint, false, error);
    if (addresses == nullptr) return nullptr;
    const int waitMs = mode == OpenMode::START ? CONNECT_TIMEOUT_MS : REOPEN_CONNECT_WAIT_MS;
    int fd = -1;
    bool inProgress = false;
    int failure = ECONNREFUSED;
    // Stops at the first address that gives a descriptor, connected or still in progress. When all
    // of them fail, `failure` holds the error of the last one tried.
    for (const addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
        fd = connect_with_timeout(a, waitMs, failure, inProgress);
    }
    freeaddrinfo(addresses);
    if (fd >= 0 && inProgress && mode == OpenMode::START) {
        close(fd);
        fd = -1;
        failure = ETIMEDOUT;
    }
    if (fd < 0) {
        error.reason = error_text(failure);
        return nullptr;
    }
    set_nodelay(fd);
    if (inProgress) {
        // Here the reason accompanies a valid line and tells what it is waiting for, so callers
        // must judge failure by the null pointer and not by the text. The line gets what is left
        // of the limit: 10000 - 250 = 9750 ms.
        error.reason = "connecting to " + target;
        return StreamLine::connecting(fd, std::chrono::milliseconds(CONNECT_TIMEOUT_MS - waitMs), paced);
    }
    return std::make_unique<StreamLine>(fd, StreamKind::SOCKET, paced);
}

// Numeric only, so no name lookup can delay it. IPv6 hosts get brackets, which keep their colons
// apart from the port's, as split_endpoint expects them.
std::string endpoint_text(const sockaddr* address, socklen_t size)
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(address, size, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    const std::string hostText = address->sa_family == AF_INET6 ? "[" + std::string(host) + "]" : host;
    return hostText + ":" + port;
}

// A listening socket on `address`, or -1 with `failure`.
int listen_on(const sockaddr* address, socklen_t size, int family, int type, int protocol, int& failure)
{
    const int listener = socket(family, type | SOCK_CLOEXEC, protocol);
    if (listener < 0) {
        failure = errno;
        return -1;
    }
    // Lets a reopen bind its old address again while connections from the earlier session still
    // linger in TIME_WAIT.
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, address, size) != 0 || listen(listener, 1) != 0) {
        failure = errno;
        close(listener);
        return -1;
    }
    return listener;
}

// At start-up this blocks until a client arrives or the user breaks off. On a reopen it returns at
// once with a line that accepts its client later.
std::unique_ptr<Line> open_tcp_listen(int com, const std::string& target, bool paced, OpenMode mode, OpenError& error)
{
    Endpoint endpoint;
    if (!split_endpoint(target, true, endpoint)) {
        error.reason = "expected tcp-listen:[HOST:]PORT";
        return nullptr;
    }
    error.reason = port_range_error(endpoint, 0);
    if (!error.reason.empty()) return nullptr;
    if (endpoint.host.empty()) endpoint.host = DEFAULT_LISTEN_HOST;
    ListenPlace& place = listenPlaces[com];
    int listener = -1;
    int failure = EADDRNOTAVAIL;
    // With "tcp-listen:0" the kernel picks a port, say 40001, at start-up. Resolving the setting
    // again could pick another one and strand a client that knows 40001, so the remembered address
    // is used instead.
    if (mode == OpenMode::REOPEN && place.known) {
        const sockaddr* address = reinterpret_cast<const sockaddr*>(&place.address);
        listener = listen_on(address, place.size, address->sa_family, SOCK_STREAM, 0, failure);
    } else {
        addrinfo* addresses = resolve(endpoint, true, error);
        if (addresses == nullptr) return nullptr;
        for (const addrinfo* a = addresses; a != nullptr && listener < 0; a = a->ai_next) {
            listener = listen_on(a->ai_addr, a->ai_addrlen, a->ai_family, a->ai_socktype, a->ai_protocol, failure);
        }
        freeaddrinfo(addresses);
    }
    if (listener < 0) {
        error.reason = error_text(failure);
        return nullptr;
    }
    // getsockname reads the size as the room available and overwrites it with the length used, so
    // it must be set to the full buffer each time. The address it stores carries the real port,
    // even where 0 was asked for.
    place.size = sizeof place.address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&place.address), &place.size);
    place.known = true;
    const std::string where = endpoint_text(reinterpret_cast<sockaddr*>(&place.address), place.size);
    if (mode == OpenMode::REOPEN) {
        error.reason = "waiting for a connection on " + where;
        set_nonblocking(listener);
        return StreamLine::accepting(listener, paced);
    }
    const std::string waiting = "Waiting for a connection on " + where + "...\n";
    system_print(waiting.c_str());

    int fd = -1;
    // Ends with a client in fd, or with fd still -1 and error.reason set. An interrupted poll is
    // no error: it goes on to the break check, just as a timeout does.
    while (fd < 0) {
        pollfd incoming{listener, POLLIN, 0};
        const int ready = poll(&incoming, 1, ACCEPT_POLL_MS);
        if (ready < 0 && errno != EINTR) {
            error.reason = error_text(errno);
            break;
        }
        if (ready > 0) {
            fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A client may vanish between poll and accept (ECONNABORTED, EAGAIN); the wait then
            // simply goes on.
            if (fd < 0 && errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                error.reason = error_text(errno);
                break;
            }
        } else if (console_take_break()) {
            error.reason = "no connection (given up)";
            break;
        }
    }
    // A line serves one client, so the listener goes whether or not one came.
    close(listener);
    if (fd < 0) return nullptr;
    // accept4 was not asked for a non-blocking socket, and on Linux the listener's flags are not
    // inherited.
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
    // On success ends[1] belongs to the starter and is not closed here. On failure both ends are
    // closed here, so a starter that returns false must leave its end open.
    if (!starter(ends[1], stateDir, reason)) {
        close(ends[0]);
        close(ends[1]);
        error.reason = reason.empty() ? "the simulated AMIGA did not start" : reason;
        return nullptr;
    }
    // Affects this end only: each end of a socket pair has its own file status flags, so the
    // simulator's stays blocking.
    set_nonblocking(ends[0]);
    return std::make_unique<StreamLine>(ends[0], StreamKind::SOCKET, paced);
}

// The slave side of a Unix 98 pseudo-terminal (/dev/pts/N).
bool is_pseudo_terminal(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    const unsigned int deviceMajor = major(status.st_rdev);
    return deviceMajor >= PTY_SLAVE_MAJOR_FIRST && deviceMajor < PTY_SLAVE_MAJOR_FIRST + PTY_SLAVE_MAJOR_COUNT;
}

std::unique_ptr<Line> open_device(const std::string& path, bool paced, OpenError& error)
{
    // O_NOCTTY keeps the device from becoming the program's controlling terminal, and O_NONBLOCK
    // keeps open from waiting for a carrier on a serial port.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error.deviceError = errno;
        error.reason = error_text(error.deviceError);
        return nullptr;
    }
    if (!isatty(fd)) {
        close(fd);
        error.deviceError = ENOTTY;
        error.reason = "not a serial device";
        return nullptr;
    }
    // Two programs on one line would each get half the bytes.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        const int failure = errno;
        close(fd);
        error.deviceError = failure;
        error.reason = failure == EWOULDBLOCK ? "in use by another program" : error_text(failure);
        return nullptr;
    }
    // Kept from other programs' opens, but not on a pseudo-terminal: there
    // the flag outlives this program for as long as the other side holds
    // the master, and would shut out the next non-root run. The line clears
    // it when it closes.
    if (!is_pseudo_terminal(fd)) ioctl(fd, TIOCEXCL);
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        const int failure = errno;
        // The exclusive flag belongs to the terminal and could outlast this descriptor if another
        // program has the device open, so it is undone first.
        ioctl(fd, TIOCNXCL);
        close(fd);
        error.deviceError = failure;
        error.reason = error_text(failure);
        return nullptr;
    }
    // Raw and without flow control until the UART's programming arrives.
    cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // CLOCAL makes the driver ignore the carrier signal, so a missing DCD neither blocks nor hangs
    // up the line; CREAD turns the receiver on.
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &settings);
    // Drops what was queued under the previous settings, so the UART does not begin with stale
    // bytes.
    tcflush(fd, TCIOFLUSH);
    return std::make_unique<StreamLine>(fd, StreamKind::TERMINAL, paced);
}

// open_device behind the device's UUCP lock, taken first as other serial
// programs take it: its holder's pid makes the clearer refusal, even where
// that holder also keeps the device exclusive.
std::unique_ptr<Line> open_locked_device(const std::string& path, bool paced, OpenError& error)
{
    struct stat status {};
    LineLocks locks;
    pid_t holder = 0;
    std::string heldLock;
    // The order matters, as line_lock_take creates files: it runs only for an existing character
    // device. A missing path or a plain file goes on to open_device, which words the error.
    if (stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode) && !line_lock_take(path, locks, holder, heldLock)) {
        error.reason = "in use by process " + std::to_string(holder) + " (lock " + heldLock + ")";
        return nullptr;
    }
    std::unique_ptr<Line> line = open_device(path, paced, error);
    // The locks were taken before the open, so a failed open has to give them back. deviceRefused
    // sets this case apart from a refusal by the lock, which leaves it untouched.
    if (line == nullptr) {
        line_lock_give(locks);
        error.deviceRefused = true;
        return nullptr;
    }
    return line_lock_keep(std::move(line), std::move(locks));
}

bool ends_with(const std::string& text, const std::string& suffix)
{
    // The length test comes first because the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// False with `refusal` when TOVREL_PACE is neither unset, 0 nor 1.
bool read_port_setting(int com, PortSetting& port, std::string& refusal)
{
    const std::string name = "TOVREL_COM" + std::to_string(com);
    const char* value = system_setting(name.c_str());
    // An empty variable counts as unset. The default is numbered one lower than the port: COM1
    // gives /dev/ttyS0.
    const bool unset = value == nullptr || value[0] == '\0';
    port.given = unset ? "/dev/ttyS" + std::to_string(com - 1) : value;
    port.setting = port.given;
    // Built before the suffix is cut off below, so messages show the setting as the user wrote it;
    // `given` keeps the suffix too.
    port.described = unset ? "COM" + std::to_string(com) + " (" + port.given + ", " + name + " not set)"
                           : "COM" + std::to_string(com) + " (" + name + "=" + setting_shown(value) + ")";

    const char* pace = system_setting(PACE_SETTING);
    if (pace != nullptr && pace[0] != '\0' && std::strcmp(pace, "0") != 0 && std::strcmp(pace, "1") != 0) {
        refusal = std::string(PACE_SETTING) + "=" + setting_shown(pace) + ": expected 0 or 1";
        return false;
    }
    port.paced = pace != nullptr && std::strcmp(pace, "1") == 0;
    // "tcp:box:23,paced" becomes "tcp:box:23" with pacing on, even when TOVREL_PACE is 0: the
    // suffix can turn pacing on for one port, never off.
    if (ends_with(port.setting, PACED_SUFFIX)) {
        port.paced = true;
        port.setting.resize(port.setting.size() - std::strlen(PACED_SUFFIX));
    }
    return true;
}

// Whatever matches no known form is taken as a device path, so a misspelt kind is reported as a
// device that cannot be opened. "tcp:" and "tcp-listen:" differ at the fourth character, so
// neither test can catch the other's settings. Only the TCP kinds tell a start from a reopen.
std::unique_ptr<Line> open_setting(int com, const PortSetting& port, OpenMode mode, OpenError& error)
{
    const std::string& setting = port.setting;
    if (starts_with(setting, TCP_PREFIX)) {
        return open_tcp(setting.substr(TCP_PREFIX.size()), port.paced, mode, error);
    }
    if (starts_with(setting, TCP_LISTEN_PREFIX)) {
        return open_tcp_listen(com, setting.substr(TCP_LISTEN_PREFIX.size()), port.paced, mode, error);
    }
    if (setting == SIM_NAME) return open_sim("", port.paced, error);
    if (starts_with(setting, SIM_PREFIX)) return open_sim(setting.substr(SIM_PREFIX.size()), port.paced, error);
    if (setting == LOOPBACK_NAME) return std::make_unique<LoopbackLine>();
    return open_locked_device(setting, port.paced, error);
}
