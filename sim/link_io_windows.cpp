// The line's bytes on Windows: a Winsock socket, or a COM port's handle
// (sim_open_device), told apart as POSIX tells a socket from a device: by
// the socket call that refuses anything else.
#include "sim/link_io.h"

#include <winsock2.h>
#include <windows.h>

#include <chrono>

namespace {

constexpr int QUIT_LINGER_MS = 1000;   // time a client has to close after its quit
constexpr long MS_PER_SECOND = 1000;
constexpr int SEND_MOST = 1 << 30;

SOCKET socket_of(int link)
{
    return static_cast<SOCKET>(static_cast<std::intptr_t>(link));
}

HANDLE handle_of(int link)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(link));
}

int chunk(std::size_t size)
{
    return size > static_cast<std::size_t>(SEND_MOST) ? SEND_MOST : static_cast<int>(size);
}

// 1 readable, 0 not within ms (-1: forever), -1 failed.
int wait_readable(SOCKET s, long ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval limit{static_cast<long>(ms / MS_PER_SECOND), static_cast<long>(ms % MS_PER_SECOND * 1000)};
    const int ready = select(0, &readable, nullptr, nullptr, ms < 0 ? nullptr : &limit);
    return ready > 0 ? 1 : ready;
}

// A COM port: blocking reads that wait for the first byte and return
// soon after the last one.
long read_device(int link, std::uint8_t* buffer, std::size_t size)
{
    while (true) {
        DWORD got = 0;
        if (!ReadFile(handle_of(link), buffer, static_cast<DWORD>(chunk(size)), &got, nullptr)) {
            return -1;
        }
        if (got > 0) {
            return static_cast<long>(got);
        }
    }
}

}  // namespace

long sim_link_read(int link, std::uint8_t* buffer, std::size_t size, LinkWait& wait)
{
    using Clock = std::chrono::steady_clock;
    const SOCKET s = socket_of(link);
    const bool limited = wait.idleLimitSeconds > 0;
    const Clock::time_point deadline = limited ? Clock::now() + std::chrono::seconds(wait.idleLimitSeconds)
                                               : Clock::time_point();
    while (true) {
        // A socket whose receive timed out is of no further use on
        // Windows: the idle limit is waited for in select instead.
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const int ready = left > 0 ? wait_readable(s, static_cast<long>(left)) : 0;
            if (ready == 0) {
                return 0;
            }
            if (ready < 0 && WSAGetLastError() == WSAENOTSOCK) {
                return read_device(link, buffer, size);
            }
        }
        const int got = recv(s, reinterpret_cast<char*>(buffer), chunk(size), 0);
        if (got > 0) {
            return got;
        }
        if (got == SOCKET_ERROR && WSAGetLastError() == WSAENOTSOCK) {
            return read_device(link, buffer, size);
        }
        if (got == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) {
            continue;
        }
        return -1;
    }
}

bool sim_link_write(int link, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        int written = send(socket_of(link), reinterpret_cast<const char*>(data), chunk(size), 0);
        if (written == SOCKET_ERROR && WSAGetLastError() == WSAENOTSOCK) {
            DWORD put = 0;
            written = WriteFile(handle_of(link), data, static_cast<DWORD>(chunk(size)), &put, nullptr)
                          ? static_cast<int>(put)
                          : -1;
        } else if (written == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void sim_link_drain(int link)
{
    // A socket has nothing to wait for here; a COM port's queue empties.
    int type = 0;
    int length = sizeof type;
    if (getsockopt(socket_of(link), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0) {
        FlushFileBuffers(handle_of(link));
    }
}

void sim_link_close(int link)
{
    if (closesocket(socket_of(link)) != 0 && WSAGetLastError() == WSAENOTSOCK) {
        CloseHandle(handle_of(link));
    }
}

void sim_link_close_after_quit(int link)
{
    const SOCKET s = socket_of(link);
    shutdown(s, SD_SEND);
    char scratch[256];
    while (wait_readable(s, QUIT_LINGER_MS) > 0 && recv(s, scratch, sizeof scratch, 0) > 0) {
    }
    sim_link_close(link);
}
