/*
 * Takes a TCP endpoint setting apart and checks its port number, in two steps. The split accepts a
 * port of digits of whatever length, and the range check then relies on that: it converts the text
 * without looking for other characters, so it must run after a successful split.
 */
#include "platform/host/lines/endpoint.h"

#include <cstddef>

namespace {

constexpr unsigned long PORT_NUMBER_MAX = 65535;
constexpr size_t PORT_DIGITS_MAX = 5;

} // namespace

// "HOST:PORT", "[V6]:PORT", or with hostOptional a bare "PORT".
bool split_endpoint(const std::string& text, bool hostOptional, Endpoint& endpoint)
{
    // "[::1]:80" has its bracket closing at index 4, giving host "::1" and port "80".
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        endpoint.host = text.substr(1, close - 1);
        endpoint.port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            if (!hostOptional) return false;
            endpoint.host.clear();
            endpoint.port = text;
        } else {
            endpoint.host = text.substr(0, colon);
            endpoint.port = text.substr(colon + 1);
        }
    }
    if (endpoint.port.empty() || endpoint.port.find_first_not_of("0123456789") != std::string::npos) return false;
    return hostOptional || !endpoint.host.empty();
}

// The port number's range, lowest `lowest`: empty when it is fine.
std::string port_range_error(const Endpoint& endpoint, unsigned long lowest)
{
    // Leading zeros go first, so "00080" counts as two digits and "000" as 0. The length test then
    // keeps stoul at 99999 or below, where it cannot overflow.
    const size_t first = endpoint.port.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? "0" : endpoint.port.substr(first);
    if (digits.size() <= PORT_DIGITS_MAX) {
        const unsigned long number = std::stoul(digits);
        if (number >= lowest && number <= PORT_NUMBER_MAX) return "";
    }
    return "port " + endpoint.port + " is out of range (" + std::to_string(lowest) + " to " +
           std::to_string(PORT_NUMBER_MAX) + ")";
}
