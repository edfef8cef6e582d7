/*
 * Turns an address, a device path or a request for a new pseudo-terminal into an open file
 * descriptor, or returns -1 with a message in error. The TCP calls resolve the address first and
 * then try the results in order until one works, while the device and the pseudo-terminal are both
 * put into raw mode before they are handed over. A device is also locked before it is opened, and
 * the failure paths after that undo the lock. The pseudo-terminal's link path is kept in a static
 * buffer, so opening stores it and closing, or a signal handler, can remove it later.
 */
#include "sim/transport.h"

#include "sim/device_lock.h"
#include "sim/host_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr int LISTEN_BACKLOG = 4;
constexpr std::size_t LINK_PATH_MAX = 4096;
constexpr auto PTY_DRAIN_LIMIT = std::chrono::seconds(2);   // time a pty client has to take the last bytes and close
constexpr auto PTY_DRAIN_POLL = std::chrono::milliseconds(2);
constexpr auto PTY_SETTLE = std::chrono::milliseconds(50);   // bytes written reach the slave a little later

// An empty string means that no link was made. A plain array can be read in a signal handler
// without allocating.
char linkToRemove[LINK_PATH_MAX] = "";

struct BaudRate {
    long rate;
    speed_t speed;
};

// termios takes B constants rather than numbers, so a rate has to be looked up. B0 must stay out
// of the table: sim_open_device uses it to mean "not found".
constexpr BaudRate BAUD_RATES[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

std::string errno_text()
{
    // Call this before close() or anything else that may overwrite errno; the callers here build
    // their message first and clean up after.
    return std::strerror(errno);
}

std::string address_text(const sockaddr* address)
{
    char host[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    socklen_t size = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::getnameinfo(address, size, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    // The brackets keep the colons of an IPv6 address apart from the one before the port: ::1 with
    // port 5000 gives [::1]:5000.
    return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// The caller owns the returned list and must release it with freeaddrinfo.
addrinfo* resolve(const std::string& hostPort, bool passive, std::string& error)
{
    std::string host;
    std::string port;
    if (!sim_split_host_port(hostPort, host, port, error)) {
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address several times, once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) {
        error = "cannot resolve '" + hostPort + "': " + ::gai_strerror(status);
        return nullptr;
    }
    return found;
}

void set_no_delay(int fd)
{
    // With Nagle's algorithm off, a small write goes out at once instead of waiting for the ACK of
    // an earlier one. A failure here is ignored, since the connection still works, just with more
    // delay.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Starts from the line's present settings, so whatever is not changed below stays as it was. speed
// is ignored unless setSpeed is true. error is written only on failure, which sim_open_pty relies
// on.
bool make_raw(int fd, speed_t speed, bool setSpeed, std::string& error)
{
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        error = "cannot read the line settings: " + errno_text();
        return false;
    }
    ::cfmakeraw(&settings);
    // cfmakeraw leaves the stop bits and hardware flow control alone, so they are cleared here to
    // get one stop bit and no RTS/CTS.
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CREAD turns the receiver on. CLOCAL ignores the modem control lines, so a cable without
    // carrier detect does not hang the line up.
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    // The bytes 0x11 and 0x13 must pass as data instead of stopping and starting the flow.
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    // A read blocks until at least one byte is there, then returns what has come, with no timer.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (setSpeed && (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0)) {
        error = "cannot set the rate: " + errno_text();
        return false;
    }
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        error = "cannot set the line raw: " + errno_text();
        return false;
    }
    return true;
}

}  // namespace

int sim_listen(const std::string& hostPort, std::string& bound, std::string& error)
{
    addrinfo* found = resolve(hostPort, true, error);
    if (found == nullptr) {
        return -1;
    }
    int listener = -1;
    // The first address that can be bound wins, so a name with both an IPv6 and an IPv4 address is
    // served on one of them. error may still hold the message of an earlier attempt after a
    // success; go by the return value.
    for (addrinfo* at = found; at != nullptr && listener < 0; at = at->ai_next) {
        int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            error = "cannot make a socket: " + errno_text();
            continue;
        }
        // Lets a restarted program bind its port again while old connections linger in TIME_WAIT.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
            error = "cannot listen on " + hostPort + ": " + errno_text();
            ::close(fd);
            continue;
        }
        listener = fd;
    }
    ::freeaddrinfo(found);
    if (listener >= 0) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        bound = address_text(reinterpret_cast<sockaddr*>(&address));
    }
    return listener;
}

int sim_accept(int listener, std::string& peer, std::string& error)
{
    while (true) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
        if (fd >= 0) {
            set_no_delay(fd);
            peer = address_text(reinterpret_cast<sockaddr*>(&address));
            return fd;
        }
        // A signal, or a client that gave up while still queued, says nothing about the listener,
        // so the wait starts again.
        if (errno != EINTR && errno != ECONNABORTED) {
            error = "cannot accept a client: " + errno_text();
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
    int connected = -1;
    // A new socket is made for each address tried, as the family can differ from one to the next.
    for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
        int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            error = "cannot make a socket: " + errno_text();
            continue;
        }
        if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            error = "cannot connect to " + hostPort + ": " + errno_text();
            ::close(fd);
            continue;
        }
        set_no_delay(fd);
        connected = fd;
    }
    ::freeaddrinfo(found);
    return connected;
}

bool sim_baud_supported(long baud)
{
    for (const BaudRate& entry : BAUD_RATES) {
        if (entry.rate == baud) {
            return true;
        }
    }
    return false;
}

int sim_open_device(const std::string& path, long baud, std::string& error)
{
    // B0 survives the loop when no entry matches: 9600 gives B9600, while 12345 leaves B0 and is
    // refused before anything is locked or opened.
    speed_t speed = B0;
    for (const BaudRate& entry : BAUD_RATES) {
        if (entry.rate == baud) {
            speed = entry.speed;
        }
    }
    if (speed == B0) {
        error = std::to_string(baud) + " is not a rate a serial device can be set to";
        return -1;
    }
    // Locked first, as other serial programs lock it: a holder's pid makes
    // the clearer refusal.
    struct stat info {};
    // Anything but an existing character device skips the lock and is left to open and isatty
    // below, which give the fitting message. The failure paths call sim_device_unlock in that case
    // too.
    if (::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && !sim_device_lock(path, error)) {
        return -1;
    }
    // O_NOCTTY keeps the line from becoming this process's controlling terminal, where a hangup on
    // it would send us signals.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open '" + path + "': " + errno_text();
        sim_device_unlock();
        return -1;
    }
    if (!::isatty(fd)) {
        error = "'" + path + "' is not a serial device";
        ::close(fd);
        sim_device_unlock();
        return -1;
    }
    // Two programs on one line would each get half the bytes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = "'" + path + "' is in use by another program";
        ::close(fd);
        sim_device_unlock();
        return -1;
    }
    if (!make_raw(fd, speed, true, error)) {
        error = "'" + path + "': " + error;
        ::close(fd);
        sim_device_unlock();
        return -1;
    }
    ::tcflush(fd, TCIOFLUSH);
    // The flock lasts as long as this open descriptor; the device lock is still held too and is
    // released separately, through sim_device_unlock.
    return fd;
}

int sim_open_pty(const std::string& link, int& slave, std::string& slaveName, std::string& error)
{
    // The longest path that fits is 4095 characters plus the closing zero. Checked before anything
    // is opened, so there is nothing to undo.
    if (link.size() >= LINK_PATH_MAX) {
        error = "--pty-link path is too long";
        return -1;
    }
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = "cannot make a pseudo-terminal: " + errno_text();
        if (master >= 0) {
            ::close(master);
        }
        return -1;
    }
    char name[256] = "";
    if (::ptsname_r(master, name, sizeof name) != 0) {
        error = "cannot name the pseudo-terminal: " + errno_text();
        ::close(master);
        return -1;
    }
    // While this descriptor is open, a client closing its end does not hang up the master. After a
    // return of -1, the value left in slave must not be used.
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || !make_raw(slave, B0, false, error) || !make_raw(master, B0, false, error)) {
        // make_raw has filled error if it was the step that failed; an empty error therefore means
        // the open failed. This needs error to be empty when the caller passes it in.
        if (error.empty()) {
            error = std::string("cannot open '") + name + "': " + errno_text();
        }
        if (slave >= 0) {
            ::close(slave);
        }
        ::close(master);
        return -1;
    }
    if (!link.empty()) {
        struct stat info {};
        // lstat looks at the link itself, so a link left behind whose target is gone is still
        // found and replaced.
        if (::lstat(link.c_str(), &info) == 0) {
            if (!S_ISLNK(info.st_mode)) {
                error = "'" + link + "' exists and is no symbolic link; not replacing it";
                ::close(slave);
                ::close(master);
                return -1;
            }
            ::unlink(link.c_str());
        }
        if (::symlink(name, link.c_str()) != 0) {
            error = "cannot make link '" + link + "': " + errno_text();
            ::close(slave);
            ::close(master);
            return -1;
        }
        // Recorded only once the link exists, so a path we did not link is not removed later. The
        // size check above rules out truncation, and the array's last byte stays zero.
        std::strncpy(linkToRemove, link.c_str(), LINK_PATH_MAX - 1);
    }
    slaveName = name;
    return master;
}

// Does no more than read the array and call unlink, which POSIX allows in a signal handler.
void sim_remove_pty_link()
{
    if (linkToRemove[0] != '\0') {
        ::unlink(linkToRemove);
    }
}

void sim_close_pty(int master, int slave, bool dropped)
{
    // Closing the master hangs the line up and discards what the client has
    // not read yet (the last ACK): let go of our end of the slave and wait
    // for the client to close its own. A drop hangs up as soon as the client
    // has taken what was sent before it, as a cable that dies still delivers
    // the bytes already on it.
    if (dropped) {
        auto now = std::chrono::steady_clock::now();
        auto limit = now + PTY_DRAIN_LIMIT;
        // Starting at now makes even an empty queue wait the full 50 ms, enough for bytes just
        // written to the master to show up on the slave.
        auto lastUnread = now;
        int unread = 0;
        // FIONREAD on our slave counts what the client has not read, as both share one input
        // queue. If bytes were last seen at 120 ms, the loop ends at about 170 ms; a client that
        // never reads ends it at 2 s.
        while (now < limit && now - lastUnread < PTY_SETTLE && ::ioctl(slave, FIONREAD, &unread) == 0) {
            if (unread > 0) {
                lastUnread = now;
            }
            std::this_thread::sleep_for(PTY_DRAIN_POLL);
            now = std::chrono::steady_clock::now();
        }
    }
    ::close(slave);
    // After a drop the time is already up, so the loop below ends on its first pass and the master
    // closes at once.
    auto deadline = std::chrono::steady_clock::now() + (dropped ? std::chrono::seconds(0) : PTY_DRAIN_LIMIT);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch{master, POLLIN, 0};
        // With our slave closed, POLLHUP means that no client has the line open. The test for time
        // left comes first because poll takes a negative timeout as "wait for ever".
        if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0 ||
            (watch.revents & POLLHUP) != 0) {
            break;
        }
        // What the client still sends is thrown away; left unread, it would make poll return at
        // once on each pass and the loop would spin.
        char scratch[256];
        if (::read(master, scratch, sizeof scratch) <= 0) {
            break;
        }
    }
    ::close(master);
    sim_remove_pty_link();
}
