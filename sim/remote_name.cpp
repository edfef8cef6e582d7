/*
 * Cuts a remote name at its ':' and then at every '/', and passes the pieces through one filter,
 * so a single bad piece refuses the whole name. A refusal can leave the result half filled, so
 * callers must test the return value before using it.
 */
#include "sim/remote_name.h"

namespace {

bool is_put_temporary(const std::string& part)
{
    const std::size_t length = sizeof SIM_PUT_PREFIX - 1;
    if (part.size() < length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        // Folds ASCII letters by hand, whatever the locale, so that a put temporary is recognised
        // in any mix of cases.
        char c = part[i] >= 'A' && part[i] <= 'Z' ? static_cast<char>(part[i] - 'A' + 'a') : part[i];
        if (c != SIM_PUT_PREFIX[i]) {
            return false;
        }
    }
    return true;
}

bool plain_component(const std::string& part)
{
    return !part.empty() && part != "." && part != ".." && !is_put_temporary(part);
}

}  // namespace

bool remote_name_parse(const std::string& name, RemoteName& parsed)
{
    parsed = RemoteName{};
    if (name.find('\0') != std::string::npos) {
        return false;
    }
    std::string path = name;
    std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
        parsed.volume = name.substr(0, colon);
        path = name.substr(colon + 1);
        // ":name" is the root of the current volume, which is files/ itself.
        if (!parsed.volume.empty() &&
            (!plain_component(parsed.volume) || parsed.volume.find('/') != std::string::npos)) {
            return false;
        }
        if (path.find(':') != std::string::npos) {
            return false;
        }
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        // "ram:t/x" arrives here as "t/x" and gives "t", then "x"; "df0:" leaves an empty path,
        // whose one empty piece is refused.
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!plain_component(part)) {
            return false;
        }
        parsed.components.push_back(part);
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}
