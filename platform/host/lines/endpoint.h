// A TCP line's "HOST:PORT" as TOVREL_COMn gives it, taken apart: plain text
// work that the POSIX and the Windows lines share.
//
//   split_endpoint    "HOST:PORT", "[V6]:PORT", or with hostOptional a bare
//                     "PORT"; false for anything else
//   port_range_error  empty when the port is lowest to 65535, else the reason
#pragma once

#include <string>

struct Endpoint {
    std::string host;
    std::string port;
};

bool split_endpoint(const std::string& text, bool hostOptional, Endpoint& endpoint);
std::string port_range_error(const Endpoint& endpoint, unsigned long lowest);
