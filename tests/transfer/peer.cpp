#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
    if (poll(&p, 1, 20000) != 1) {
        throw std::runtime_error("peer: the client never connected");
    }
    fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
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

ClientRun::ClientRun(const std::string& workDir, const std::vector<std::string>& env, std::vector<KeyStep> steps,
                     const std::vector<std::string>& args)
{
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("client: no pipes");
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TOVREL_", 7) != 0) {
            environment.emplace_back(*e);
        }
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{TOVREL_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    if (posix_spawn(&pid_, TOVREL_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("client: cannot start " TOVREL_BINARY);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    outFd_ = out[0];
    // The keys, then end of input: whatever a command does not take waits
    // for the next prompt.
    signal(SIGPIPE, SIG_IGN);
    int inFd = in[1];
    typist_ = std::thread([inFd, steps = std::move(steps)] {
        for (const KeyStep& step : steps) {
            std::this_thread::sleep_for(step.after);
            size_t done = 0;
            while (done < step.keys.size()) {
                ssize_t n = write(inFd, step.keys.data() + done, step.keys.size() - done);
                if (n <= 0) {
                    close(inFd);
                    return;
                }
                done += static_cast<size_t>(n);
            }
        }
        close(inFd);
    });
}

ClientRun::~ClientRun()
{
    if (!finished_) {
        finish(std::chrono::milliseconds(0));
    }
    if (typist_.joinable()) {
        typist_.join();
    }
    close(outFd_);
}

int ClientRun::finish(std::chrono::milliseconds patience)
{
    if (finished_) {
        return status_;
    }
    auto deadline = Clock::now() + patience;
    for (;;) {
        pollfd p{outFd_, POLLIN, 0};
        int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready != 1) {
            kill(pid_, SIGKILL);
            break;
        }
        char buffer[65536];
        ssize_t n = read(outFd_, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        transcript_.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    if (typist_.joinable()) {
        typist_.join();
    }
    finished_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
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

std::string make_temp_dir()
{
    char pattern[] = "/tmp/tovrel-test.XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        throw std::runtime_error("no temporary directory");
    }
    return dir;
}

std::vector<std::string> output_lines(const std::string& transcript)
{
    std::vector<std::string> lines;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("->", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}
