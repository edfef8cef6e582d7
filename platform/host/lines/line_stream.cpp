#include "platform/host/lines/line_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "platform/pc_hardware.h"

namespace {

constexpr size_t TO_LINE_CAPACITY = 64 * 1024;
constexpr size_t FROM_LINE_CAPACITY = 64 * 1024;
constexpr auto MODEM_POLL = std::chrono::milliseconds(200);
// While the session ends, the thread asks what the system still holds
// this often.
constexpr auto FINISH_POLL = std::chrono::milliseconds(1);
constexpr uint8_t CONNECTED_INPUTS = MSR_CTS | MSR_DSR | MSR_DCD;
constexpr int START_BITS = 1;
constexpr int PARITY_BITS = 1;
// Paced, a refused byte with more behind it (in the UART, or in fromLine)
// has its processor come back no sooner than a batch after the last byte
// moved, and move what has come due since, as a wake costs far more than a
// character. A receive knows how many are behind it, so the last of them
// moves at its end: its batch is RECEIVE_BATCH_CHARACTERS character times.
// A send does not (the rest waits in the driver's queue), so the last byte
// of a message may move up to a batch after its end, and the far side
// answers that much later: its batch is SEND_BATCH_CHARACTERS, on average
// 0.15% of a track's time, for some 700 wake-ups a second at 115200.
// Either is at most BATCH_LIMIT. A byte with none behind it moves at its
// end, so that an exchange turns round in its time. Likewise the thread,
// once it has written some bytes, checks for more a SEND_CHECK later
// instead of being woken for each, but is woken as soon as the UART has
// sent its last, as the processor is about to sleep (line_idle): the far
// side waits for the last byte of a message, not for the ones before it.
// No byte moves before its end on the wire.
constexpr int RECEIVE_BATCH_CHARACTERS = 48;
constexpr int SEND_BATCH_CHARACTERS = 16;
constexpr auto BATCH_LIMIT = std::chrono::milliseconds(10);
constexpr auto SEND_CHECK = std::chrono::milliseconds(50);
// At the end, a socket pair's peer that has read every byte gets this long
// to finish with them and close its end.
constexpr auto PEER_SETTLE = std::chrono::seconds(1);

int milliseconds_until(std::chrono::steady_clock::duration left)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(left, std::chrono::steady_clock::duration::zero()));
    return static_cast<int>(ms.count());
}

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


bool LinePacer::ready(Clock::time_point now, Clock::time_point since)
{
    if (offeredEnd == Clock::time_point::max()) {
        chained = since <= lastEnd;
        offeredEnd = std::max(lastEnd, since) + characterTime;
    }
    return now >= offeredEnd;
}

LinePacer::Clock::time_point LinePacer::due(size_t behind, Clock::duration batch) const
{
    if (behind == 0 || !chained) return offeredEnd;
    const Clock::time_point lastOfThem = offeredEnd + static_cast<Clock::rep>(behind) * characterTime;
    return std::min(std::max(offeredEnd, lastMoved + batch), lastOfThem);
}

void Sightings::note(size_t end, Clock::time_point now)
{
    if (end == seenUpTo) return;
    seenUpTo = end;
    if (count == COUNT) {
        entries[COUNT - 1] = {end, now};
        return;
    }
    entries[count++] = {end, now};
}

Sightings::Clock::time_point Sightings::at(size_t index, Clock::time_point now)
{
    size_t passed = 0;
    while (passed < count && entries[passed].end <= index) ++passed;
    std::copy(entries + passed, entries + count, entries);
    count -= passed;
    return count == 0 ? now : entries[0].at;
}

void LinePacer::moved(Clock::time_point now)
{
    lastEnd = offeredEnd;
    lastMoved = now;
    offeredEnd = Clock::time_point::max();
}

StreamLine::StreamLine(int fd, StreamKind kind, bool paced)
    : fd(fd), kind(kind), paced(paced), shared(TO_LINE_CAPACITY, FROM_LINE_CAPACITY)
{
}

StreamLine::~StreamLine()
{
    line_stop();
}

std::unique_ptr<StreamLine> StreamLine::connecting(int fd, std::chrono::milliseconds limit, bool paced)
{
    auto line = std::make_unique<StreamLine>(-1, StreamKind::SOCKET, paced);
    line->pending = Pending::CONNECT;
    line->pendingFd = fd;
    line->pendingDeadline = Clock::now() + limit;
    return line;
}

std::unique_ptr<StreamLine> StreamLine::accepting(int listener, bool paced)
{
    auto line = std::make_unique<StreamLine>(-1, StreamKind::SOCKET, paced);
    line->pending = Pending::ACCEPT;
    line->pendingFd = listener;
    return line;
}

void StreamLine::line_start(LineClient& newClient)
{
    client = &newClient;
    shared.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pending != Pending::NONE) {
        shared.phase.store(LineShared::Phase::WAITING);  // acts as dropped until the connection is there
        client->line_modem_inputs(0);
    } else {
        int bits = 0;
        modemPolled = kind == StreamKind::TERMINAL && ioctl(fd, TIOCMGET, &bits) == 0;
        modemSeen = modemPolled ? modem_inputs() : CONNECTED_INPUTS;
        client->line_modem_inputs(modemSeen);
    }
    io = std::thread([this] { run(); });
}

// The processor's thread from here to line_window.

// Bytes sent now vanish: nobody is listening.
bool StreamLine::vanishing() const
{
    return dropped || shared.phase.load(std::memory_order_acquire) != LineShared::Phase::UP ||
           shared.outputEnded.load(std::memory_order_acquire);
}

bool StreamLine::line_can_send()
{
    if (vanishing()) return true;
    if (!shared.can_send()) return false;
    if (!paced) return true;
    const Clock::time_point now = Clock::now();
    if (sendPacer.ready(now, sendPacer.offered_since(now))) return true;
    client->line_due(sendPacer.due(client->line_more_waiting() ? SEND_BATCH_CHARACTERS : 0, sendBatch));
    return false;
}

void StreamLine::line_send(uint8_t byte)
{
    if (vanishing()) return;
    if (paced) {
        sendPacer.moved(Clock::now());
        sentUnwoken = true;
    }
    shared.send(byte);
    shared.publish_sent();
}

// A thread waiting a SEND_CHECK for more bytes takes these now.
void StreamLine::line_idle()
{
    if (!sentUnwoken) return;
    sentUnwoken = false;
    shared.wake_thread();
}

bool StreamLine::line_can_receive()
{
    if (dropped) return false;
    if (!shared.can_receive()) {
        // Every byte from before the end has been taken: the line drops.
        if (shared.inputEnded.load(std::memory_order_acquire) && !shared.can_receive()) {
            dropped = true;
            client->line_modem_inputs(0);
        }
        return false;
    }
    if (!paced) return true;
    const Clock::time_point now = Clock::now();
    shared.fromLine.read_tail();
    sightings.note(shared.fromLine.seen_index(), now);
    if (receivePacer.ready(now, sightings.at(shared.fromLine.head_index(), now))) return true;
    client->line_due(receivePacer.due(shared.fromLine.ready() - 1, receiveBatch));
    return false;
}

uint8_t StreamLine::line_receive()
{
    const uint8_t byte = shared.receive();
    if (paced) receivePacer.moved(Clock::now());
    return byte;
}

void StreamLine::line_configure(const LineFormat& format)
{
    const int bits = START_BITS + format.dataBits + (format.parity == 'n' ? 0 : PARITY_BITS) + format.stopBits;
    const auto characterTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bits) / std::max<uint32_t>(format.bitsPerSecond, 1)));
    sendPacer.characterTime = receivePacer.characterTime = characterTime;
    sendBatch = std::min<Clock::duration>(SEND_BATCH_CHARACTERS * characterTime, BATCH_LIMIT);
    receiveBatch = std::min<Clock::duration>(RECEIVE_BATCH_CHARACTERS * characterTime, BATCH_LIMIT);
    if (kind != StreamKind::TERMINAL) return;
    {
        std::lock_guard<std::mutex> guard(shared.settingsLock);
        shared.settings.format = format;
        shared.settings.formatChanged = true;
    }
    shared.wake_thread();
}

void StreamLine::line_modem(bool dtr, bool rts, bool breakOn)
{
    if (kind != StreamKind::TERMINAL) return;
    {
        std::lock_guard<std::mutex> guard(shared.settingsLock);
        shared.settings.dtr = dtr;
        shared.settings.rts = rts;
        shared.settings.breakOn = breakOn;
        shared.settings.modemChanged = true;
    }
    shared.wake_thread();
}

void StreamLine::line_stop()
{
    if (client == nullptr) {
        if (fd >= 0) close(fd);
        if (pendingFd >= 0) close(pendingFd);
        fd = pendingFd = -1;
        return;
    }
    shared.stopping.store(true, std::memory_order_release);
    shared.wake_thread();
    if (io.joinable()) io.join();
    // Another program may open the device after us.
    if (kind == StreamKind::TERMINAL && fd >= 0) ioctl(fd, TIOCNXCL);
    if (fd >= 0) close(fd);
    if (pendingFd >= 0) close(pendingFd);
    close(shared.wakeFd);
    fd = pendingFd = shared.wakeFd = -1;
    client = nullptr;
}

// What toLine holds goes now; then what the system holds counts: a TCP
// socket's bytes not yet acknowledged, a terminal's not yet on the wire. A
// socket pair's peer runs in this program and ends with it: its bytes
// have arrived once it has closed its end, after reading to the end (or,
// if it has read them all but does not close, after PEER_SETTLE). The
// thread finds these out; this only reads what it found.
size_t StreamLine::line_finish(bool& counted)
{
    counted = true;
    if (client == nullptr || vanishing()) return 0;
    shared.publish_sent();
    if (!shared.finishing.load(std::memory_order_relaxed)) {
        shared.finishing.store(true, std::memory_order_release);
        shared.wake_thread();
    }
    const size_t queued = shared.toLine.size();
    if (queued != 0) return queued;
    const size_t unsent = shared.unsent.load(std::memory_order_acquire);
    if (unsent != 0 || shared.peerDone.load(std::memory_order_acquire)) return unsent;
    // A socket pair whose peer has not yet taken everything (or a thread
    // that has not yet looked).
    counted = false;
    return 0;
}

PcLineState StreamLine::line_state(std::string& why)
{
    switch (shared.phase.load(std::memory_order_acquire)) {
    case LineShared::Phase::WAITING:
        return PcLineState::WAITING;
    case LineShared::Phase::FAILED:
        why.swap(shared.failure);
        shared.failure.clear();
        return PcLineState::FAILED;
    default:
        return dropped ? PcLineState::FAILED : PcLineState::UP;
    }
}

// Unpaced and up: the UART may move bytes through the rings itself.
LineShared* StreamLine::line_window()
{
    return paced || vanishing() ? nullptr : &shared;
}

// The line's thread from here on.

// Small steps, then a wait for the descriptor or the processor.
void StreamLine::run()
{
    if (pending != Pending::NONE && !come_up()) return;
    while (!shared.stopping.load(std::memory_order_acquire)) {
        apply_settings();
        const bool forWrite = send();
        const bool forRead = receive();
        report_modem_inputs();
        finish_step();
        wait(forWrite, forRead);
    }
}

// The UART's programming and modem outputs, as the processor last set them.
void StreamLine::apply_settings()
{
    LineShared::Settings wanted;
    {
        std::lock_guard<std::mutex> guard(shared.settingsLock);
        wanted = shared.settings;
        shared.settings.formatChanged = shared.settings.modemChanged = false;
    }
    if (wanted.formatChanged) configure_terminal(wanted.format);
    if (wanted.modemChanged) set_modem_outputs(wanted.dtr, wanted.rts, wanted.breakOn);
}

// toLine to the descriptor while it takes bytes. True when it refused
// some: wait until it is writable.
bool StreamLine::send()
{
    const bool vanish = shared.outputEnded.load(std::memory_order_relaxed);
    if (!vanish && !writable) return true;
    bool sent = false;
    for (;;) {
        size_t size = 0;
        const uint8_t* run = shared.toLine.filled_run(size);
        if (size == 0 && paced && sent) {
            sendCheckAt = Clock::now() + SEND_CHECK;
            return false;
        }
        if (size == 0) {
            // Empty: asked for more, then looked at once more.
            shared.bytesWanted.store(true, std::memory_order_seq_cst);
            shared.toLine.filled_run(size);
            if (size == 0) return false;
            shared.bytesWanted.store(false, std::memory_order_relaxed);
            continue;
        }
        ssize_t n = static_cast<ssize_t>(size);  // nobody is listening: they vanish
        if (!vanish) {
            n = kind == StreamKind::SOCKET ? ::send(fd, run, size, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, run, size);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                writable = false;
                return true;
            }
            end_output();
            return false;
        }
        shared.toLine.taken(static_cast<size_t>(n));
        sent = true;
        if (shared.spaceWanted.load(std::memory_order_seq_cst) && shared.spaceWanted.exchange(false)) {
            client->line_changed();
        }
    }
}

// The descriptor into fromLine while there is room. True when there is
// room left: wait until it is readable.
bool StreamLine::receive()
{
    if (shared.inputEnded.load(std::memory_order_relaxed)) return false;
    if (!readable) return true;
    for (;;) {
        size_t room = 0;
        uint8_t* run = shared.fromLine.free_run(room);
        if (room == 0) {
            // Full: the processor wakes the thread once it has taken half.
            shared.roomWanted.store(true, std::memory_order_seq_cst);
            shared.fromLine.free_run(room);
            if (room == 0) return false;
            shared.roomWanted.store(false, std::memory_order_relaxed);
            continue;
        }
        const ssize_t n = kind == StreamKind::SOCKET ? recv(fd, run, room, MSG_DONTWAIT) : read(fd, run, room);
        if (n > 0) {
            shared.fromLine.added(static_cast<size_t>(n));
            client->line_changed();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            readable = false;
            return true;
        }
        end_input();  // the end of the stream, a hang-up or a failure
        return false;
    }
}

// A terminal's modem inputs, told to the UART when they change.
void StreamLine::report_modem_inputs()
{
    if (!modemPolled || shared.inputEnded.load(std::memory_order_relaxed)) return;
    const uint8_t now = modem_inputs();
    if (now == modemSeen) return;
    modemSeen = now;
    client->line_modem_inputs(now);
}

// At the end of the session, once toLine is empty: what the system still
// holds, and for a socket pair whether its peer has taken it all.
void StreamLine::finish_step()
{
    if (!shared.finishing.load(std::memory_order_acquire) || shared.toLine.size() != 0) return;
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) queued = 0;
    int domain = AF_UNSPEC;
    socklen_t size = sizeof domain;
    const bool pair = kind == StreamKind::SOCKET && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
                      domain == AF_UNIX;
    bool done = !pair;
    if (pair) {
        if (!writeShutDown) {
            writeShutDown = true;
            shutAt = Clock::now();
            shutdown(fd, SHUT_WR);
        }
        pollfd hangUp{fd, 0, 0};
        done = (poll(&hangUp, 1, 0) == 1 && (hangUp.revents & POLLHUP) != 0) ||
               (queued == 0 && Clock::now() - shutAt >= PEER_SETTLE);
        if (done) queued = 0;
    }
    shared.unsent.store(static_cast<size_t>(std::max(queued, 0)), std::memory_order_release);
    shared.peerDone.store(done, std::memory_order_release);
}

// Until the descriptor is ready for what is wanted, the processor wakes
// the thread, or the modem inputs or the end are due to be read.
void StreamLine::wait(bool forWrite, bool forRead)
{
    pollfd fds[2] = {{shared.wakeFd, POLLIN, 0}, {fd, 0, 0}};
    if (forRead) fds[1].events |= POLLIN;
    if (forWrite) fds[1].events |= POLLOUT;
    const nfds_t count = (forRead || forWrite) ? 2 : 1;
    int timeoutMs = -1;
    if (modemPolled && !shared.inputEnded.load(std::memory_order_relaxed)) timeoutMs = milliseconds_until(MODEM_POLL);
    if (shared.finishing.load(std::memory_order_acquire)) timeoutMs = milliseconds_until(FINISH_POLL);
    if (sendCheckAt != Clock::time_point::max()) {
        const int checkMs = milliseconds_until(sendCheckAt - Clock::now());
        if (timeoutMs < 0 || checkMs < timeoutMs) timeoutMs = checkMs;
        sendCheckAt = Clock::time_point::max();
    }
    const int ready = poll(fds, count, timeoutMs);
    if (ready < 0 && errno != EINTR) {
        end_output();
        end_input();
        return;
    }
    const short events = count == 2 ? fds[1].revents : 0;
    if (events & (POLLIN | POLLERR | POLLHUP)) readable = true;
    if (events & (POLLOUT | POLLERR | POLLHUP)) writable = true;
    if (fds[0].revents & POLLIN) {
        uint64_t drained = 0;
        [[maybe_unused]] ssize_t got = read(shared.wakeFd, &drained, sizeof drained);
    }
}

// Nothing more can be written: what the UART sends from now on vanishes.
void StreamLine::end_output()
{
    if (shared.outputEnded.load(std::memory_order_relaxed)) return;
    shared.outputEnded.store(true, std::memory_order_release);
    client->line_changed();  // a held transmitter may go on
}

// The peer has gone: the line drops once the UART has taken what came.
void StreamLine::end_input()
{
    shared.inputEnded.store(true, std::memory_order_release);
    end_output();
    client->line_changed();
}

void StreamLine::configure_terminal(const LineFormat& format)
{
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

void StreamLine::set_modem_outputs(bool dtr, bool rts, bool breakOn)
{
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

uint8_t StreamLine::modem_inputs()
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

// A pending line's thread: wait for the connection (or the listener's
// client). True once it is there; false when the line stops first or the
// connection fails (the line then stays dropped, and says why).
bool StreamLine::come_up()
{
    for (;;) {
        int waitMs = -1;
        if (pending == Pending::CONNECT) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pendingDeadline - Clock::now());
            waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        if (shared.stopping.load(std::memory_order_acquire)) return false;
        pollfd fds[2] = {{shared.wakeFd, POLLIN, 0}, {pendingFd, static_cast<short>(pending == Pending::ACCEPT ? POLLIN : POLLOUT), 0}};
        const int ready = poll(fds, 2, waitMs);
        const int pollError = errno;
        uint64_t drained = 0;
        [[maybe_unused]] ssize_t got = read(shared.wakeFd, &drained, sizeof drained);
        if (shared.stopping.load(std::memory_order_acquire)) return false;
        if (ready < 0) {
            if (pollError == EINTR) continue;
            return pending_done(-1, line_error_text(pollError));
        }
        if (ready == 0 && pending == Pending::CONNECT) return pending_done(-1, line_error_text(ETIMEDOUT));
        if (fds[1].revents == 0) continue;
        if (pending == Pending::ACCEPT) {
            const int accepted = accept4(pendingFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (accepted >= 0) {
                const int on = 1;
                setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                close(pendingFd);
                pendingFd = -1;
                return pending_done(accepted, "");
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return pending_done(-1, line_error_text(errno));
        }
        int status = 0;
        socklen_t size = sizeof status;
        if (getsockopt(pendingFd, SOL_SOCKET, SO_ERROR, &status, &size) != 0) status = errno;
        if (status != 0) return pending_done(-1, line_error_text(status));
        const int connected = pendingFd;
        pendingFd = -1;
        return pending_done(connected, "");
    }
}

// The pending wait's outcome: `connected` is the descriptor from now on, or
// -1 with `why`.
bool StreamLine::pending_done(int connected, const std::string& why)
{
    pending = Pending::NONE;
    if (connected < 0) {
        shared.failure = why;
        shared.phase.store(LineShared::Phase::FAILED, std::memory_order_release);
        client->line_changed();
        return false;
    }
    fd = connected;
    shared.phase.store(LineShared::Phase::UP, std::memory_order_release);
    client->line_modem_inputs(CONNECTED_INPUTS);
    return true;
}
