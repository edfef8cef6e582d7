// Names on the AMIGA as the client sends them ("df0:s/startup-sequence",
// "ram:t/x", "readme"), mapped to paths under files/ in the state.
#pragma once

#include <string>
#include <vector>

// A volume or device prefix ("df0" for "df0:..."; empty without one) and the
// components between the '/'.
struct RemoteName {
    std::string volume;
    std::vector<std::string> components;
};

// The server writes a put under a temporary name beginning with this,
// and removes leftovers of that shape when a state is opened.
inline constexpr char SIM_PUT_PREFIX[] = ".tovrel-put-";

// Splits a name; false when it must not be served because it could reach
// outside files/: no components, an empty component (a leading, doubled or
// trailing '/', which would mean a parent on the AMIGA), "." or "..", a
// second ':' or a NUL byte; or because it names one of the server's own
// temporary files (a component beginning with SIM_PUT_PREFIX, in any case),
// which a later start would remove.
bool remote_name_parse(const std::string& name, RemoteName& parsed);
