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

constexpr size_t RECEIVE_CAPACITY = 64 * 1024;
constexpr size_t OUTGOING_CAPACITY = 64 * 1024;
constexpr size_t WRITE_CHUNK = 64 * 1024;
constexpr size_t READ_CHUNK = 16 * 1024;
// Transmitted bytes go out when the processor idles, or once this many
// have gathered.
constexpr size_t PUSH_THRESHOLD = 16 * 1024;
// ... and at the latest this long after the first of them was queued.
constexpr auto PUSH_LATEST = std::chrono::milliseconds(1);
// How often the processor looks whether the line's thread waits for room
// to read into (it can only wait with `received` full).
constexpr size_t ROOM_CHECK_STEP = 4096;
constexpr auto MODEM_POLL = std::chrono::milliseconds(200);
constexpr uint8_t CONNECTED_INPUTS = MSR_CTS | MSR_DSR | MSR_DCD;
constexpr int START_BITS = 1;
// At the end, a socket pair's peer that has read every byte gets this long
// to finish with them and close its end.
constexpr auto PEER_SETTLE = std::chrono::seconds(1);
// While the processor reads a socket line's answers itself, the line's
// thread looks at the socket this often instead of polling it, so the
// peer's sends wake nobody; it also writes what gathered at these looks.
constexpr auto READ_TICK = std::chrono::milliseconds(1);
// A paced socket line's processor writes itself: the thread looks for
// bytes it holds once a PACED_LOOK while bytes went within PACED_ACTIVE.
constexpr auto PACED_LOOK = std::chrono::milliseconds(10);
constexpr auto PACED_ACTIVE = std::chrono::seconds(1);
// Paced, after a pause (nothing waited for its time) a line never runs
// ahead by more than this.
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

SpscRing::SpscRing(size_t capacity) : bytes(capacity), mask(capacity - 1) {}

size_t SpscRing::room()
{
    const size_t tailNow = producer.tail.load(std::memory_order_relaxed);
    if (tailNow - headSeen == bytes.size()) headSeen = head.load(std::memory_order_acquire);
    return bytes.size() - (tailNow - headSeen);
}

void SpscRing::push(uint8_t byte)
{
    const size_t tailNow = producer.tail.load(std::memory_order_relaxed);
    bytes[tailNow & mask] = byte;
    producer.tail.store(tailNow + 1, std::memory_order_release);
}

size_t SpscRing::push_some(const uint8_t* data, size_t size)
{
    const size_t tailNow = producer.tail.load(std::memory_order_relaxed);
    headSeen = head.load(std::memory_order_acquire);
    const size_t count = std::min(size, bytes.size() - (tailNow - headSeen));
    for (size_t done = 0; done < count;) {
        const size_t at = (tailNow + done) & mask;
        const size_t run = std::min(count - done, bytes.size() - at);
        std::memcpy(bytes.data() + at, data + done, run);
        done += run;
    }
    producer.tail.store(tailNow + count, std::memory_order_release);
    return count;
}

uint8_t* SpscRing::free_run(size_t& size)
{
    const size_t tailNow = producer.tail.load(std::memory_order_relaxed);
    headSeen = head.load(std::memory_order_acquire);
    const size_t at = tailNow & mask;
    size = std::min(bytes.size() - (tailNow - headSeen), bytes.size() - at);
    return bytes.data() + at;
}

bool SpscRing::empty()
{
    const size_t headNow = head.load(std::memory_order_relaxed);
    if (headNow == tailSeen) tailSeen = producer.tail.load(std::memory_order_acquire);
    return headNow == tailSeen;
}

uint8_t SpscRing::pop()
{
    const size_t headNow = head.load(std::memory_order_relaxed);
    const uint8_t byte = bytes[headNow & mask];
    head.store(headNow + 1, std::memory_order_release);
    return byte;
}

size_t SpscRing::pop_some(std::vector<uint8_t>& out, size_t limit)
{
    const size_t headNow = head.load(std::memory_order_relaxed);
    tailSeen = producer.tail.load(std::memory_order_acquire);
    const size_t count = std::min(limit, tailSeen - headNow);
    const size_t start = out.size();
    out.resize(start + count);
    for (size_t done = 0; done < count;) {
        const size_t at = (headNow + done) & mask;
        const size_t run = std::min(count - done, bytes.size() - at);
        std::memcpy(out.data() + start + done, bytes.data() + at, run);
        done += run;
    }
    head.store(headNow + count, std::memory_order_release);
    return count;
}

const uint8_t* SpscRing::filled_run(size_t& size)
{
    const size_t headNow = head.load(std::memory_order_relaxed);
    tailSeen = producer.tail.load(std::memory_order_acquire);
    const size_t at = headNow & mask;
    size = std::min(tailSeen - headNow, bytes.size() - at);
    return bytes.data() + at;
}

void SpscRing::added(size_t size)
{
    producer.tail.store(producer.tail.load(std::memory_order_relaxed) + size, std::memory_order_release);
}

void SpscRing::lend(size_t limit)
{
    size_t room = 0;
    uint8_t* run = free_run(room);
    const size_t tailNow = producer.tail.load(std::memory_order_relaxed);
    producer.bias = reinterpret_cast<uintptr_t>(run) - tailNow;
    producer.end = tailNow + std::min(room, limit);
}

void SpscRing::taken(size_t size)
{
    head.store(head.load(std::memory_order_relaxed) + size, std::memory_order_release);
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
    client->line_hooks(&hooks);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pending != Pending::NONE) {
        phase.store(Phase::WAITING);  // acts as dropped until the connection is there
        client->line_modem_inputs(0);
    } else {
        int bits = 0;
        modemPolled = kind == StreamKind::TERMINAL && ioctl(fd, TIOCMGET, &bits) == 0;
        client->line_modem_inputs(modemPolled ? stream_modem_inputs() : CONNECTED_INPUTS);
    }
    io = std::thread([this] { stream_run(); });
}

// Bytes sent now vanish: nobody is listening.
bool StreamLine::stream_vanishing() const
{
    return dropped || phase.load(std::memory_order_acquire) != Phase::UP ||
           outputEnded.load(std::memory_order_acquire);
}

bool StreamLine::line_can_send()
{
    if (stream_vanishing()) {
        stream_close_outlet();
        return true;
    }
    if (outgoing.room() == 0) {
        // The thread makes room and says so, unless it has already: look
        // again after asking.
        sendBlocked.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (outgoing.room() == 0) {
            stream_push(PUSH_NOW);
            return false;
        }
        sendBlocked.store(false);
    }
    if (!paced) return true;
    if (Clock::now() >= sendReadyAt) return true;
    sendWaiting = true;
    return false;
}

void StreamLine::line_send(uint8_t byte)
{
    if (stream_vanishing()) {
        stream_close_outlet();
        return;
    }
    outgoing.push(byte);
    if (paced) {
        const Clock::time_point now = Clock::now();
        sendReadyAt = stream_next_due(sendReadyAt, sendWaiting, now);
        if (kind == StreamKind::SOCKET) {
            stream_hold(now);
            return;
        }
    }
    // Open before `push` is read: a thread that stores PUSH_NONE after
    // that read sees it open.
    if (!paced && !outletOpen.load(std::memory_order_relaxed)) outletOpen.store(true);
    if (push.load() == PUSH_NONE) stream_push(PUSH_SOON);
    if (outgoing.size() >= PUSH_THRESHOLD) stream_push(PUSH_NOW);
    if (!paced) stream_open_outlet();
}

// The room after the tail lent to the UART, ending where the bytes queued
// would reach PUSH_THRESHOLD (beyond it they are to go now already).
void StreamLine::stream_open_outlet()
{
    const size_t queued = outgoing.size();
    outgoing.lend(queued < PUSH_THRESHOLD ? PUSH_THRESHOLD - queued : 0);
}

void StreamLine::stream_close_outlet()
{
    outgoing.shut();
    outletOpen.store(false, std::memory_order_relaxed);
}

// The thread has taken what gathered and is asked for nothing more: the
// outlet shuts, so that the next byte goes through line_send. Bytes put
// before the shut that the thread did not take are asked for here.
void StreamLine::line_look()
{
    if (!outletOpen.load(std::memory_order_relaxed) || push.load() != PUSH_NONE) return;
    stream_close_outlet();
    if (outgoing.size() != 0) stream_push(PUSH_SOON);
}

bool StreamLine::line_can_receive()
{
    stream_settle_inbound();
    if (dropped) return false;
    if (received.empty()) {
        receiveWaiting = false;
        // Every byte from before the end has been taken: the line drops.
        if (inputEnded.load(std::memory_order_acquire) && received.empty()) {
            dropped = true;
            stream_close_outlet();
            client->line_modem_inputs(0);
        }
        return false;
    }
    if (!paced) return true;
    if (Clock::now() >= receiveReadyAt) return true;
    receiveWaiting = true;
    return false;
}

uint8_t StreamLine::line_receive()
{
    stream_settle_inbound();
    const uint8_t byte = received.pop();
    if (paced) {
        receiveReadyAt = stream_next_due(receiveReadyAt, receiveWaiting, Clock::now());
    } else {
        // Those after it are lent to the UART.
        size_t size = 0;
        const uint8_t* run = received.filled_run(size);
        inbound.next = inboundFrom = run;
        inbound.end = run + std::min(size, ROOM_CHECK_STEP);
    }
    stream_check_room(1);
    return byte;
}

// What the UART took from its inbound run since the last look frees room.
void StreamLine::stream_settle_inbound()
{
    const auto taken = static_cast<size_t>(inbound.next - inboundFrom);
    if (taken == 0) return;
    inboundFrom = inbound.next;
    received.taken(taken);
    stream_check_room(taken);
}

// After every ROOM_CHECK_STEP bytes taken: the thread may read on.
void StreamLine::stream_check_room(size_t taken)
{
    sinceRoomCheck += taken;
    if (sinceRoomCheck < ROOM_CHECK_STEP) return;
    sinceRoomCheck = 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (readBlocked.load(std::memory_order_relaxed) && readBlocked.exchange(false)) stream_signal();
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
    stopping.store(true);
    stream_signal();
    if (io.joinable()) io.join();
    // Another program may open the device after us.
    if (kind == StreamKind::TERMINAL && fd >= 0) ioctl(fd, TIOCNXCL);
    if (fd >= 0) close(fd);
    if (pendingFd >= 0) close(pendingFd);
    close(wakeFd);
    fd = pendingFd = wakeFd = -1;
    client = nullptr;
}

// What the rings hold goes now; then what the system holds counts: a TCP
// socket's bytes not yet acknowledged, a terminal's not yet on the wire. A
// socket pair's peer runs in this program and ends with it: its bytes
// have arrived once it has closed its end, after reading to the end (or,
// if it has read them all but does not close, after PEER_SETTLE).
size_t StreamLine::line_finish(bool& counted)
{
    counted = true;
    if (client == nullptr || stream_vanishing()) return 0;
    if (outgoing.size() != 0) stream_write_held();
    const size_t held = outgoing.size() + writing.load();
    if (held != 0) return held;
    int domain = AF_UNSPEC;
    socklen_t size = sizeof domain;
    const bool pair = kind == StreamKind::SOCKET && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
                      domain == AF_UNIX;
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) queued = 0;
    if (!pair) return static_cast<size_t>(std::max(queued, 0));
    if (finishedAt == Clock::time_point::max()) {
        finishedAt = Clock::now();
        shutdown(fd, SHUT_WR);
    }
    pollfd look{fd, 0, 0};
    if (poll(&look, 1, 0) == 1 && (look.revents & POLLHUP) != 0) return 0;
    if (queued == 0 && Clock::now() - finishedAt >= PEER_SETTLE) return 0;
    counted = false;
    return 0;
}

// Paced: when the character after one that was due at `due` may move.
// One that waited for its time keeps the schedule, however late the
// processor came back to it; after a pause the line runs ahead by at most
// CATCH_UP_CHARACTERS. `waiting` ends once the schedule is ahead of now.
StreamLine::Clock::time_point StreamLine::stream_next_due(Clock::time_point due, bool& waiting,
                                                          Clock::time_point now) const
{
    const Clock::time_point from = waiting ? due : std::max(due, now - CATCH_UP_CHARACTERS * characterTime);
    const Clock::time_point next = from + characterTime;
    if (next > now) waiting = false;
    return next;
}

// The processor's thread: when a byte the UART was refused may move.
StreamLine::Clock::time_point StreamLine::stream_due() const
{
    Clock::time_point due = Clock::time_point::max();
    if (!paced) return due;
    if (sendWaiting && !stream_vanishing()) due = sendReadyAt;
    if (receiveWaiting && !dropped) due = std::min(due, receiveReadyAt);
    return due;
}

// The processor idles: what gathered goes out, and the thread may read on.
bool StreamLine::stream_idle()
{
    stream_settle_inbound();
    const bool sent = outgoing.size() != 0;
    if (sent) stream_write_held();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (readBlocked.load(std::memory_order_relaxed) && readBlocked.exchange(false)) stream_signal();
    return sent && !paced;
}

// Either thread: take a side (sending or receiving), if the other does
// not hold it.
bool StreamLine::stream_claim(std::atomic<bool>& held)
{
    return !held.load(std::memory_order_relaxed) && !held.exchange(true, std::memory_order_acquire);
}

void StreamLine::stream_release(std::atomic<bool>& held) { held.store(false, std::memory_order_release); }

// The processor's thread, watching for an answer: a socket line reads
// what came straight into `received`, without blocking, unless the line's
// thread is reading. True when bytes came. The end of the stream and
// failures are left to the thread.
bool StreamLine::stream_read_direct()
{
    if (kind != StreamKind::SOCKET || phase.load(std::memory_order_acquire) != Phase::UP ||
        inputEnded.load(std::memory_order_acquire) || !stream_claim(receivingHeld)) {
        return false;
    }
    size_t room = 0;
    uint8_t* run = received.free_run(room);
    const ssize_t n = room == 0 ? 0 : recv(fd, run, room, MSG_DONTWAIT);
    if (n > 0) received.added(static_cast<size_t>(n));
    stream_release(receivingHeld);
    if (n <= 0) return false;
    if (!readsHanded.load(std::memory_order_relaxed)) readsHanded.store(true, std::memory_order_seq_cst);
    client->line_changed();
    return true;
}

// The processor's thread, before it sleeps: the thread reads again.
void StreamLine::stream_sleeping()
{
    if (readsHanded.load(std::memory_order_seq_cst) && readsHanded.exchange(false)) stream_signal();
}

// The processor's thread, at idle: a socket line writes what gathered
// straight from `outgoing`, without blocking, unless the line's thread is
// writing. False when it could not try; what the socket refused (or a
// failure) is the thread's, as if it had been asked to write it.
bool StreamLine::stream_write_direct()
{
    if (kind != StreamKind::SOCKET || stream_vanishing() || !stream_claim(sendingHeld)) return false;
    bool refused = false;
    while (!refused) {
        size_t size = 0;
        const uint8_t* run = outgoing.filled_run(size);
        if (size == 0) break;
        const ssize_t n = send(fd, run, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        outgoing.taken(static_cast<size_t>(n));
        refused = static_cast<size_t>(n) < size;
    }
    const bool left = outgoing.size() != 0;
    stream_release(sendingHeld);
    if (!left) return true;
    // The thread may have found the sending side held and gone back to
    // wait: wake it whatever `push` says.
    push.store(PUSH_NOW);
    stream_signal();
    return true;
}

// The processor's thread, a paced socket line: what gathers it writes
// itself, at idle or here once the oldest byte has waited PUSH_LATEST, so
// that a byte a millisecond wakes no thread.
void StreamLine::stream_hold(Clock::time_point now)
{
    if (heldSince == Clock::time_point::max()) {
        heldSince = now;
        // A thread that does not tick looks at once, in case the processor
        // neither idles nor sends again.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!ticking.load(std::memory_order_relaxed)) stream_signal();
    } else if (now - heldSince >= PUSH_LATEST) {
        stream_write_held();
    }
}

// The processor's thread: what gathered goes out now, from this thread if
// it can, else from the line's.
void StreamLine::stream_write_held()
{
    heldSince = Clock::time_point::max();
    if (!stream_write_direct()) stream_push(PUSH_NOW);
}

// The processor's thread: tell the line's thread to write what gathered.
// A thread that ticks sees a PUSH_SOON at its next look, unwoken.
void StreamLine::stream_push(Push how)
{
    uint8_t before = push.load();
    while (before < how) {
        if (push.compare_exchange_weak(before, how)) {
            if (how == PUSH_NOW || !ticking.load(std::memory_order_seq_cst)) stream_signal();
            return;
        }
    }
}

// Ends the thread's wait, from any thread.
void StreamLine::stream_signal()
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
}

LineState StreamLine::line_state(std::string& why)
{
    switch (phase.load(std::memory_order_acquire)) {
    case Phase::WAITING:
        return LineState::WAITING;
    case Phase::FAILED:
        why.swap(failure);
        failure.clear();
        return LineState::CLOSED;
    default:
        return dropped ? LineState::CLOSED : LineState::UP;
    }
}

// A pending line's thread: wait for the connection (or the listener's
// client). True once it is there; false when the line stops first or the
// connection fails (the line then stays dropped, and says why).
bool StreamLine::stream_come_up()
{
    for (;;) {
        int waitMs = -1;
        if (pending == Pending::CONNECT) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pendingDeadline - Clock::now());
            waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        if (stopping.load()) return false;
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {pendingFd, static_cast<short>(pending == Pending::ACCEPT ? POLLIN : POLLOUT), 0}};
        const int ready = poll(fds, 2, waitMs);
        const int pollError = errno;
        uint64_t drained = 0;
        [[maybe_unused]] ssize_t got = read(wakeFd, &drained, sizeof drained);
        if (stopping.load()) return false;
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
    pending = Pending::NONE;
    if (connected < 0) {
        failure = why;
        phase.store(Phase::FAILED, std::memory_order_release);
        client->line_changed();
        return false;
    }
    fd = connected;
    phase.store(Phase::UP, std::memory_order_release);
    client->line_modem_inputs(CONNECTED_INPUTS);
    return true;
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
    if (pending != Pending::NONE && !stream_come_up()) return;
    std::vector<uint8_t> out;
    out.reserve(WRITE_CHUNK);
    size_t outDone = 0;
    std::vector<uint8_t> in(READ_CHUNK);
    uint8_t modemSeen = modemPolled ? stream_modem_inputs() : CONNECTED_INPUTS;
    bool soonSeen = false;
    Clock::time_point soonAt{};
    bool recheck = false;  // look at `outgoing` once more, for a byte queued as it was taken
    bool sendingOwn = false;  // this thread holds the sending side
    const bool pacedSocket = paced && kind == StreamKind::SOCKET;
    size_t pacedTail = 0;                 // the outgoing tail at the last look
    Clock::time_point pacedActiveUntil{};  // ticks for a paced socket line until then
    for (;;) {
        if (stopping.load()) return;
        const bool sending = !outputEnded.load();
        const Clock::time_point now = Clock::now();
        if (recheck && push.load() == PUSH_NONE && outgoing.size() != 0) {
            uint8_t none = PUSH_NONE;
            push.compare_exchange_strong(none, PUSH_SOON);
        }
        recheck = false;
        if (pacedSocket) {
            // Bytes the processor holds go now; bytes moving keep the look going.
            const size_t tailNow = outgoing.outlet().tail.load(std::memory_order_acquire);
            if (tailNow != pacedTail) {
                pacedTail = tailNow;
                pacedActiveUntil = now + PACED_ACTIVE;
            }
            uint8_t none = PUSH_NONE;
            if (outgoing.size() != 0) push.compare_exchange_strong(none, PUSH_NOW);
        }
        const uint8_t wanted = push.load();
        uint8_t pushKnown = wanted;  // what this thread last saw in `push`
        bool take = wanted == PUSH_NOW;
        if (wanted == PUSH_SOON) {
            if (!soonSeen) {
                soonSeen = true;
                soonAt = now + PUSH_LATEST;
            }
            take = now >= soonAt || !sending;
        }
        // The processor may be writing for a moment: look again shortly.
        bool sendingBusy = false;
        if (take && outDone == out.size() && !sendingOwn) {
            sendingOwn = stream_claim(sendingHeld);
            sendingBusy = !sendingOwn;
        }
        if (take && outDone == out.size() && sendingOwn) {
            // Cleared before taking, so bytes queued after it ask again.
            push.store(PUSH_NONE);
            pushKnown = PUSH_NONE;
            soonSeen = false;
            out.clear();
            outDone = 0;
            // Counted as being written before they leave the ring, so
            // that line_finish finds them in one or the other.
            writing.store(std::min(outgoing.size(), WRITE_CHUNK));
            const size_t taken = outgoing.pop_some(out, WRITE_CHUNK);
            // Bytes put from now on would not be asked for: the
            // processor shuts the outlet at the news.
            if (outletOpen.load()) client->line_changed();
            if (!sending) out.clear();  // nobody is listening: they vanish
            writing.store(out.size());
            if (out.empty()) {
                stream_release(sendingHeld);
                sendingOwn = false;
            }
            if (taken > 0) {
                recheck = true;
                // Room for the UART's next bytes.
                std::atomic_thread_fence(std::memory_order_seq_cst);
                if (sendBlocked.load(std::memory_order_relaxed) && sendBlocked.exchange(false)) {
                    client->line_changed();
                }
            }
        }
        const bool wantWrite = sending && outDone < out.size();
        // The room as it stands: the processor may read into `received`
        // too, while it holds the receiving side.
        const auto receiveRoom = [&] { return received.capacity() - received.size(); };
        size_t readLimit = 0;
        if (!inputEnded.load()) {
            readLimit = receiveRoom();
            if (readLimit == 0) {
                // Full: the processor wakes the thread once it has taken a good part.
                readBlocked.store(true);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                readLimit = receiveRoom();
                if (readLimit > 0) readBlocked.store(false);
            }
        }
        readLimit = std::min(readLimit, in.size());
        const bool handed = kind == StreamKind::SOCKET && readsHanded.load();
        const bool wantRead = readLimit > 0 && !handed;

        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, 0, 0}};
        if (wantRead) fds[1].events |= POLLIN;
        if (wantWrite) fds[1].events |= POLLOUT;
        const nfds_t count = (wantRead || wantWrite) ? 2 : 1;
        int timeoutMs = modemPolled && !inputEnded.load() ? static_cast<int>(MODEM_POLL.count()) : -1;
        const auto shortly = [&](Clock::time_point at) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(at - now, Clock::duration::zero()));
            const int ms = static_cast<int>(left.count());
            if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
        };
        if (soonSeen && outDone == out.size() && !sendingBusy) shortly(soonAt);
        if (recheck || sendingBusy) shortly(now + PUSH_LATEST);
        if (handed) shortly(now + READ_TICK);
        const bool pacedTicking = pacedSocket && sending && now < pacedActiveUntil;
        if (pacedTicking) shortly(now + PACED_LOOK);
        const bool ticks = handed || pacedTicking;
        // A processor asking for a write wakes the thread unless it ticks
        // (then it is seen at the next look, a READ_TICK or PACED_LOOK
        // later at most); one that asked as it stopped ticking is seen here.
        ticking.store(ticks, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!ticks && (push.load() != pushKnown || (pacedSocket && outgoing.size() != 0))) timeoutMs = 0;
        const int ready = poll(fds, count, timeoutMs);
        if (fds[0].revents & POLLIN) {
            uint64_t drained = 0;
            [[maybe_unused]] ssize_t got = read(wakeFd, &drained, sizeof drained);
        }
        if (stopping.load()) return;
        if (ready < 0 && errno != EINTR) {
            outputEnded.store(true);
            inputEnded.store(true, std::memory_order_release);
            client->line_changed();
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
                writing.store(out.size() - outDone);
                if (outDone == out.size()) {
                    stream_release(sendingHeld);
                    sendingOwn = false;
                }
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                writeFailed = true;
            }
        }
        // After a failed write too: what the peer sent before it went is
        // still to be read.
        // A socket is read without blocking: the processor may have taken
        // what poll saw. Handed, the thread looks at every wake; what it
        // finds the processor was not there to take, so reading is the
        // thread's again.
        const bool look = wantRead ? (events & (POLLIN | POLLERR | POLLHUP)) != 0 : handed && readLimit > 0;
        const bool claimed = look && stream_claim(receivingHeld);
        // Found the processor reading: it watches, and says when it sleeps.
        if (look && !claimed && !handed) readsHanded.store(true, std::memory_order_seq_cst);
        // The processor may have read into `received` since readLimit was
        // worked out: only the room left now is read into.
        const size_t room = claimed ? std::min(readLimit, receiveRoom()) : 0;
        if (claimed && room == 0) stream_release(receivingHeld);
        if (room > 0) {
            const ssize_t n = kind == StreamKind::SOCKET ? recv(fd, in.data(), room, MSG_DONTWAIT)
                                                         : read(fd, in.data(), room);
            const int readError = errno;
            if (n > 0) received.push_some(in.data(), static_cast<size_t>(n));
            stream_release(receivingHeld);
            if (n > 0) {
                if (handed) readsHanded.store(false);
                client->line_changed();
            } else if (n == 0 || (readError != EAGAIN && readError != EWOULDBLOCK && readError != EINTR)) {
                readEnded = true;
            }
        }
        if (writeFailed || readEnded) {
            outputEnded.store(true);
            out.clear();
            outDone = 0;
            writing.store(0);
            if (sendingOwn) stream_release(sendingHeld);
            sendingOwn = false;
            if (readEnded) inputEnded.store(true, std::memory_order_release);
            client->line_changed();  // a held transmitter may go on; the end may be near
        } else if (modemPolled && !inputEnded.load()) {
            const uint8_t now = stream_modem_inputs();
            if (now != modemSeen) {
                modemSeen = now;
                client->line_modem_inputs(now);
            }
        }
    }
}
