// A test client on one end of a socket pair, the simulated AMIGA serving the
// other end on a thread. Every read waits for its bytes with a generous
// deadline, so a silent server fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/log.h"
#include "sim/options.h"
#include "sim/protocol.h"
#include "sim/session.h"
#include "sim/state.h"
#include "tests/support/temp_dir.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// Applies to each single wait for data, not to a whole transfer. A slow server that keeps sending
// does not run into it.
constexpr int READ_DEADLINE_MS = 20000;

using ::TempDir;

// Returns an empty vector for a file that cannot be opened, without failing the test. The stream
// buffer iterators take every byte as it is, white space included.
inline Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces an existing file.
inline void write_file(const std::string& path, const Bytes& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Returns the lines without their line ends, and none at all for a file that cannot be opened.
inline std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Bytes that differ from position to position and from seed to seed.
inline Bytes pattern(std::size_t size, std::uint8_t seed)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes, and 5632 is a multiple of 256, so all blocks would
        // look alike. The term i / 251 prevents that: with seed 9, byte 0 is 9 but byte 5632 is 9
        // + 22 = 31, so swapped blocks are noticed.
        data[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 251) & 0xff);
    }
    return data;
}

// Reads exactly size bytes from fd; fails the test at the deadline.
inline Bytes read_exactly(int fd, std::size_t size)
{
    Bytes data;
    // A stream may hand over fewer bytes than asked for, so reading goes on until the count is
    // reached.
    while (data.size() < size) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, READ_DEADLINE_MS) <= 0) {
            ADD_FAILURE() << "no byte within the deadline; have " << data.size() << " of " << size;
            return data;
        }
        std::uint8_t buffer[8192];
        // Never asks for more than is still missing, so the start of the next answer stays in the
        // stream for the next call.
        ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, size - data.size()));
        if (got <= 0) {
            ADD_FAILURE() << "stream closed; have " << data.size() << " of " << size;
            // Returns what has arrived so far. A caller that indexes into the result has to check
            // its size first.
            return data;
        }
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
}

// Everything until the stream closes.
inline Bytes read_to_end(int fd)
{
    Bytes data;
    while (true) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, READ_DEADLINE_MS) <= 0) {
            ADD_FAILURE() << "stream not closed within the deadline";
            return data;
        }
        std::uint8_t buffer[8192];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A failed read counts as the end too, since a terminal whose other side is gone may
        // report an error instead of zero bytes.
        if (got <= 0) {
            return data;
        }
        data.insert(data.end(), buffer, buffer + got);
    }
}

inline void write_all(int fd, const Bytes& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE would end the
        // whole test program.
        ssize_t written = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        // Terminals are no sockets and refuse send, so for them the same bytes go out with write.
        if (written < 0 && errno == ENOTSOCK) {
            written = ::write(fd, data.data() + done, data.size() - done);
        }
        if (written <= 0) {
            ADD_FAILURE() << "cannot send to the server";
            return;
        }
        // A call may accept only part of the data, and the next round continues behind it.
        done += static_cast<std::size_t>(written);
    }
}

// Highest byte first, as the protocol sends sizes: 12000 is 0x2ee0 and becomes 0, 0, 0x2e, 0xe0.
inline Bytes size_bytes(std::uint32_t size)
{
    return {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size)};
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The client's side of one session with a server on a thread.
class SimLine {
public:
    // Opens state and log before the thread starts, as the session uses both from its first
    // moment.
    explicit SimLine(SimOptions options = {}) : options_(options)
    {
        std::string error;
        if (!state_.open(stateDir_.path(), error)) {
            ADD_FAILURE() << error;
        }
        log_ = SimLog::open_file(logDir_.path() + "/sim.log", error);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            ADD_FAILURE() << "no socket pair";
        }
        client_ = fds[0];
        // The descriptor is captured by value because fds is gone when the constructor returns.
        // The thread closes its own end after the session, which is how the client sees the stream
        // end.
        server_ = std::thread([this, fd = fds[1]] {
            end_ = sim_serve_session(fd, state_, options_, *log_);
            ::close(fd);
        });
    }

    ~SimLine()
    {
        // Joins the thread before any member it uses is destroyed; destroying a std::thread that
        // is still joinable would end the process.
        finish();
        ::close(client_);
    }

    // The server thread holds a pointer to this object, so it must stay where it is.
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    const SimState& state() const { return state_; }
    std::string files(const std::string& path) const { return state_.files_path() + "/" + path; }

    void send(const Bytes& data) { write_all(client_, data); }
    Bytes receive(std::size_t size) { return read_exactly(client_, size); }

    // The server's next byte must be ACK.
    void expect_ack()
    {
        Bytes byte = receive(1);
        ASSERT_EQ(byte, Bytes{sim::ACK});
    }

    // What the server sends until it closes the stream by itself.
    Bytes read_until_closed() { return read_to_end(client_); }

    // Ends the client's side and waits for the server; returns what the
    // server sent after the last byte taken, which should be nothing.
    Bytes finish()
    {
        // Makes a second call harmless, such as the destructor's after a test has already called
        // this.
        if (!server_.joinable()) {
            return {};
        }
        ::shutdown(client_, SHUT_WR);
        // Only the sending direction was shut, so the rest can still be read. It is read before
        // the join because a server blocked on a full socket buffer would never finish.
        Bytes rest = read_to_end(client_);
        server_.join();
        return rest;
    }

    // Written by the server thread, so it is meaningful only after finish() has joined it.
    SessionEnd end() const { return end_; }
    std::vector<std::string> log() const { return read_lines(logDir_.path() + "/sim.log"); }

    // --- whole exchanges as the client runs them ---

    Bytes read_track(int track)
    {
        send({sim::OP_READ_TRACK, std::uint8_t(track)});
        expect_ack();
        Bytes data = receive(sim::TRACK_SIZE);
        // The exchange ends with this ACK; without it the server would still be waiting when the
        // next request arrives.
        send({sim::ACK});
        return data;
    }

    // The first ACK accepts the request, the second the complete track. data has to be exactly one
    // track long.
    void write_track(int track, const Bytes& data)
    {
        send({sim::OP_WRITE_TRACK, std::uint8_t(track)});
        expect_ack();
        send(data);
        expect_ack();
    }

    Bytes get_file(const std::string& name)
    {
        send({sim::OP_GET_FILE, std::uint8_t(name.size())});
        expect_ack();
        send(Bytes(name.begin(), name.end()));
        expect_ack();
        Bytes sizeBytes = receive(sim::FILE_SIZE_BYTES);
        // Guards the four indexes below against a short answer.
        if (sizeBytes.size() != sim::FILE_SIZE_BYTES) {
            return {};
        }
        std::uint32_t size = std::uint32_t(sizeBytes[0]) << 24 | std::uint32_t(sizeBytes[1]) << 16 |
                             std::uint32_t(sizeBytes[2]) << 8 | sizeBytes[3];
        send({sim::ACK});
        Bytes data;
        while (data.size() < size) {
            // Asks for a full block or for what is left: 12000 bytes come as 5632, 5632 and 736,
            // each confirmed by its own ACK.
            Bytes block = receive(std::min<std::size_t>(sim::TRACK_SIZE, size - data.size()));
            data.insert(data.end(), block.begin(), block.end());
            send({sim::ACK});
        }
        return data;
    }

    void put_file(const std::string& name, const Bytes& data)
    {
        send({sim::OP_PUT_FILE, std::uint8_t(name.size())});
        expect_ack();
        // Size and name travel together after the opening and share one ACK.
        send(concat({size_bytes(std::uint32_t(data.size())), Bytes(name.begin(), name.end())}));
        expect_ack();
        // Each block must be acknowledged before the next is sent. With empty data the loop does
        // not run and the exchange ends with the ACK above.
        for (std::size_t offset = 0; offset < data.size(); offset += sim::TRACK_SIZE) {
            std::size_t part = std::min<std::size_t>(sim::TRACK_SIZE, data.size() - offset);
            send(Bytes(data.begin() + offset, data.begin() + offset + part));
            expect_ack();
        }
    }

private:
    // The folders are declared before the state and the log, so they are destroyed after them.
    TempDir stateDir_;
    TempDir logDir_;
    SimOptions options_;
    SimState state_;
    std::unique_ptr<SimLog> log_;
    int client_ = -1;
    std::thread server_;
    // Has its value before the constructor body starts the thread that overwrites it.
    SessionEnd end_ = SessionEnd::Closed;
};

}  // namespace simtest
