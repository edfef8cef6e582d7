#include "platform/host/lines/ports_list.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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
const fs::path DEVICE_DIRECTORY = "/dev";
const fs::path BY_ID_DIRECTORY = "/dev/serial/by-id";
const fs::path TTY_CLASS_DIRECTORY = "/sys/class/tty";
// The kernel's names for serial ports: on the board, USB adapters, USB
// modems (CDC ACM, as most boards with a USB port show themselves).
const char* const DEVICE_FAMILIES[] = {"ttyS", "ttyUSB", "ttyACM"};
const char BOARD_FAMILY[] = "ttyS";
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

// A port on the board is listed only when a UART stands behind it: most
// machines have ttyS0..ttyS31 whether or not. The kernel says so in sysfs
// without the device being opened (an open raises DTR); without sysfs, ask
// the device itself.
bool board_port_answers(const std::string& name)
{
    std::ifstream typeFile(TTY_CLASS_DIRECTORY / name / "type");
    int type = PORT_UNKNOWN;
    if (typeFile >> type) return type != PORT_UNKNOWN;
    const fs::path path = DEVICE_DIRECTORY / name;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct serial {};
    termios settings {};
    const bool answers = ioctl(fd, TIOCGSERIAL, &serial) == 0 ? serial.type != PORT_UNKNOWN : tcgetattr(fd, &settings) == 0;
    close(fd);
    return answers;
}

// USB ports exist while their adapter is plugged in; sysfs, where it is
// mounted, shows the device behind them.
bool usb_port_answers(const std::string& name)
{
    std::error_code ignored;
    return !fs::exists(TTY_CLASS_DIRECTORY, ignored) || fs::exists(TTY_CLASS_DIRECTORY / name / "device", ignored);
}

// The ports of one family that answer, by number.
std::vector<std::string> family_present(const char* family)
{
    std::vector<std::string> names;
    const size_t length = std::strlen(family);
    std::error_code failure;
    for (const fs::directory_entry& entry : fs::directory_iterator(DEVICE_DIRECTORY, failure)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, length, family) != 0 || name.size() == length ||
            name.find_first_not_of("0123456789", length) != std::string::npos || !is_character_device(entry.path())) {
            continue;
        }
        const bool answers = std::strcmp(family, BOARD_FAMILY) == 0 ? board_port_answers(name) : usb_port_answers(name);
        if (answers) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), number_order);
    return names;
}

// What stands in the way of using the device, if anything: " (...)".
std::string device_note(const fs::path& path)
{
    if (access(path.c_str(), R_OK | W_OK) != 0) return "  (no permission: join the dialout group)";
    return "";
}

void write_list(std::FILE* out)
{
    std::error_code failure;
    std::vector<fs::path> byId;
    for (const fs::directory_entry& entry : fs::directory_iterator(BY_ID_DIRECTORY, failure)) byId.push_back(entry.path());
    std::sort(byId.begin(), byId.end());
    std::vector<std::string> devices;
    std::string firstUsb;
    for (const char* family : DEVICE_FAMILIES) {
        const std::vector<std::string> names = family_present(family);
        if (firstUsb.empty() && std::strcmp(family, BOARD_FAMILY) != 0 && !names.empty()) firstUsb = names.front();
        devices.insert(devices.end(), names.begin(), names.end());
    }

    if (byId.empty() && devices.empty()) {
        std::fputs("No serial devices found: nothing in /dev/serial/by-id, and no ttyS, ttyUSB or ttyACM port\n"
                   "that answers. A pseudo-terminal, tcp:HOST:PORT, tcp-listen:PORT or sim (the\n"
                   "simulated AMIGA) can stand in: see man tovrel.\n",
                   out);
        return;
    }
    std::string example = EXAMPLE_DEVICE;
    if (!byId.empty()) {
        std::fputs("By adapter (names that stay whichever USB port it is plugged into):\n", out);
        for (const fs::path& link : byId) {
            std::error_code unresolved;
            const fs::path target = fs::canonical(link, unresolved);
            std::fprintf(out, "  %s -> %s%s\n", link.c_str(), unresolved ? "?" : target.c_str(), device_note(link).c_str());
        }
        example = byId.front().string();
    }
    if (!devices.empty()) {
        std::fputs("Serial ports:\n", out);
        for (const std::string& name : devices) {
            const fs::path path = DEVICE_DIRECTORY / name;
            std::fprintf(out, "  %s%s\n", path.c_str(), device_note(path).c_str());
        }
        if (byId.empty()) example = (DEVICE_DIRECTORY / (firstUsb.empty() ? devices.front() : firstUsb)).string();
    }
    std::fprintf(out, "Choose one for COM1 with, for example: TOVREL_COM1=%s tovrel 1 9\n", example.c_str());
}

} // namespace

int ports_list_main(int argc, char** argv)
{
    const bool asked = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, PORTS_OPTION) == 0; });
    if (!asked) return -1;
    write_list(stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
