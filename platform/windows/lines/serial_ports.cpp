/*
 * Collects the serial port names from the registry into a sorted list without duplicates, which is
 * then joined into one line of text or printed for the command line. The registry is read again on
 * each call, so no list is kept between them. A key that cannot be opened gives the same empty
 * list as a machine without ports.
 */
#include "platform/windows/lines/serial_ports.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/host/lines/ports_list.h"

namespace {

const char PORTS_OPTION[] = "--ports";
const char SERIAL_MAP_KEY[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr DWORD NAME_SIZE = 256;
const char EXAMPLE_PORT[] = "COM5";

// By number: COM2 before COM12.
bool number_order(const std::string& a, const std::string& b)
{
    // A shorter name means a smaller number while the names share a prefix: COM9 comes before
    // COM10 by length, COM10 before COM12 by text.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool print(const std::string& text)
{
    return std::fputs(text.c_str(), stdout) >= 0;
}

}  // namespace

std::vector<std::string> serial_ports()
{
    std::vector<std::string> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIAL_MAP_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return ports;
    for (DWORD index = 0;; ++index) {
        char name[NAME_SIZE];
        DWORD nameSize = sizeof name;
        BYTE data[NAME_SIZE];
        // One byte is held back for the terminator added below, since registry strings may be
        // stored without one: dataSize is at most 255, the last index of data.
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LSTATUS status = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize] = '\0';
        const std::string port(reinterpret_cast<const char*>(data));
        if (!port.empty() && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), number_order);
    return ports;
}

std::string serial_ports_text()
{
    std::string text;
    for (const std::string& port : serial_ports()) text += (text.empty() ? "" : ", ") + port;
    return text.empty() ? "none" : text;
}

int ports_list_main(int argc, char** argv)
{
    bool asked = false;
    for (int i = 1; i < argc; ++i) asked = asked || std::strcmp(argv[i], PORTS_OPTION) == 0;
    // -1 means the option was not given; once it is, the result is 0 or 1.
    if (!asked) return -1;
    const std::vector<std::string> ports = serial_ports();
    bool written = true;
    if (ports.empty()) {
        written = print("No COM ports found.\n");
    } else {
        written = print("COM ports:\n");
        // print comes before &&, so a failed line does not stop the later ones from being tried.
        for (const std::string& port : ports) written = print("  " + port + "\n") && written;
    }
    written = print(std::string("Choose one for COM1 with TOVREL_COM1=") + EXAMPLE_PORT +
                    " (or \\\\.\\COM12 for a port above COM9).\n") && written;
    // stdout may be buffered, so a write error can show up only at the flush.
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
