// The ways tovrel-amiga-sim reaches its client: TCP (listening or
// connecting), a serial device, a new pseudo-terminal.
#pragma once

#include <string>

// A listening socket on HOST:PORT ("127.0.0.1:0" picks a free port;
// "[::1]:5000" for IPv6). bound receives the address actually bound.
int sim_listen(const std::string& hostPort, std::string& bound, std::string& error);

// Accepts one client; -1 with a message on failure.
int sim_accept(int listener, std::string& peer, std::string& error);

int sim_connect(const std::string& hostPort, std::string& error);

// Opens a serial device raw, 8N1, at baud, without flow control.
int sim_open_device(const std::string& path, long baud, std::string& error);

// True when baud is a rate that a serial device can be set to.
bool sim_baud_supported(long baud);

// A new pseudo-terminal pair: the master (returned) and the slave, which the
// caller keeps open so the line survives clients coming and going; both are
// set raw. slaveName receives the slave's path; a link path that is not
// empty is made a symbolic link to it (an existing symbolic link there is
// replaced, anything else is not). Refused on Windows, which has none.
int sim_open_pty(const std::string& link, int& slave, std::string& slaveName, std::string& error);

// Removes the pty's link; safe in a signal handler.
void sim_remove_pty_link();

// Ends a pty's service: lets the client take what is left and close its
// end (after a drop only what was sent before it), then closes both and
// removes the link.
void sim_close_pty(int master, int slave, bool dropped);
