/*
 * Plays the far end of a client's connection over loopback TCP and runs the client program against
 * it. The peer is made first, because its port goes into the client's environment; accept_client()
 * must then succeed before receive(), drain() or send() is used. ClientRun hands its work to a
 * ChildProcess with piped input and searches the output that it collects. The free functions build
 * and read the byte strings, files and lines that tests compare.
 */
#include <gtest/gtest.h>

#include "peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0, since poll() would take a negative value as no time limit.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

ScriptedPeer::ScriptedPeer()
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port is left at 0, so the system picks a free one and tests running side by side do not
    // collide; getsockname() below tells which it was.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 1) != 0) {
        throw std::runtime_error("peer: cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

ScriptedPeer::~ScriptedPeer()
{
    if (fd_ >= 0) {
        close(fd_);
    }
    close(listenFd_);
}

void ScriptedPeer::accept_client()
{
    pollfd p{listenFd_, POLLIN, 0};
    // The socket listens from the constructor on, so a client that connects before this call waits
    // in the queue and is not refused.
    if (poll(&p, 1, 20000) != 1) {
        throw std::runtime_error("peer: the client never connected");
    }
    fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    // Sends small answers, such as a single byte, at once and does not hold them back to be joined
    // with later ones.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Bytes ScriptedPeer::receive(size_t count, std::chrono::milliseconds patience)
{
    Bytes got;
    auto deadline = Clock::now() + patience;
    while (got.size() < count) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) != 1) {
            break;
        }
        uint8_t buffer[65536];
        // Never asks for more than is missing, so bytes beyond count stay in the socket for the
        // next receive(). Silence, an error or a closed connection gives a short result, which the
        // caller has to notice by its size or contents.
        size_t want = std::min(sizeof buffer, count - got.size());
        ssize_t n = read(fd_, buffer, want);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

Bytes ScriptedPeer::drain(std::chrono::milliseconds quiet)
{
    Bytes got;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The silence is counted anew after each arrival, so the whole call can last much longer
        // than quiet.
        if (poll(&p, 1, static_cast<int>(quiet.count())) != 1) {
            return got;
        }
        uint8_t buffer[65536];
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            return got;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
}

void ScriptedPeer::send(const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        // Once a ClientRun has started, SIGPIPE is ignored in this process, so a client that has
        // gone makes write() fail here and does not end the test.
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

ClientRun::ClientRun(const std::string& workDir, const std::vector<std::string>& env, const std::string& keys,
                     const std::vector<std::string>& args)
    : ClientRun(workDir, env, std::vector<KeyStep>{{std::chrono::milliseconds(0), keys}}, args)
{
}

namespace {

ChildProcess::Options client_options(const std::string& workDir, const std::vector<std::string>& env,
                                     std::vector<KeyStep> steps)
{
    ChildProcess::Options options;
    options.env = env;
    // Keeps such settings of the surrounding shell out of the run; those in env are added after
    // this filter and stay.
    options.unset = {"TOVREL_*"};
    options.directory = workDir;
    // The keys, then end of input: whatever a command does not take waits
    // for the next prompt.
    options.input = ChildProcess::Input::PIPE;
    options.keys = std::move(steps);
    return options;
}

std::vector<std::string> client_command(const std::vector<std::string>& args,
                                        const std::vector<std::string>& launcher = {})
{
    std::vector<std::string> command = launcher;
    command.push_back(TOVREL_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

} // namespace

ClientRun::ClientRun(const std::string& workDir, const std::vector<std::string>& env, std::vector<KeyStep> steps,
                     const std::vector<std::string>& args)
    : child_(client_command(args), client_options(workDir, env, std::move(steps)))
{
}

ClientRun::ClientRun(const std::string& workDir, const std::vector<std::string>& env, std::vector<KeyStep> steps,
                     const std::vector<std::string>& args, const std::vector<std::string>& launcher)
    : child_(client_command(args, launcher), client_options(workDir, env, std::move(steps)))
{
}

bool ClientRun::wait_for(const std::string& text, std::chrono::milliseconds patience)
{
    return child_.wait_until([&] { return child_.output().find(text) != std::string::npos; }, patience);
}

// With no patience a client still running is killed at once, without the SIGTERM and the five
// seconds of ChildProcess's destructor. After an earlier finish() this changes nothing.
ClientRun::~ClientRun()
{
    finish(std::chrono::milliseconds(0));
}

int ClientRun::finish(std::chrono::milliseconds patience)
{
    int status = child_.finish(patience);
    // A kill by signal 9 arrives as 137 and becomes -1, while a client that itself exits with 137
    // keeps that number.
    return child_.signalled() ? -1 : status;
}

Bytes bytes_of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A linear congruential generator whose 32-bit arithmetic wraps: the same seed gives the same
// bytes on every run, and a shorter block is the start of a longer one. The top byte is taken
// because the low bits of such a generator repeat soon. Adding 1 keeps seed 0 from starting at 0.
Bytes pattern_block(size_t size, uint8_t seed)
{
    Bytes block(size);
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (auto& b : block) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return block;
}

// A file that cannot be opened gives an empty result, just as an empty file does.
Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> output_lines(const std::string& transcript)
{
    std::vector<std::string> lines;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line)) {
        // rfind() from position 0 looks only at the line's start: "-> x" is dropped, "a -> b" is
        // kept.
        if (line.rfind("->", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

Bytes question_name()
{
    // One byte and the 11 letters of the name make the 12 bytes that serve_seed_question()
    // receives.
    return concat({{0x01}, bytes_of("tovrel.link")});
}

// The steps must keep this order, as each receive() takes the bytes that follow the last. A
// mismatch is recorded and the exchange goes on.
void serve_seed_question(ScriptedPeer& peer)
{
    EXPECT_EQ(peer.receive(2), (Bytes{7, 12}));
    peer.send_ack();
    EXPECT_EQ(peer.receive(12), question_name());
    peer.send({0, 0, 0, 0, 0});
    EXPECT_EQ(peer.receive(1), Bytes{0});
}
