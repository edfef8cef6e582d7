// UUCP lock files on a real pseudo-terminal: a live holder's lock refuses
// the port with its pid, through a symbolic link too; a stale one is
// replaced; tovrel's own lock names it while it runs, refuses a second
// tovrel and is gone at its end.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "run_tovrel.h"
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
    std::string lock_once_changed(const std::string& before) const
    {
        for (int i = 0; i < 500; ++i) {
            const std::string text = file_text(lockPath);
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

TEST_F(LockTest, ALiveHoldersLockRefusesThePortWithItsPid)
{
    write_lock(getpid());
    TempDir place("tovrel-lock-link");
    const std::string link = place.file("by-id-adapter");
    std::filesystem::create_symlink(device, link);
    for (const std::string& setting : {device, link}) {
        const TovrelRun run = run_tovrel({"TOVREL_COM1=" + setting}, {}, "");
        EXPECT_EQ(run.status, 1) << setting;
        // The transcript is the 80-column screen's: compare without its line breaks.
        std::string output = run.output;
        std::erase(output, '\n');
        const std::string refusal = "COM1 (TOVREL_COM1=" + setting + "): in use by process " + std::to_string(getpid()) +
                                    " (lock " + lockPath + ")";
        EXPECT_NE(output.find(refusal), std::string::npos) << run.output;
        EXPECT_EQ(run.errors, "tovrel: " + refusal + "\n") << "the refusal again, and no hint for a port in use";
    }
    EXPECT_EQ(file_text(lockPath), file_text(lockPath).empty() ? "" : std::string(10 - std::to_string(getpid()).size(), ' ') +
                                                                           std::to_string(getpid()) + "\n")
        << "the holder's lock is left alone";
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
    std::string output = second.output;
    std::erase(output, '\n');
    EXPECT_NE(output.find("in use by process " + std::to_string(first.pid()) + " (lock " + lockPath + ")"),
              std::string::npos)
        << second.output;

    const TovrelRun ended = first.finish();
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_FALSE(std::filesystem::exists(lockPath));
}

} // namespace
