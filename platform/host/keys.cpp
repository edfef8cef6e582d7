/*
 * Turns raw input bytes into queued key codes. keys_read fetches one chunk, KeyQueue::add
 * translates and queues it, and take or take_break removes keys from that one queue.
 * keys_cut_position_reply works on raw bytes, so it has to run before add, or the reply would be
 * queued as keystrokes.
 */
#include "platform/host/keys.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr uint8_t ESCAPE = 27;
constexpr uint8_t CTRL_C = 3;
constexpr uint8_t LINE_FEED = 10;
constexpr uint8_t RETURN = 13;
constexpr uint8_t BACKSPACE = 8;
constexpr size_t READ_CHUNK = 256;

bool starts_sequence(char c)
{
    return c == '[' || c == 'O';
}

} // namespace

void KeyQueue::add(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        auto code = static_cast<uint8_t>(bytes[i]);
        if (lineEnds) {
            // afterReturn outlasts the call, so a CR ending one chunk and an LF starting the next
            // still make one Enter: 13 10 gives 13, while 10 10 gives 13 13.
            if (code == LINE_FEED && afterReturn) {
                afterReturn = false;
                continue;
            }
            afterReturn = code == RETURN;
            if (code == LINE_FEED) {
                code = RETURN;
            }
        }
        if (eraseKey != NO_ERASE_KEY && code == eraseKey) {
            code = BACKSPACE;
        }
        // Tested on the translated code, so an erase key of 27 is queued as 8 and is no break.
        bool isBreak = code == CTRL_C || (code == ESCAPE && !(i + 1 < count && starts_sequence(bytes[i + 1])));
        keys.push_back({code, isBreak});
    }
}

int16_t KeyQueue::take()
{
    Key key = keys.front();
    keys.pop_front();
    return key.code;
}

bool KeyQueue::take_break()
{
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->isBreak) {
            // Older keys stay queued; erase invalidates the iterator, hence the immediate return.
            keys.erase(it);
            return true;
        }
    }
    return false;
}

KeysRead keys_read(int fd, std::string& chunk, bool wait, int wakeFd)
{
    chunk.clear();
    pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    nfds_t count = wakeFd >= 0 ? 2 : 1;
    int ready = poll(watched, count, wait ? -1 : 0);
    if (ready < 0) {
        return errno == EINTR || errno == EAGAIN ? KeysRead::KEYS_NONE : KeysRead::KEYS_ENDED;
    }
    // The mask below lacks POLLNVAL, so a closed descriptor would otherwise pass for one with no
    // keys.
    if ((watched[0].revents & POLLNVAL) != 0) {
        return KeysRead::KEYS_ENDED;
    }
    // A wake-up alone ends here, with wakeFd left unread. A hang-up goes on to read, which
    // delivers remaining bytes before reporting the end.
    if (ready == 0 || (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return KeysRead::KEYS_NONE;
    }
    char bytes[READ_CHUNK];
    ssize_t got;
    do {
        got = read(fd, bytes, sizeof bytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return KeysRead::KEYS_NONE;
    }
    if (got <= 0) {
        return KeysRead::KEYS_ENDED;
    }
    chunk.assign(bytes, static_cast<size_t>(got));
    return KeysRead::KEYS_SOME;
}

bool keys_cut_position_reply(std::string& bytes, int16_t& column, int16_t& row)
{
    for (size_t start = bytes.find('\x1b'); start != std::string::npos; start = bytes.find('\x1b', start + 1)) {
        size_t i = start + 1;
        if (i >= bytes.size() || bytes[i] != '[') {
            continue;
        }
        ++i;
        long numbers[2] = {0, 0};
        int which = 0;
        bool digits = false;
        bool ok = false;
        for (; i < bytes.size(); ++i) {
            char c = bytes[i];
            if (c >= '0' && c <= '9') {
                // Stops growth at 999999 at most, so long digit runs cannot overflow; the result
                // is clamped to 32767 below.
                if (numbers[which] < 100000) {
                    numbers[which] = numbers[which] * 10 + (c - '0');
                }
                digits = true;
            } else if (c == ';' && which == 0 && digits) {
                which = 1;
                digits = false;
            } else {
                // ESC [ 12;40R gives row 12, column 40. A reply cut short leaves ok false and
                // bytes untouched.
                ok = c == 'R' && which == 1 && digits;
                break;
            }
        }
        if (ok) {
            row = static_cast<int16_t>(numbers[0] > 32767 ? 32767 : numbers[0]);
            column = static_cast<int16_t>(numbers[1] > 32767 ? 32767 : numbers[1]);
            bytes.erase(start, i + 1 - start);
            return true;
        }
    }
    return false;
}
