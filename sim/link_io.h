// The line to the client as this system moves its bytes. A line is an int:
// on POSIX a file descriptor (socket, pty master, serial device), on
// Windows a SOCKET or a COM port's HANDLE, which Windows keeps within 32
// bits (sign-extended back). link_io.cpp is POSIX's, link_io_windows.cpp
// Windows's.
#pragma once

#include <cstddef>
#include <cstdint>

// What a read waits with: the idle limit (0: none), and what the system
// found out about the line the first time it was used.
struct LinkWait {
    long idleLimitSeconds = 0;
    bool checked = false;
    bool limitOnLine = false;   // the line's own reads time out
};

// Bytes that came (at most size), 0 when nothing came within the idle
// limit, -1 once the line is closed or broken.
long sim_link_read(int link, std::uint8_t* buffer, std::size_t size, LinkWait& wait);

// All of size bytes sent; false once the line is closed.
bool sim_link_write(int link, const std::uint8_t* data, std::size_t size);

// Waits until what was sent has left (a serial device's queue).
void sim_link_drain(int link);

void sim_link_close(int link);

// After a quit on a socket: lets the client take the last answer and close
// first, so that closing here cannot reset the connection under it; then
// closes.
void sim_link_close_after_quit(int link);
