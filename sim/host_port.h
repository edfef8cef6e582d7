// HOST:PORT as tovrel-amiga-sim's --listen and --connect take it ("[::1]:5000"
// for IPv6), read the same on every system.
#pragma once

#include <string>

// False with a message when the text is no HOST:PORT or the port no number
// up to 65535; the brackets of an IPv6 host are taken off.
bool sim_split_host_port(const std::string& hostPort, std::string& host, std::string& port, std::string& error);
