// The protocol floor: the client's byte exchanges spoken straight on a TCP
// socket, with no emulated PC, no driver and no console, for the transfer
// benchmark to compare with. Reads go through a large buffer, and what is
// to be sent is gathered until the next read needs the answer; every
// exchange is otherwise the one the client makes, each block written to
// the file before its ACK or read from it before it goes, as there.
//
//   tovrel-floor HOST:PORT getfile NAME OUT | sendfile IN NAME
//                          | getdisk OUT | senddisk IN
//
// Exit status 0 when the exchange completed, 1 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t ACK = 0;
constexpr uint8_t OP_READ_TRACK = 1;
constexpr uint8_t OP_MOTOR = 2;
constexpr uint8_t OP_WRITE_TRACK = 4;
constexpr uint8_t OP_PUT_FILE = 5;
constexpr uint8_t OP_END_WRITE = 6;
constexpr uint8_t OP_GET_FILE = 7;
// Also the block size of file transfers. No block carries its length, so both ends must cut at the
// same size.
constexpr size_t TRACK_SIZE = 5632;
constexpr int TRACKS = 160;
constexpr uint8_t END_WRITE_OTHER = 0;
constexpr size_t READ_BUFFER = 64 * 1024;

int peer = -1;
// Bytes gathered to send. receive_bytes empties it before it blocks, and main once more at the
// end.
std::vector<uint8_t> outBuffer;
std::vector<uint8_t> inBuffer(READ_BUFFER);
// inBuffer[inStart, inEnd) holds received bytes not yet consumed.
size_t inStart = 0;
size_t inEnd = 0;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "tovrel-floor: %s\n", what);
    std::exit(1);
}

void flush()
{
    const uint8_t* data = outBuffer.data();
    size_t size = outBuffer.size();
    while (size > 0) {
        const ssize_t n = send(peer, data, size, MSG_NOSIGNAL);
        if (n <= 0) fail("the peer went while sending");
        data += n;
        size -= static_cast<size_t>(n);
    }
    outBuffer.clear();
}

// Only copies into outBuffer, so the caller may reuse its block at once; nothing goes out until
// flush.
void send_bytes(const uint8_t* data, size_t size) { outBuffer.insert(outBuffer.end(), data, data + size); }

void send_two(uint8_t a, uint8_t b)
{
    const uint8_t bytes[2] = {a, b};
    send_bytes(bytes, 2);
}

void receive_bytes(uint8_t* data, size_t size)
{
    while (size > 0) {
        // Whatever is gathered goes out before recv can block, because the peer may be waiting for
        // just those bytes. While the buffer still holds input, no flush happens.
        if (inStart == inEnd) {
            flush();
            const ssize_t n = recv(peer, inBuffer.data(), inBuffer.size(), 0);
            if (n <= 0) fail("the peer went while receiving");
            inStart = 0;
            inEnd = static_cast<size_t>(n);
        }
        const size_t take = std::min(size, inEnd - inStart);
        std::memcpy(data, inBuffer.data() + inStart, take);
        inStart += take;
        data += take;
        size -= take;
    }
}

// Bytes other than 0 before the ACK are dropped, as the client drops them.
void wait_ack()
{
    uint8_t byte = 1;
    while (byte != ACK) receive_bytes(&byte, 1);
}

// Drops bytes already read into the buffer, not those still in the socket. It comes before a
// request is gathered, so that a leftover 0 in the buffer is not taken for the request's ACK.
void reset_input() { inStart = inEnd = 0; }

void connect_to(const std::string& where)
{
    // The last colon splits, so that ::1:7000 gives host ::1 and port 7000.
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) fail("expected HOST:PORT");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(where.substr(0, colon).c_str(), where.substr(colon + 1).c_str(), &hints, &found) != 0) {
        fail("cannot find the host");
    }
    // Takes the first address found, IPv4 or IPv6, and tries no other.
    peer = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (peer < 0 || connect(peer, found->ai_addr, found->ai_addrlen) != 0) fail("cannot connect");
    freeaddrinfo(found);
    const int on = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void set_motor(uint8_t on)
{
    reset_input();
    send_two(OP_MOTOR, on);
    wait_ack();
}

void send_one(uint8_t byte) { send_bytes(&byte, 1); }

// Like the client, each block goes to the file before its ACK, and each
// block to send is read from the file first.
int open_out(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("cannot write the file");
    return fd;
}

// A short write counts as a failure. The offset is explicit, so the file position plays no part.
void write_at(int fd, const uint8_t* data, size_t size, off_t at)
{
    if (pwrite(fd, data, size, at) != static_cast<ssize_t>(size)) fail("cannot write the file");
}

void read_at(int fd, uint8_t* data, size_t size, off_t at)
{
    if (pread(fd, data, size, at) != static_cast<ssize_t>(size)) fail("cannot read the file to send");
}

int open_in(const char* path, off_t& size)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) fail("cannot open the file to send");
    // Leaves the position at the end, which does not matter because read_at gives its own offset.
    size = lseek(fd, 0, SEEK_END);
    return fd;
}

void get_file(const std::string& name, const char* out)
{
    const int fd = open_out(out);
    reset_input();
    // The request carries just the name's length; the name itself waits for the ACK, when the peer
    // knows how much to read.
    send_two(OP_GET_FILE, static_cast<uint8_t>(name.size()));
    wait_ack();
    reset_input();
    send_bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    wait_ack();
    uint8_t sizeBytes[4];
    receive_bytes(sizeBytes, 4);
    // Most significant byte first: 0, 0, 0x17, 0x70 is 6000, taken as blocks of 5632 and 368
    // bytes.
    const uint32_t size = (uint32_t{sizeBytes[0]} << 24) | (uint32_t{sizeBytes[1]} << 16) |
                          (uint32_t{sizeBytes[2]} << 8) | sizeBytes[3];
    send_one(ACK);
    uint8_t block[TRACK_SIZE];
    for (size_t done = 0; done < size; done += TRACK_SIZE) {
        const size_t part = std::min(TRACK_SIZE, size - done);
        receive_bytes(block, part);
        write_at(fd, block, part, static_cast<off_t>(done));
        // Stays gathered until the next block is read. After the last block no read follows, so
        // the flush in main sends it.
        send_one(ACK);
    }
    close(fd);
}

void send_file(const char* in, const std::string& name)
{
    off_t fileSize = 0;
    const int fd = open_in(in, fileSize);
    reset_input();
    send_two(OP_PUT_FILE, static_cast<uint8_t>(name.size()));
    wait_ack();
    reset_input();
    const uint32_t size = static_cast<uint32_t>(fileSize);
    // Size and name form one message with one ACK: a file under a name of 3 characters has a
    // header of 7 bytes.
    std::vector<uint8_t> header = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                   static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    header.insert(header.end(), name.begin(), name.end());
    send_bytes(header.data(), header.size());
    wait_ack();
    uint8_t block[TRACK_SIZE];
    for (size_t done = 0; done < size; done += TRACK_SIZE) {
        const size_t part = std::min(TRACK_SIZE, size - done);
        read_at(fd, block, part, static_cast<off_t>(done));
        send_bytes(block, part);
        // This is also what sends the block: with the input buffer empty, the read flushes before
        // it waits.
        wait_ack();
    }
    close(fd);
}

void get_disk(const char* out)
{
    const int fd = open_out(out);
    uint8_t track[TRACK_SIZE];
    for (int t = 0; t < TRACKS; ++t) {
        reset_input();
        send_two(OP_READ_TRACK, static_cast<uint8_t>(t));
        wait_ack();
        receive_bytes(track, TRACK_SIZE);
        write_at(fd, track, TRACK_SIZE, static_cast<off_t>(t) * TRACK_SIZE);
        // Goes out together with the next request: after track 0 the peer gets ACK, OP_READ_TRACK
        // and 1 in one flush. The last one goes with the motor request.
        send_one(ACK);
    }
    set_motor(0);
    close(fd);
}

void send_disk(const char* in)
{
    off_t size = 0;
    const int fd = open_in(in, size);
    // Checked before the first request, so a short image changes no track on the peer. Bytes past
    // track 159 are not sent.
    if (size < static_cast<off_t>(TRACKS * TRACK_SIZE)) fail("the image is too short");
    uint8_t track[TRACK_SIZE];
    for (int t = 0; t < TRACKS; ++t) {
        read_at(fd, track, TRACK_SIZE, static_cast<off_t>(t) * TRACK_SIZE);
        reset_input();
        send_two(OP_WRITE_TRACK, static_cast<uint8_t>(t));
        // The peer must ACK the request before the track goes; the second ACK below answers the
        // data.
        wait_ack();
        send_bytes(track, TRACK_SIZE);
        wait_ack();
    }
    reset_input();
    send_two(OP_END_WRITE, END_WRITE_OTHER);
    wait_ack();
    set_motor(0);
    close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) fail("usage: tovrel-floor HOST:PORT getfile NAME OUT | sendfile IN NAME | getdisk OUT | senddisk IN");
    connect_to(argv[1]);
    const std::string command = argv[2];
    if (command == "getfile" && argc == 5) {
        get_file(argv[3], argv[4]);
    } else if (command == "sendfile" && argc == 5) {
        send_file(argv[3], argv[4]);
    } else if (command == "getdisk" && argc == 4) {
        get_disk(argv[3]);
    } else if (command == "senddisk" && argc == 4) {
        send_disk(argv[3]);
    } else {
        fail("unknown command");
    }
    // getfile ends on an ACK that no read has flushed; without this the socket would close with
    // the peer still waiting for it. The other commands end on wait_ack.
    flush();
    close(peer);
    return 0;
}
