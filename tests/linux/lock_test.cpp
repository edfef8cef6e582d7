// UUCP lock files on a real pseudo-terminal: a live holder's lock refuses
// the port with its pid, through a symbolic link too, and under the link's
// own name; a stale one is replaced; tovrel's own locks (both names, for a
// link) name it while it runs, refuse a second tovrel and are gone at its
// end; the simulated AMIGA on a device keeps them as tovrel does.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "run_tovrel.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string LOCK_DIRECTORY = "/run/lock";

class LockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(LOCK_DIRECTORY.c_str(), W_OK) != 0) GTEST_SKIP() << LOCK_DIRECTORY << " is not writable here";
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        device = ttyname(slave);
        // /dev/pts/N locks as LCK..pts_N, as minicom names it.
        lockPath = LOCK_DIRECTORY + "/LCK.." + device.substr(std::string("/dev/").size());
        std::replace(lockPath.begin() + static_cast<long>(LOCK_DIRECTORY.size()) + 1, lockPath.end(), '/', '_');
        std::filesystem::remove(lockPath);
    }
    void TearDown() override
    {
        if (!lockPath.empty()) std::filesystem::remove(lockPath);
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }

    void write_lock(long pid) const
    {
        char text[16];
        std::snprintf(text, sizeof text, "%10ld\n", pid);
        std::ofstream(lockPath) << text;
    }

    // What the lock file holds once it holds something other than `before`,
    // within a while.
    std::string lock_once_changed(const std::string& before) const { return lock_once_changed(before, lockPath); }
    static std::string lock_once_changed(const std::string& before, const std::string& path)
    {
        for (int i = 0; i < 500; ++i) {
            const std::string text = file_text(path);
            if (!text.empty() && text != before) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    int master = -1;
    int slave = -1;
    std::string device;
    std::string lockPath;
};

// A pid that no process has: a child that has ended and been reaped.
long dead_pid()
{
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

std::string lock_text(long pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// Whether the 80-column screen's transcript shows text. A line that breaks
// at a space loses it, so both are compared without line breaks and spaces.
bool screen_shows(std::string output, std::string text)
{
    for (std::string* one : {&output, &text}) {
        std::erase(*one, '\n');
        std::erase(*one, ' ');
    }
    return output.find(text) != std::string::npos;
}

// A holder's lock refuses the port, whether it names the device or the
// link the port is given as (as minicom names a port opened through one).
TEST_F(LockTest, ALiveHoldersLockRefusesThePortWithItsPid)
{
    TempDir place("tovrel-lock-link");
    const std::string link = place.file("ptyA-" + std::to_string(getpid()));
    std::filesystem::create_symlink(device, link);
    const std::string linkLock = LOCK_DIRECTORY + "/LCK.." + std::filesystem::path(link).filename().string();
    struct Case {
        std::string held;
        std::string setting;
    };
    const Case cases[] = {{lockPath, device}, {lockPath, link}, {linkLock, link}};
    for (const Case& c : cases) {
        std::ofstream(c.held) << lock_text(getpid());
        const TovrelRun run = run_tovrel({"TOVREL_COM1=" + c.setting}, {}, "");
        EXPECT_EQ(run.status, 1) << c.setting;
        const std::string refusal = "COM1 (TOVREL_COM1=" + c.setting + "): in use by process " +
                                    std::to_string(getpid()) + " (lock " + c.held + ")";
        EXPECT_TRUE(screen_shows(run.output, refusal)) << run.output;
        EXPECT_EQ(run.errors, "tovrel: " + refusal + "\n") << "the refusal again, and no hint for a port in use";
        EXPECT_EQ(file_text(c.held), lock_text(getpid())) << "the holder's lock is left alone";
        // The other name's lock, taken on the way, is given back.
        EXPECT_FALSE(std::filesystem::exists(c.held == lockPath ? linkLock : lockPath)) << c.setting;
        std::filesystem::remove(c.held);
    }
}

// Through a link, tovrel holds the port under both names while it runs.
TEST_F(LockTest, APortGivenAsALinkIsLockedUnderBothNames)
{
    TempDir place("tovrel-lock-link");
    const std::string link = place.file("ptyB-" + std::to_string(getpid()));
    std::filesystem::create_symlink(device, link);
    const std::string linkLock = LOCK_DIRECTORY + "/LCK.." + std::filesystem::path(link).filename().string();
    std::filesystem::remove(linkLock);
    {
        RunningTovrel running({"TOVREL_COM1=" + link}, {});
        const std::string own = lock_text(running.pid());
        EXPECT_EQ(lock_once_changed(""), own);
        EXPECT_EQ(lock_once_changed("", linkLock), own);
        const TovrelRun ended = running.finish();
        EXPECT_EQ(ended.status, 0) << ended.output;
    }
    EXPECT_FALSE(std::filesystem::exists(lockPath));
    EXPECT_FALSE(std::filesystem::exists(linkLock));
}

TEST_F(LockTest, OwnLockReplacesAStaleOneRefusesASecondTovrelAndGoesAtTheEnd)
{
    write_lock(dead_pid());
    const std::string stale = file_text(lockPath);
    RunningTovrel first({"TOVREL_COM1=" + device}, {});
    char expected[16];
    std::snprintf(expected, sizeof expected, "%10d\n", first.pid());
    ASSERT_EQ(lock_once_changed(stale), expected);

    const TovrelRun second = run_tovrel({"TOVREL_COM1=" + device}, {}, "");
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(
        screen_shows(second.output, "in use by process " + std::to_string(first.pid()) + " (lock " + lockPath + ")"))
        << second.output;

    const TovrelRun ended = first.finish();
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_FALSE(std::filesystem::exists(lockPath));
}

#ifdef SIM_BINARY
// The simulated AMIGA on a device keeps the same locks: it refuses a port
// tovrel holds, and holds its own (under both names, through a link)
// against tovrel until it ends.
TEST_F(LockTest, TheSimulatorOnADeviceHonoursAndTakesTheLocks)
{
    {
        RunningTovrel tovrel({"TOVREL_COM1=" + device}, {});
        ASSERT_EQ(lock_once_changed(""), lock_text(tovrel.pid()));
        ChildProcess::Options options;
        options.errors = ChildProcess::Errors::COLLECT;
        TempDir state;
        ChildProcess sim({SIM_BINARY, "--device", device, "--state", state.path()}, options);
        EXPECT_EQ(sim.finish(), 1);
        EXPECT_NE(sim.errors().find("'" + device + "' is in use by process " + std::to_string(tovrel.pid()) +
                                    " (lock " + lockPath + ")"),
                  std::string::npos)
            << sim.errors();
        EXPECT_EQ(tovrel.finish().status, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(lockPath));

    TempDir place("tovrel-lock-link");
    const std::string link = place.file("ptyC-" + std::to_string(getpid()));
    std::filesystem::create_symlink(device, link);
    const std::string linkLock = LOCK_DIRECTORY + "/LCK.." + std::filesystem::path(link).filename().string();
    std::filesystem::remove(linkLock);
    ChildProcess::Options options;
    options.errors = ChildProcess::Errors::COLLECT;
    TempDir state;
    ChildProcess sim({SIM_BINARY, "--device", link, "--state", state.path()}, options);
    ASSERT_EQ(sim.line(), "state " + state.path());
    ASSERT_EQ(sim.line(), "device " + link + " 19200");
    EXPECT_EQ(file_text(lockPath), lock_text(sim.pid()));
    EXPECT_EQ(file_text(linkLock), lock_text(sim.pid()));
    const TovrelRun refused = run_tovrel({"TOVREL_COM1=" + device}, {}, "");
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(
        screen_shows(refused.output, "in use by process " + std::to_string(sim.pid()) + " (lock " + lockPath + ")"))
        << refused.output;
    sim.signal(SIGTERM);
    sim.finish();
    EXPECT_FALSE(std::filesystem::exists(lockPath));
    EXPECT_FALSE(std::filesystem::exists(linkLock));
}
#endif

} // namespace
