// A blocking AMIGA end for the transfer benchmark: it serves the exchanges
// the way an emulator or a real AMIGA does, one plain blocking read at a
// time, never spinning. With --spin US it looks for the answer that long
// after each send before it blocks, as the simulator's answer spin does.
//
//   tovrel-block-peer DIR [--spin US]
//
// Listens on a free loopback port, prints "listening 127.0.0.1:PORT", and
// serves clients one after another until it is stopped. DIR/df0.adf is the
// disk (read at start, each written track stored), DIR/files holds the files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t ACK = 0;
constexpr uint8_t OP_READ_TRACK = 1;
constexpr uint8_t OP_MOTOR = 2;
constexpr uint8_t OP_QUIT = 3;
constexpr uint8_t OP_WRITE_TRACK = 4;
constexpr uint8_t OP_PUT_FILE = 5;
constexpr uint8_t OP_END_WRITE = 6;
constexpr uint8_t OP_GET_FILE = 7;
constexpr size_t TRACK_SIZE = 5632;
constexpr int TRACKS = 160;
constexpr size_t SIZE_BYTES = 4;
constexpr size_t READ_BUFFER = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Serves one client at a time. in[start, end) holds bytes received but not yet consumed; start ==
// end means none are left.
struct Peer {
    int fd = -1;
    std::chrono::microseconds spin{0};
    bool sent = false;   // sent since the last read
    uint8_t in[READ_BUFFER];
    size_t start = 0;
    size_t end = 0;
};

Peer peer;
std::string diskPath;
std::string filesDir;
std::vector<uint8_t> disk(TRACKS * TRACK_SIZE);

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "tovrel-block-peer: %s\n", what);
    std::exit(1);
}

// False once the client has gone.
bool fill()
{
    // A poll with zero timeout returns at once, so this spins until data, an error or the deadline
    // ends it. If nothing came in time, the recv below blocks as usual.
    if (peer.sent && peer.spin.count() > 0) {
        const Clock::time_point until = Clock::now() + peer.spin;
        pollfd look{peer.fd, POLLIN, 0};
        while (poll(&look, 1, 0) == 0 && Clock::now() < until) {
        }
    }
    peer.sent = false;
    // Overwrites the buffer from its beginning, so fill may run only when everything in it is
    // consumed, as receive makes sure.
    const ssize_t n = recv(peer.fd, peer.in, sizeof peer.in, 0);
    if (n <= 0) return false;
    peer.start = 0;
    peer.end = static_cast<size_t>(n);
    return true;
}

// Delivers exactly size bytes, or false when the client goes first. With 100 bytes buffered and
// 5632 wanted, it copies 100, refills and goes on; whatever a refill brings beyond the need stays
// for the next call.
bool receive(uint8_t* data, size_t size)
{
    while (size > 0) {
        if (peer.start == peer.end && !fill()) return false;
        const size_t take = std::min(size, peer.end - peer.start);
        std::memcpy(data, peer.in + peer.start, take);
        peer.start += take;
        data += take;
        size -= take;
    }
    return true;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection into
// an error return instead of a SIGPIPE that would end the program.
bool send_bytes(const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(peer.fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    peer.sent = true;
    return true;
}

bool send_ack() { return send_bytes(&ACK, 1); }

bool wait_ack()
{
    uint8_t byte = 1;
    while (byte != ACK) {
        if (!receive(&byte, 1)) return false;
    }
    return true;
}

// The ACK and the track go out as one block. A track number of 160 or more is answered with zeros,
// since the initializer clears the rest of block.
bool read_track(int track)
{
    uint8_t block[1 + TRACK_SIZE] = {ACK};
    if (track < TRACKS) std::memcpy(block + 1, disk.data() + track * TRACK_SIZE, TRACK_SIZE);
    return send_bytes(block, sizeof block) && wait_ack();
}

// The first ACK asks for the data, the second follows the store. For a track number past the disk
// the block is still read, which keeps the byte stream in step, but it is not stored.
bool write_track(int track)
{
    uint8_t block[TRACK_SIZE];
    if (!send_ack() || !receive(block, sizeof block)) return false;
    if (track < TRACKS) {
        std::memcpy(disk.data() + track * TRACK_SIZE, block, TRACK_SIZE);
        // No O_TRUNC, so the other tracks in the image stay. Track 2 is written at byte 11264.
        const int fd = open(diskPath.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0 || pwrite(fd, block, TRACK_SIZE, static_cast<off_t>(track * TRACK_SIZE)) != TRACK_SIZE) {
            fail("cannot store the track");
        }
        close(fd);
    }
    return send_ack();
}

bool get_file(int length)
{
    std::string name(static_cast<size_t>(length), '\0');
    if (!send_ack() || !receive(reinterpret_cast<uint8_t*>(name.data()), name.size())) return false;
    const int fd = open((filesDir + "/" + name).c_str(), O_RDONLY);
    // A file that does not open is answered as one of size 0, so no blocks follow. The seek does
    // not disturb the reads, since pread takes its own offset.
    const off_t size = fd < 0 ? 0 : lseek(fd, 0, SEEK_END);
    // Most significant byte first: 6000 goes as 0, 0, 0x17, 0x70, and the file then as blocks of
    // 5632 and 368 bytes.
    const uint8_t sizeBytes[SIZE_BYTES] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    bool ok = send_ack() && send_bytes(sizeBytes, SIZE_BYTES) && wait_ack();
    uint8_t block[TRACK_SIZE];
    for (off_t done = 0; ok && done < size; done += TRACK_SIZE) {
        const size_t part = static_cast<size_t>(std::min<off_t>(TRACK_SIZE, size - done));
        if (pread(fd, block, part, done) != static_cast<ssize_t>(part)) fail("cannot read the file");
        ok = send_bytes(block, part) && wait_ack();
    }
    if (fd >= 0) close(fd);
    return ok;
}

// After the first ACK the size and the name come together, size first; length counts the name
// alone.
bool put_file(int length)
{
    uint8_t sizeBytes[SIZE_BYTES];
    std::string name(static_cast<size_t>(length), '\0');
    if (!send_ack() || !receive(sizeBytes, SIZE_BYTES) ||
        !receive(reinterpret_cast<uint8_t*>(name.data()), name.size())) {
        return false;
    }
    const uint32_t size = uint32_t{sizeBytes[0]} << 24 | uint32_t{sizeBytes[1]} << 16 |
                          uint32_t{sizeBytes[2]} << 8 | sizeBytes[3];
    const int fd = open((filesDir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("cannot store the file");
    bool ok = send_ack();
    uint8_t block[TRACK_SIZE];
    for (uint32_t done = 0; ok && done < size; done += TRACK_SIZE) {
        const size_t part = std::min<size_t>(TRACK_SIZE, size - done);
        // The client sends the next block while this one is written; the
        // last is written before its ACK, so that the file is whole by then.
        const bool last = done + part == size;
        // With 6000 bytes, the block of 5632 is ACKed and then written, the block of 368 written
        // and then ACKed. An empty file skips the loop and gets just the ACK above.
        ok = receive(block, part) && (last || send_ack());
        if (ok && write(fd, block, part) != static_cast<ssize_t>(part)) fail("cannot store the file");
        ok = ok && (!last || send_ack());
    }
    close(fd);
    return ok;
}

void serve()
{
    // Bytes left over from the previous client must not be read as this one's commands.
    peer.start = peer.end = 0;
    peer.sent = false;
    uint8_t exchange[2];
    while (receive(exchange, 1)) {
        // A stray ACK or a byte that is no operation is dropped without taking a parameter byte.
        if (exchange[0] == ACK || exchange[0] > OP_GET_FILE) continue;
        if (!receive(exchange + 1, 1)) return;
        const int parameter = exchange[1];
        bool ok = true;
        switch (exchange[0]) {
        case OP_READ_TRACK: ok = read_track(parameter); break;
        case OP_WRITE_TRACK: ok = write_track(parameter); break;
        case OP_GET_FILE: ok = get_file(parameter); break;
        case OP_PUT_FILE: ok = put_file(parameter); break;
        case OP_MOTOR:
        case OP_END_WRITE: ok = send_ack(); break;
        case OP_QUIT: send_ack(); return;
        default: break;
        }
        if (!ok) return;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--spin") == 0)) {
        fail("usage: tovrel-block-peer DIR [--spin US]");
    }
    diskPath = std::string(argv[1]) + "/df0.adf";
    filesDir = std::string(argv[1]) + "/files";
    if (argc == 4) peer.spin = std::chrono::microseconds(std::atol(argv[3]));
    // Without an image the disk starts as zeros. Of a longer file only the first 901120 bytes are
    // read, 160 tracks of 5632.
    if (FILE* image = std::fopen(diskPath.c_str(), "rb")) {
        if (std::fread(disk.data(), 1, disk.size(), image) != disk.size()) fail("the disk image is too short");
        std::fclose(image);
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so bind picks a free one and getsockname reads back which.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("cannot listen");
    }
    std::printf("listening 127.0.0.1:%d\n", ntohs(address.sin_port));
    // Into a pipe stdout is fully buffered, and the loop below does not end, so a reader waiting
    // for the port would not get it otherwise.
    std::fflush(stdout);
    while (true) {
        peer.fd = accept(listener, nullptr, nullptr);
        if (peer.fd < 0) continue;
        const int on = 1;
        // Lets the one-byte ACKs go at once; Nagle's algorithm could hold them back until earlier
        // data is acknowledged.
        setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve();
        close(peer.fd);
    }
}
