// tovrel --ports: the devices present, each one there, and how to choose
// one; no banner and no port opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "run_tovrel.h"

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
        EXPECT_TRUE(std::filesystem::exists(path)) << line;
        const size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos) {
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

} // namespace
