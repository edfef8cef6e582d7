#include "platform/host/line_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "platform/pc_hardware.h"

namespace {

constexpr size_t RECEIVE_CAPACITY = 64 * 1024;
constexpr size_t OUTGOING_CAPACITY = 64 * 1024;
constexpr size_t WRITE_CHUNK = 64 * 1024;
constexpr size_t READ_CHUNK = 16 * 1024;
constexpr auto MODEM_POLL = std::chrono::milliseconds(200);
// Unpaced, the driver hands the UART a byte about every microsecond: let a
// few hundred gather before they go out, rather than waking for each. A
// real line would take far longer than this for a single byte.
constexpr auto GATHER_TIME = std::chrono::microseconds(200);
constexpr uint8_t CONNECTED_INPUTS = MSR_CTS | MSR_DSR | MSR_DCD;
constexpr auto FLUSH_STEP = std::chrono::milliseconds(5);
constexpr int START_BITS = 1;
constexpr int CATCH_UP_CHARACTERS = 8;
constexpr int PARITY_BITS = 1;

struct TermiosSpeed {
    uint32_t bitsPerSecond;
    speed_t code;
};

constexpr TermiosSpeed SPEEDS[] = {
    {110, B110},     {150, B150},     {300, B300},     {600, B600},     {1200, B1200},
    {1800, B1800},   {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200},
};

// The standard speed nearest to the programmed rate, by ratio.
speed_t termios_speed(uint32_t bitsPerSecond)
{
    const TermiosSpeed* best = &SPEEDS[0];
    double bestDistance = 1e30;
    for (const TermiosSpeed& speed : SPEEDS) {
        const double ratio = static_cast<double>(speed.bitsPerSecond) / std::max<uint32_t>(bitsPerSecond, 1);
        const double distance = ratio > 1 ? ratio : 1 / ratio;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &speed;
        }
    }
    return best->code;
}

tcflag_t termios_size(uint8_t dataBits)
{
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

}  // namespace

std::string line_error_text(int error)
{
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

void ByteRing::push(uint8_t byte)
{
    bytes[(head + count) % bytes.size()] = byte;
    ++count;
}

uint8_t ByteRing::pop()
{
    const uint8_t byte = bytes[head];
    head = (head + 1) % bytes.size();
    --count;
    return byte;
}

void ByteRing::push(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) push(data[i]);
}

void ByteRing::pop_into(std::vector<uint8_t>& out, size_t limit)
{
    const size_t take = std::min(limit, count);
    for (size_t i = 0; i < take; ++i) out.push_back(pop());
}

StreamLine::StreamLine(int fd, StreamKind kind, bool paced)
    : fd(fd), kind(kind), paced(paced), received(RECEIVE_CAPACITY), outgoing(OUTGOING_CAPACITY)
{
}

StreamLine::~StreamLine()
{
    line_stop();
}

std::unique_ptr<StreamLine> StreamLine::stream_connecting(int fd, std::chrono::milliseconds limit, bool paced)
{
    auto line = std::make_unique<StreamLine>(-1, StreamKind::SOCKET, paced);
    line->pending = Pending::CONNECT;
    line->pendingFd = fd;
    line->pendingDeadline = Clock::now() + limit;
    return line;
}

std::unique_ptr<StreamLine> StreamLine::stream_accepting(int listener, bool paced)
{
    auto line = std::make_unique<StreamLine>(-1, StreamKind::SOCKET, paced);
    line->pending = Pending::ACCEPT;
    line->pendingFd = listener;
    return line;
}

void StreamLine::line_start(LineClient& newClient)
{
    client = &newClient;
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pending != Pending::NONE) {
        waiting = true;
        dropped = true;  // until the connection is there
        client->line_modem_inputs(0);
    } else {
        int bits = 0;
        modemPolled = kind == StreamKind::TERMINAL && ioctl(fd, TIOCMGET, &bits) == 0;
        client->line_modem_inputs(modemPolled ? stream_modem_inputs() : CONNECTED_INPUTS);
    }
    io = std::thread([this] { stream_run(); });
}

bool StreamLine::line_can_send()
{
    if (dropped || outputGone) return true;
    if (outgoing.room() == 0) return false;
    if (!paced || Clock::now() >= sendReadyAt) return true;
    // The I/O thread comes back when it is due.
    if (!sendStalled) {
        sendStalled = true;
        stream_wake();
    }
    return false;
}

void StreamLine::line_send(uint8_t byte)
{
    if (dropped || outputGone) return;  // nobody is listening: the byte vanishes
    outgoing.push(byte);
    if (paced) sendReadyAt = stream_next_due(sendReadyAt);
    stream_wake();
}

bool StreamLine::line_can_receive()
{
    if (received.empty()) return false;
    if (!paced || Clock::now() >= receiveReadyAt) return true;
    if (!receiveStalled) {
        receiveStalled = true;
        stream_wake();
    }
    return false;
}

uint8_t StreamLine::line_receive()
{
    const bool wasFull = received.room() == 0;
    const uint8_t byte = received.pop();
    if (paced) receiveReadyAt = stream_next_due(receiveReadyAt);
    // Room to read into, or the last byte before the end: the thread acts.
    if (wasFull || (inputGone && received.empty())) stream_wake();
    return byte;
}

void StreamLine::line_configure(const LineFormat& format)
{
    const int bits = START_BITS + format.dataBits + (format.parity == 'n' ? 0 : PARITY_BITS) + format.stopBits;
    characterTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(bits) / std::max<uint32_t>(format.bitsPerSecond, 1)));
    if (kind != StreamKind::TERMINAL) return;

    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return;
    cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    settings.c_cflag |= CLOCAL | CREAD | termios_size(format.dataBits);
    if (format.stopBits == 2) settings.c_cflag |= CSTOPB;
    switch (format.parity) {
    case 'o': settings.c_cflag |= PARENB | PARODD; break;
    case 'e': settings.c_cflag |= PARENB; break;
    case 'm': settings.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 's': settings.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    const speed_t speed = termios_speed(format.bitsPerSecond);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    tcsetattr(fd, TCSANOW, &settings);
}

void StreamLine::line_modem(bool dtr, bool rts, bool breakOn)
{
    if (kind != StreamKind::TERMINAL) return;
    int bits = 0;
    // A pseudo-terminal has no modem lines: its refusal is of no concern.
    if (ioctl(fd, TIOCMGET, &bits) == 0) {
        bits &= ~(TIOCM_DTR | TIOCM_RTS);
        if (dtr) bits |= TIOCM_DTR;
        if (rts) bits |= TIOCM_RTS;
        ioctl(fd, TIOCMSET, &bits);
    }
    ioctl(fd, breakOn ? TIOCSBRK : TIOCCBRK);
}

void StreamLine::line_stop()
{
    if (client == nullptr) {
        if (fd >= 0) close(fd);
        if (pendingFd >= 0) close(pendingFd);
        fd = pendingFd = -1;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(client->line_lock());
        stopping = true;
        sleeping = true;  // make sure the wake gets through
        woken = false;
        stream_wake();
    }
    if (io.joinable()) io.join();
    // Another program may open the device after us.
    if (kind == StreamKind::TERMINAL && fd >= 0) ioctl(fd, TIOCNXCL);
    if (fd >= 0) close(fd);
    if (pendingFd >= 0) close(pendingFd);
    close(wakeFd);
    fd = pendingFd = wakeFd = -1;
    client = nullptr;
}

void StreamLine::line_flush(std::chrono::milliseconds limit)
{
    if (client == nullptr) return;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(client->line_lock());
            if (dropped || outputGone || stopping || (outgoing.empty() && writing == 0)) return;
        }
        std::this_thread::sleep_for(FLUSH_STEP);
    }
}

// Paced: when the character after one that was due at `due` may move. The
// line keeps its rate on average even when the emulated PC is late to serve
// bytes (those then due move at once), but after a pause it never runs
// ahead by more than CATCH_UP_CHARACTERS.
StreamLine::Clock::time_point StreamLine::stream_next_due(Clock::time_point due) const
{
    return std::max(due, Clock::now() - CATCH_UP_CHARACTERS * characterTime) + characterTime;
}

// With the lock held.
void StreamLine::stream_wake()
{
    if (!sleeping || woken) return;
    woken = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
}

LineState StreamLine::line_state(std::string& why)
{
    if (waiting) return LineState::WAITING;
    if (!dropped) return LineState::UP;
    why.swap(failure);
    failure.clear();
    return LineState::CLOSED;
}

// With the lock held.
void StreamLine::stream_drop()
{
    if (dropped) return;
    dropped = true;
    received.clear();
    stream_end_output();
    client->line_modem_inputs(0);
    client->line_changed();
}

// With the lock held: whatever waits to go out vanishes, and so does
// everything the UART sends from now on.
void StreamLine::stream_end_output()
{
    outputGone = true;
    outgoing.clear();
    writing = 0;
}

// A pending line's thread: wait for the connection (or the listener's
// client). True once it is there; false when the line stops first or the
// connection fails (the line then stays dropped, and says why).
bool StreamLine::stream_come_up()
{
    std::mutex& lock = client->line_lock();
    for (;;) {
        int waitMs = -1;
        if (pending == Pending::CONNECT) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pendingDeadline - Clock::now());
            waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) return false;
            sleeping = true;
            woken = false;
        }
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {pendingFd, static_cast<short>(pending == Pending::ACCEPT ? POLLIN : POLLOUT), 0}};
        const int ready = poll(fds, 2, waitMs);
        const int pollError = errno;
        {
            std::lock_guard<std::mutex> guard(lock);
            sleeping = false;
            uint64_t drained = 0;
            [[maybe_unused]] ssize_t got = read(wakeFd, &drained, sizeof drained);
            if (stopping) return false;
        }
        if (ready < 0) {
            if (pollError == EINTR) continue;
            return stream_pending_done(-1, line_error_text(pollError));
        }
        if (ready == 0 && pending == Pending::CONNECT) return stream_pending_done(-1, line_error_text(ETIMEDOUT));
        if (fds[1].revents == 0) continue;
        if (pending == Pending::ACCEPT) {
            const int accepted = accept4(pendingFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (accepted >= 0) {
                const int on = 1;
                setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                close(pendingFd);
                pendingFd = -1;
                return stream_pending_done(accepted, "");
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return stream_pending_done(-1, line_error_text(errno));
        }
        int status = 0;
        socklen_t size = sizeof status;
        if (getsockopt(pendingFd, SOL_SOCKET, SO_ERROR, &status, &size) != 0) status = errno;
        if (status != 0) return stream_pending_done(-1, line_error_text(status));
        const int connected = pendingFd;
        pendingFd = -1;
        return stream_pending_done(connected, "");
    }
}

// The pending wait's outcome: `connected` is the descriptor from now on, or
// -1 with `why`.
bool StreamLine::stream_pending_done(int connected, const std::string& why)
{
    std::lock_guard<std::mutex> guard(client->line_lock());
    waiting = false;
    pending = Pending::NONE;
    if (connected < 0) {
        failure = why;
        return false;
    }
    fd = connected;
    dropped = false;
    client->line_modem_inputs(CONNECTED_INPUTS);
    client->line_changed();
    return true;
}

// With the lock held: how long the thread may sleep, -1 for as long as it
// likes. Paced, it must come back when the UART may move the next byte.
StreamLine::Clock::duration StreamLine::stream_timeout(Clock::time_point now) const
{
    Clock::duration timeout = modemPolled && !dropped ? Clock::duration(MODEM_POLL) : FOREVER;
    if (!paced || dropped) return timeout;
    // A due time that has passed meanwhile means: at once.
    auto until = [&](Clock::time_point at) {
        const Clock::duration wait = at > now ? at - now : Clock::duration::zero();
        if (timeout == FOREVER || wait < timeout) timeout = wait;
    };
    if (sendStalled) until(sendReadyAt);
    if (receiveStalled) until(receiveReadyAt);
    return timeout;
}

uint8_t StreamLine::stream_modem_inputs()
{
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0) return CONNECTED_INPUTS;
    uint8_t inputs = 0;
    if (bits & TIOCM_CTS) inputs |= MSR_CTS;
    if (bits & TIOCM_DSR) inputs |= MSR_DSR;
    if (bits & TIOCM_RI) inputs |= MSR_RI;
    if (bits & TIOCM_CD) inputs |= MSR_DCD;
    return inputs;
}

void StreamLine::stream_run()
{
    // Paced, a character lasts some tens of microseconds: sleep that exactly.
    if (paced) prctl(PR_SET_TIMERSLACK, 1UL);
    if (pending != Pending::NONE && !stream_come_up()) return;
    std::vector<uint8_t> out;
    size_t outDone = 0;
    std::vector<uint8_t> in(READ_CHUNK);
    std::mutex& lock = client->line_lock();
    bool gathered = false;
    for (;;) {
        bool wantRead = false;
        bool wantWrite = false;
        Clock::duration timeout = FOREVER;
        size_t readLimit = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) return;
            if (inputGone && received.empty()) stream_drop();
            const bool sending = !dropped && !outputGone;
            if (outDone == out.size() && !paced && !gathered && !outgoing.empty() && sending) {
                gathered = true;
                lock.unlock();
                std::this_thread::sleep_for(GATHER_TIME);
                lock.lock();
                if (stopping) return;
            }
            if (outDone == out.size()) {
                out.clear();
                outDone = 0;
                writing = 0;
                gathered = false;
                if (!outgoing.empty() && sending) {
                    outgoing.pop_into(out, WRITE_CHUNK);
                    writing = out.size();
                    client->line_changed();  // room for the UART's next bytes
                }
            }
            wantWrite = sending && outDone < out.size();
            readLimit = std::min(received.room(), in.size());
            wantRead = !dropped && !inputGone && readLimit > 0;
            // From here a wake is heard: the retry below may queue a byte
            // now due, and its wake must end the sleep that follows.
            sleeping = true;
            woken = false;
            // Paced, a byte may have become due since the UART last looked:
            // let it try again; what is still early marks itself stalled.
            if (paced) {
                sendStalled = receiveStalled = false;
                client->line_changed();
            }
            timeout = stream_timeout(Clock::now());
        }

        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, 0, 0}};
        if (wantRead) fds[1].events |= POLLIN;
        if (wantWrite) fds[1].events |= POLLOUT;
        const nfds_t count = (wantRead || wantWrite) ? 2 : 1;
        timespec wait{};
        if (timeout != FOREVER) {
            const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
            wait.tv_sec = static_cast<time_t>(whole.count());
            wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(timeout - whole).count());
        }
        const int ready = ppoll(fds, count, timeout == FOREVER ? nullptr : &wait, nullptr);

        {
            std::lock_guard<std::mutex> guard(lock);
            sleeping = false;
            uint64_t drained = 0;
            [[maybe_unused]] ssize_t got = read(wakeFd, &drained, sizeof drained);
            if (stopping) return;
        }
        if (ready < 0 && errno != EINTR) {
            std::lock_guard<std::mutex> guard(lock);
            stream_drop();
            continue;
        }

        const short events = count == 2 ? fds[1].revents : 0;
        bool writeFailed = false;
        bool readEnded = false;
        if (wantWrite && (events & (POLLOUT | POLLERR | POLLHUP))) {
            const size_t size = out.size() - outDone;
            const ssize_t n = kind == StreamKind::SOCKET ? send(fd, out.data() + outDone, size, MSG_NOSIGNAL)
                                                         : write(fd, out.data() + outDone, size);
            if (n > 0) {
                outDone += static_cast<size_t>(n);
                std::lock_guard<std::mutex> guard(lock);
                writing = out.size() - outDone;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                writeFailed = true;
            }
        }
        // After a failed write too: what the peer sent before it went is
        // still to be read.
        if (wantRead && (events & (POLLIN | POLLERR | POLLHUP))) {
            const ssize_t n = read(fd, in.data(), readLimit);
            if (n > 0) {
                std::lock_guard<std::mutex> guard(lock);
                received.push(in.data(), static_cast<size_t>(n));
                client->line_changed();
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                readEnded = true;
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        if (writeFailed || readEnded) {
            stream_end_output();
            out.clear();
            outDone = 0;
            client->line_changed();  // a held transmitter may go on
        }
        if (readEnded) {
            inputGone = true;
            if (received.empty()) stream_drop();
        } else if (modemPolled && !dropped) {
            client->line_modem_inputs(stream_modem_inputs());
        }
    }
}
