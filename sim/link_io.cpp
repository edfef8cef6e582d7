/*
 * Moves the client's bytes over a POSIX descriptor. Reading has two ways to keep the idle limit:
 * the socket's own receive time-out, or poll() for a descriptor that refuses that option. The
 * first limited read finds out which one applies and notes it in LinkWait, so the same LinkWait
 * has to come back with each later read of that line. Writing loops until everything is out, and
 * the close after a quit sends end of file first and then waits for the client.
 */
#include "sim/link_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

constexpr int QUIT_LINGER_MS = 1000;   // time a client has to close after its quit

}  // namespace

long sim_link_read(int link, std::uint8_t* buffer, std::size_t size, LinkWait& wait)
{
    using Clock = std::chrono::steady_clock;
    const bool limited = wait.idleLimitSeconds > 0;
    const Clock::time_point deadline = limited ? Clock::now() + std::chrono::seconds(wait.idleLimitSeconds)
                                               : Clock::time_point();
    if (limited && !wait.checked) {
        // On a socket the idle limit is the read's own time-out: one call
        // a read. Anything else waits in poll first.
        const timeval limit{static_cast<time_t>(wait.idleLimitSeconds), 0};
        // A pty or serial device fails here with ENOTSOCK, which leaves limitOnLine false and
        // sends each limited read through poll().
        wait.limitOnLine = ::setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
        wait.checked = true;
    }
    while (true) {
        if (limited && !wait.limitOnLine) {
            // The deadline is fixed once per call, so a signal does not restart the wait:
            // interrupted after 20 of 60 seconds, poll() gets the remaining 40000 ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd watch{link, POLLIN, 0};
            int ready = left > 0 ? ::poll(&watch, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return 0;
            }
        }
        ssize_t got = ::read(link, buffer, size);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait.limitOnLine && Clock::now() >= deadline) {
            return 0;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // End of file (0) becomes -1 here, because 0 already means an idle line to the caller.
        return got <= 0 ? -1 : static_cast<long>(got);
    }
}

bool sim_link_write(int link, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        // send() keeps a closed socket from raising SIGPIPE; other lines use write().
        ssize_t written = ::send(link, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK) {
            written = ::write(link, data, size);
        }
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void sim_link_drain(int link)
{
    ::tcdrain(link);
}

void sim_link_close(int link)
{
    ::close(link);
}

void sim_link_close_after_quit(int link)
{
    ::shutdown(link, SHUT_WR);
    pollfd watch{link, POLLIN, 0};
    char scratch[256];
    // Each piece that arrives starts the linger anew; end of file, an error or a full second of
    // silence ends it.
    while (::poll(&watch, 1, QUIT_LINGER_MS) > 0 && ::read(link, scratch, sizeof scratch) > 0) {
    }
    ::close(link);
}
