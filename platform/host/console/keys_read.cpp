// keys_read: one read of keys from a POSIX descriptor (keys.h).
#include "platform/host/console/keys.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {
constexpr size_t READ_CHUNK = 256;
}

KeysRead keys_read(int fd, std::string& chunk, int waitMillis, int wakeFd)
{
    chunk.clear();
    pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Without a wake descriptor only the first entry is polled.
    nfds_t count = wakeFd >= 0 ? 2 : 1;
    int ready = poll(watched, count, waitMillis);
    if (ready < 0) {
        // A signal ends the wait early as NONE; the time left is not waited out.
        return errno == EINTR || errno == EAGAIN ? KeysRead::NONE : KeysRead::ENDED;
    }
    if ((watched[0].revents & POLLNVAL) != 0) {
        return KeysRead::ENDED;
    }
    // When only wakeFd woke the poll, read is skipped because it could block. A hang-up still goes
    // on to read, so bytes left in a pipe come before ENDED.
    if (ready == 0 || (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return KeysRead::NONE;
    }
    char bytes[READ_CHUNK];
    ssize_t got;
    do {
        got = read(fd, bytes, sizeof bytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return KeysRead::NONE;
    }
    if (got <= 0) {
        return KeysRead::ENDED;
    }
    chunk.assign(bytes, static_cast<size_t>(got));
    return KeysRead::SOME;
}
