#include "platform/host/lines/ports_list.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char PORTS_OPTION[] = "--ports";

// The kernel's names for serial ports. The board's 8250 ports exist whether
// or not a UART stands behind them; the others exist only with their device.
struct Family {
    const char* prefix;
    bool placeholders; // listed only when the kernel knows a UART behind it
    bool usb;          // an adapter: the example prefers one
};
const Family FAMILIES[] = {
    {"ttyS", true, false},     // the PC's own
    {"ttyAMA", false, false},  // a board's PL011 (Raspberry Pi)
    {"ttyUSB", false, true},   // USB adapters
    {"ttyACM", false, true},   // USB modems (CDC ACM, as most boards with USB show themselves)
    {"ttyXRUSB", false, true}, // Exar USB UARTs
};
const char EXAMPLE_DEVICE[] = "/dev/ttyUSB0";

bool is_character_device(const fs::path& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

// Within a family by number: ttyS2 before ttyS12.
bool number_order(const std::string& a, const std::string& b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// A board port is listed only when a UART stands behind it: most machines
// have ttyS0..ttyS31 whether or not. The kernel says so in sysfs without the
// device being opened (an open raises DTR); without sysfs, ask the device.
bool board_port_answers(const PortsPlaces& places, const std::string& name)
{
    std::ifstream typeFile(fs::path(places.ttyClass) / name / "type");
    int type = PORT_UNKNOWN;
    if (typeFile >> type) return type != PORT_UNKNOWN;
    const fs::path path = fs::path(places.devices) / name;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct serial {};
    termios settings {};
    const bool answers = ioctl(fd, TIOCGSERIAL, &serial) == 0 ? serial.type != PORT_UNKNOWN : tcgetattr(fd, &settings) == 0;
    close(fd);
    return answers;
}

// The other ports exist while their device is there; sysfs, where it is
// mounted, shows the device behind them.
bool port_has_device(const PortsPlaces& places, const std::string& name)
{
    std::error_code ignored;
    const fs::path ttyClass = places.ttyClass;
    return !fs::exists(ttyClass, ignored) || fs::exists(ttyClass / name / "device", ignored);
}

// The ports of one family that answer, by number.
std::vector<std::string> family_present(const PortsPlaces& places, const Family& family)
{
    std::vector<std::string> names;
    const size_t length = std::strlen(family.prefix);
    std::error_code failure;
    for (const fs::directory_entry& entry : fs::directory_iterator(places.devices, failure)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, length, family.prefix) != 0 || name.size() == length ||
            name.find_first_not_of("0123456789", length) != std::string::npos || !is_character_device(entry.path())) {
            continue;
        }
        const bool answers = family.placeholders ? board_port_answers(places, name) : port_has_device(places, name);
        if (answers) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), number_order);
    return names;
}

// What stands in the way of using the device, if anything: "  (...)".
std::string device_note(const fs::path& path)
{
    if (access(path.c_str(), R_OK | W_OK) == 0) return "";
    const int failure = errno;
    if (failure == EACCES || failure == EPERM) return "  (no permission: join the dialout group)";
    return std::string("  (") + std::strerror(failure) + ")";
}

// A by-id link and where it leads: "-> /dev/ttyUSB0", or for a link whose
// device is gone (an adapter unplugged, a link left behind) where it would.
std::string by_id_line(const fs::path& link, bool& dangling)
{
    std::error_code unresolved;
    const fs::path target = fs::canonical(link, unresolved);
    dangling = unresolved == std::errc::no_such_file_or_directory;
    if (!unresolved) return "  " + link.string() + " -> " + target.string() + device_note(link);
    std::error_code unread;
    fs::path named = fs::read_symlink(link, unread);
    if (!unread && named.is_relative()) named = (link.parent_path() / named).lexically_normal();
    const std::string shown = unread ? "?" : named.string();
    if (dangling) return "  " + link.string() + " -> " + shown + "  (dangling: no such device)";
    return "  " + link.string() + " -> " + shown + "  (" + unresolved.message() + ")";
}

} // namespace

void ports_list_write(std::FILE* out, const PortsPlaces& places)
{
    std::error_code failure;
    std::vector<fs::path> byId;
    for (const fs::directory_entry& entry : fs::directory_iterator(places.byId, failure)) byId.push_back(entry.path());
    std::sort(byId.begin(), byId.end());
    std::vector<std::string> devices;
    std::string firstUsb;
    for (const Family& family : FAMILIES) {
        const std::vector<std::string> names = family_present(places, family);
        if (firstUsb.empty() && family.usb && !names.empty()) firstUsb = names.front();
        devices.insert(devices.end(), names.begin(), names.end());
    }

    if (byId.empty() && devices.empty()) {
        std::fputs("No serial devices found: nothing in /dev/serial/by-id, and no ttyS, ttyAMA, ttyUSB,\n"
                   "ttyACM or ttyXRUSB port that answers. A pseudo-terminal, tcp:HOST:PORT,\n"
                   "tcp-listen:PORT or sim (the simulated AMIGA) can stand in: see man tovrel.\n",
                   out);
        return;
    }
    std::string example;
    if (!byId.empty()) {
        std::fputs("By adapter (names that stay whichever USB port it is plugged into):\n", out);
        for (const fs::path& link : byId) {
            bool dangling = false;
            std::fprintf(out, "%s\n", by_id_line(link, dangling).c_str());
            if (example.empty() && !dangling) example = link.string();
        }
    }
    if (!devices.empty()) {
        std::fputs("Serial ports:\n", out);
        for (const std::string& name : devices) {
            const fs::path path = fs::path(places.devices) / name;
            std::fprintf(out, "  %s%s\n", path.c_str(), device_note(path).c_str());
        }
        if (example.empty()) example = (fs::path(places.devices) / (firstUsb.empty() ? devices.front() : firstUsb)).string();
    }
    if (example.empty()) example = EXAMPLE_DEVICE;
    std::fprintf(out, "Choose one for COM1 with, for example: TOVREL_COM1=%s tovrel 1 9\n", example.c_str());
}

int ports_list_main(int argc, char** argv)
{
    const bool asked = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, PORTS_OPTION) == 0; });
    if (!asked) return -1;
    ports_list_write(stdout, PortsPlaces{});
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
