// The protocol floor: the client's byte exchanges spoken straight on a TCP
// socket, with no emulated PC, no driver and no console, for the transfer
// benchmark to compare with. Reads go through a large buffer, and what is
// to be sent is gathered until the next read needs the answer; every
// exchange is otherwise the one the client makes.
//
//   tovrel-floor HOST:PORT getfile NAME OUT | sendfile IN NAME
//                          | getdisk OUT | senddisk IN
//
// Exit status 0 when the exchange completed, 1 otherwise.
#include <arpa/inet.h>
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
#include <fstream>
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
constexpr size_t TRACK_SIZE = 5632;
constexpr int TRACKS = 160;
constexpr uint8_t END_WRITE_OTHER = 0;
constexpr size_t READ_BUFFER = 64 * 1024;

int peer = -1;
std::vector<uint8_t> outBuffer;
std::vector<uint8_t> inBuffer(READ_BUFFER);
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

void send_bytes(const uint8_t* data, size_t size) { outBuffer.insert(outBuffer.end(), data, data + size); }

void send_two(uint8_t a, uint8_t b)
{
    const uint8_t bytes[2] = {a, b};
    send_bytes(bytes, 2);
}

void receive_bytes(uint8_t* data, size_t size)
{
    while (size > 0) {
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

void reset_input() { inStart = inEnd = 0; }

void connect_to(const std::string& where)
{
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) fail("expected HOST:PORT");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(where.substr(0, colon).c_str(), where.substr(colon + 1).c_str(), &hints, &found) != 0) {
        fail("cannot find the host");
    }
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

std::vector<uint8_t> read_file(const char* path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) fail("cannot open the file to send");
    std::vector<uint8_t> bytes(static_cast<size_t>(file.tellg()));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        fail("cannot read the file to send");
    }
    return bytes;
}

void write_file(const char* path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) fail("cannot write the file");
}

void send_one(uint8_t byte) { send_bytes(&byte, 1); }

void get_file(const std::string& name, const char* out)
{
    reset_input();
    send_two(OP_GET_FILE, static_cast<uint8_t>(name.size()));
    wait_ack();
    reset_input();
    send_bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    wait_ack();
    uint8_t sizeBytes[4];
    receive_bytes(sizeBytes, 4);
    const uint32_t size = (uint32_t{sizeBytes[0]} << 24) | (uint32_t{sizeBytes[1]} << 16) |
                          (uint32_t{sizeBytes[2]} << 8) | sizeBytes[3];
    send_one(ACK);
    std::vector<uint8_t> bytes(size);
    for (size_t done = 0; done < size; done += TRACK_SIZE) {
        const size_t block = std::min(TRACK_SIZE, size - done);
        receive_bytes(bytes.data() + done, block);
        send_one(ACK);
    }
    write_file(out, bytes);
}

void send_file(const char* in, const std::string& name)
{
    const std::vector<uint8_t> bytes = read_file(in);
    reset_input();
    send_two(OP_PUT_FILE, static_cast<uint8_t>(name.size()));
    wait_ack();
    reset_input();
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    std::vector<uint8_t> header = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                   static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    header.insert(header.end(), name.begin(), name.end());
    send_bytes(header.data(), header.size());
    wait_ack();
    for (size_t done = 0; done < bytes.size(); done += TRACK_SIZE) {
        send_bytes(bytes.data() + done, std::min(TRACK_SIZE, bytes.size() - done));
        wait_ack();
    }
}

void get_disk(const char* out)
{
    std::vector<uint8_t> image(TRACKS * TRACK_SIZE);
    for (int t = 0; t < TRACKS; ++t) {
        reset_input();
        send_two(OP_READ_TRACK, static_cast<uint8_t>(t));
        wait_ack();
        receive_bytes(image.data() + t * TRACK_SIZE, TRACK_SIZE);
        send_one(ACK);
    }
    set_motor(0);
    write_file(out, image);
}

void send_disk(const char* in)
{
    const std::vector<uint8_t> image = read_file(in);
    if (image.size() < TRACKS * TRACK_SIZE) fail("the image is too short");
    for (int t = 0; t < TRACKS; ++t) {
        reset_input();
        send_two(OP_WRITE_TRACK, static_cast<uint8_t>(t));
        wait_ack();
        send_bytes(image.data() + t * TRACK_SIZE, TRACK_SIZE);
        wait_ack();
    }
    reset_input();
    send_two(OP_END_WRITE, END_WRITE_OTHER);
    wait_ack();
    set_motor(0);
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
    flush();
    close(peer);
    return 0;
}
