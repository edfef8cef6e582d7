#include "sim/link_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

int LinkStream::read_byte()
{
    if (next_ < have_) {
        return buffer_[next_++];
    }
    using Clock = std::chrono::steady_clock;
    const bool limited = options_.idleLimitSeconds > 0;
    const Clock::time_point deadline = limited ? Clock::now() + std::chrono::seconds(options_.idleLimitSeconds)
                                               : Clock::time_point();
    if (limited && !timeoutSet_) {
        // On a socket the idle limit is the read's own time-out: one call
        // a read. Anything else waits in poll first.
        const timeval limit{static_cast<time_t>(options_.idleLimitSeconds), 0};
        readTimesOut_ = ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
        timeoutSet_ = true;
    }
    while (next_ == have_) {
        if (idle_) {
            return -1;
        }
        if (limited && !readTimesOut_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd watch{fd_, POLLIN, 0};
            int ready = left > 0 ? ::poll(&watch, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                idle_ = true;
                return -1;
            }
        }
        ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && readTimesOut_ && Clock::now() >= deadline) {
            idle_ = true;
            return -1;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (got <= 0) {
            return -1;
        }
        have_ = static_cast<std::size_t>(got);
        next_ = 0;
    }
    return buffer_[next_++];
}

bool LinkStream::write_raw(const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        // send() keeps a closed socket from raising SIGPIPE; other streams use write().
        ssize_t written = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK) {
            written = ::write(fd_, data, size);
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

bool LinkStream::send(const std::uint8_t* data, std::size_t size)
{
    if (options_.trickleUs <= 0) {
        return write_raw(data, size);
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(options_.trickleUs));
        }
        if (!write_raw(data + i, 1)) {
            return false;
        }
    }
    return true;
}

void LinkStream::delay() const
{
    if (options_.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    }
}

void LinkStream::drain()
{
    while (read_byte() >= 0) {
        next_ = have_;
    }
}
