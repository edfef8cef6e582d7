// tovrel --ports: the devices present, each one there, and how to choose
// one; no banner and no port opened. The list itself, on a tree of devices
// made by the test: every family, sysfs's word on which answer, a by-id link
// whose device is gone.
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host/lines/ports_list.h"
#include "run_tovrel.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Ports, ListsDevicesThatExistAndHowToChooseOne)
{
    // A COM1 that would be refused shows that no port is opened.
    const TovrelRun run = run_tovrel({"TOVREL_COM1=/dev/tovrel-no-such-device"}, {"--ports"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.output.find("Tovrel Transfer"), std::string::npos);
    std::istringstream lines(run.output);
    std::string line;
    std::string last;
    size_t listed = 0;
    while (std::getline(lines, line)) {
        last = line;
        if (line.rfind("  /dev/", 0) != 0) continue;
        ++listed;
        const std::string path = line.substr(2, line.find(' ', 2) - 2);
        EXPECT_TRUE(std::filesystem::is_symlink(path) || std::filesystem::exists(path)) << line;
        const size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos && line.find("(dangling: no such device)") != std::string::npos) {
            EXPECT_FALSE(std::filesystem::exists(path)) << line;
        } else if (arrow != std::string::npos) {
            EXPECT_EQ(path.rfind("/dev/serial/by-id/", 0), 0u) << line;
            const std::string target = line.substr(arrow + 4, line.find(' ', arrow + 4) - arrow - 4);
            EXPECT_EQ(std::filesystem::canonical(path).string(), target) << line;
        }
    }
    if (listed == 0) {
        EXPECT_NE(run.output.find("No serial devices found"), std::string::npos) << run.output;
    } else {
        EXPECT_EQ(last.rfind("Choose one for COM1 with, for example: TOVREL_COM1=/dev/", 0), 0u) << run.output;
        EXPECT_EQ(last.substr(last.size() - std::string(" tovrel 1 9").size()), " tovrel 1 9");
    }
}

// The list as ports_list_write makes it from a tree of the test's own.
std::string listed(const PortsPlaces& places)
{
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ports_list_write(out, places);
    std::fclose(out);
    std::string list(text, size);
    std::free(text);
    return list;
}

TEST(Ports, EachFamilyThatAnswersAndADanglingLinkSaidSo)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string pty = ttyname(slave);
    namespace fs = std::filesystem;
    TempDir tree("tovrel-ports");
    const std::string dev = tree.make_dir("dev");
    tree.make_dir("dev/serial/by-id");
    const std::string sys = tree.make_dir("sys");

    // Each device a link to a real character device; sysfs says which
    // answer: a type for the board's ports, a device for the others.
    struct Device {
        const char* name;
        const char* sysfs; // "type=N", "device", or "" for none
    };
    const Device devices[] = {
        {"ttyS0", "type=4"}, {"ttyS1", "type=0"},    {"ttyS10", "type=4"}, {"ttyAMA0", "device"},
        {"ttyUSB0", "device"}, {"ttyUSB1", ""},      {"ttyACM0", "device"}, {"ttyXRUSB2", "device"},
        {"ttyUSBx", "device"}, {"ttyXRUSB", "device"},
    };
    for (const Device& d : devices) {
        fs::create_symlink(pty, dev + "/" + d.name);
        const std::string sysfs = d.sysfs;
        if (sysfs.empty()) continue;
        const std::string at = tree.make_dir("sys/" + std::string(d.name));
        if (sysfs == "device") fs::create_directory(at + "/device");
        else std::ofstream(at + "/type") << sysfs.substr(5) << "\n";
    }
    fs::create_symlink("../../ttyUSB0", dev + "/serial/by-id/usb-FTDI_A-if00-port0");
    fs::create_symlink("../../ttyUSB7", dev + "/serial/by-id/usb-Gone_B-if00-port0");

    const PortsPlaces places{dev, dev + "/serial/by-id", sys};
    EXPECT_EQ(listed(places),
              "By adapter (names that stay whichever USB port it is plugged into):\n"
              "  " + dev + "/serial/by-id/usb-FTDI_A-if00-port0 -> " + pty + "\n"
              "  " + dev + "/serial/by-id/usb-Gone_B-if00-port0 -> " + dev + "/ttyUSB7  (dangling: no such device)\n"
              "Serial ports:\n"
              "  " + dev + "/ttyS0\n"
              "  " + dev + "/ttyS10\n"
              "  " + dev + "/ttyAMA0\n"
              "  " + dev + "/ttyUSB0\n"
              "  " + dev + "/ttyACM0\n"
              "  " + dev + "/ttyXRUSB2\n"
              "Choose one for COM1 with, for example: TOVREL_COM1=" + dev + "/serial/by-id/usb-FTDI_A-if00-port0 tovrel 1 9\n");

    // Only the dangling link left: the example is a port, an adapter first.
    fs::remove(dev + "/serial/by-id/usb-FTDI_A-if00-port0");
    const std::string list = listed(places);
    EXPECT_NE(list.find("usb-Gone_B-if00-port0 -> " + dev + "/ttyUSB7  (dangling: no such device)\n"), std::string::npos) << list;
    EXPECT_EQ(list.substr(list.rfind("Choose")), "Choose one for COM1 with, for example: TOVREL_COM1=" + dev + "/ttyUSB0 tovrel 1 9\n");

    // Nothing at all.
    const TempDir empty("tovrel-ports-none");
    const std::string none = listed({empty.path(), empty.path() + "/by-id", empty.path()});
    EXPECT_EQ(none.rfind("No serial devices found: ", 0), 0u) << none;
    EXPECT_NE(none.find("ttyAMA"), std::string::npos);
    close(master);
    close(slave);
}

} // namespace
