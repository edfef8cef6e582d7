/*
 * Splits HOST:PORT text at its last colon and checks both halves. host and port are filled before
 * the later checks, so after a failure they may hold unusable text.
 */
#include "sim/host_port.h"

#include <cstdlib>

namespace {

constexpr long PORT_MAX = 65535;
constexpr std::size_t PORT_DIGITS_MAX = 5;

}  // namespace

bool sim_split_host_port(const std::string& hostPort, std::string& host, std::string& port, std::string& error)
{
    // The last colon, because an IPv6 host has its own: [::1]:5000 gives [::1] and 5000.
    std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon + 1 == hostPort.size()) {
        error = "'" + hostPort + "' is not HOST:PORT";
        return false;
    }
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    for (char c : port) {
        if (c < '0' || c > '9') {
            error = "'" + port + "' is not a port number";
            return false;
        }
    }
    // The length is tested first, so atol sees at most five digits and cannot overflow.
    if (port.size() > PORT_DIGITS_MAX || std::atol(port.c_str()) > PORT_MAX) {
        error = "'" + port + "' is not a port number";
        return false;
    }
    if (host.empty()) {
        error = "'" + hostPort + "' names no host";
        return false;
    }
    return true;
}
