/*
 * Claims a serial device by creating lock files that hold this process's pid, and gives them up
 * again. Locking derives one or two lock names from the path, tries to take each, and notes those
 * it created in a fixed table. If a live process holds one, everything in the table is released
 * and the call fails. Unlocking goes through the table, deletes the files that still carry our pid
 * and empties it. The table has no mutex, so the two calls must not run on different threads at
 * once.
 */
#include "sim/device_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

constexpr char LOCK_DIRECTORY[] = "/run/lock/";
constexpr char LOCK_PREFIX[] = "LCK..";
constexpr char DEVICE_DIRECTORY[] = "/dev/";
constexpr mode_t LOCK_MODE = 0644;
constexpr std::size_t LOCK_TEXT_MAX = 64;
constexpr int TAKE_ATTEMPTS = 3;
// An empty lock may be one that its owner is still writing.
constexpr auto EMPTY_LOCK_WAIT = std::chrono::milliseconds(100);
// One for the resolved name and one for the name as given.
constexpr std::size_t LOCKS_MAX = 2;

// Fixed records: the signal handler removes them.
char taken[LOCKS_MAX][PATH_MAX];
std::size_t takenCount = 0;

std::string lock_path(std::string device)
{
    const std::size_t below = std::strlen(DEVICE_DIRECTORY);
    // /dev/serial/by-id/x gives LCK..serial_by-id_x, while /tmp/pty gives LCK..pty.
    if (device.compare(0, below, DEVICE_DIRECTORY) == 0) {
        device.erase(0, below);
    } else {
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name stays.
        device.erase(0, device.rfind('/') + 1);
    }
    for (char& c : device) {
        if (c == '/') {
            c = '_';
        }
    }
    return std::string(LOCK_DIRECTORY) + LOCK_PREFIX + device;
}

// The pid a lock names (ASCII digits, or four binary bytes from older
// programs): 0 for none, -1 when the file is gone.
pid_t lock_owner(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // One byte more than is read, for the zero that strtol needs.
    char text[LOCK_TEXT_MAX + 1];
    ssize_t size = ::read(fd, text, LOCK_TEXT_MAX);
    ::close(fd);
    if (size <= 0) {
        return 0;
    }
    text[size] = '\0';
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end != text && pid > 0 && pid <= INT_MAX) {
        return static_cast<pid_t>(pid);
    }
    int32_t binary = 0;
    // Tried only after the digits, so a four-byte text such as 123 and a newline is still read as
    // text. The binary form is taken in this machine's byte order.
    if (size == sizeof binary) {
        std::memcpy(&binary, text, sizeof binary);
    }
    return binary > 0 ? binary : 0;
}

// 1 made, 0 one is there, -1 none can be made here.
int make_lock(const std::string& path)
{
    // O_EXCL makes the test and the creation one step, so two programs cannot both believe they
    // made the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, LOCK_MODE);
    if (fd < 0) {
        return errno == EEXIST ? 0 : -1;
    }
    char text[LOCK_TEXT_MAX];
    int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
    bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
    // A lock without its full pid would look ownerless to others, so it is removed again.
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return -1;
    }
    return 1;
}

// False with `holder` when a live process holds the lock.
bool take(const std::string& path, pid_t& holder)
{
    for (int attempt = 0; attempt < TAKE_ATTEMPTS; ++attempt) {
        int made = make_lock(path);
        if (made > 0) {
            std::snprintf(taken[takenCount++], PATH_MAX, "%s", path.c_str());
            return true;
        }
        // Also asked when no lock could be made, so that a live owner is respected even where we
        // cannot write.
        pid_t owner = lock_owner(path);
        if (owner == 0) {
            // If the lock still names nobody after the wait, it is treated as stale.
            std::this_thread::sleep_for(EMPTY_LOCK_WAIT);
            owner = lock_owner(path);
        }
        if (owner < 0) {
            continue; // gone meanwhile
        }
        // Signal 0 only tests whether the process exists. EPERM means that it does, but under
        // another user.
        if (owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM)) {
            holder = owner;
            return false;
        }
        if (made < 0) {
            return true; // no lock can be made here
        }
        ::unlink(path.c_str()); // stale
    }
    return true;
}

} // namespace

bool sim_device_lock(const std::string& path, std::string& error)
{
    static bool registered = false;
    if (!registered) {
        std::atexit(sim_device_unlock);
        registered = true;
    }
    std::string paths[LOCKS_MAX];
    std::size_t count = 0;
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) != nullptr) {
        paths[count++] = lock_path(real);
    }
    std::error_code unknown;
    std::filesystem::path given = std::filesystem::absolute(path, unknown);
    std::string givenLock = lock_path(unknown ? path : given.lexically_normal().string());
    // The same name must not be taken twice: the second try would find our own live pid and refuse
    // the device.
    if (count == 0 || paths[0] != givenLock) {
        paths[count++] = givenLock;
    }
    for (std::size_t i = 0; i < count; ++i) {
        pid_t holder = 0;
        // The count is tested first, so take does not write past the table.
        if (takenCount < LOCKS_MAX && !take(paths[i], holder)) {
            sim_device_unlock();
            error = "'" + path + "' is in use by process " + std::to_string(holder) + " (lock " + paths[i] + ")";
            return false;
        }
    }
    return true;
}

// Works with plain system calls and the fixed table, without heap or stdio, because a signal
// handler may run it.
void sim_device_unlock()
{
    // Only our own: a lock another process made after ours went stays.
    for (std::size_t i = 0; i < takenCount; ++i) {
        char text[LOCK_TEXT_MAX];
        int fd = ::open(taken[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ssize_t size = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        long pid = 0;
        // Collects the digits and skips the padding and newline. A failed or empty read leaves 0,
        // which does not match our pid.
        for (ssize_t j = 0; j < size && pid <= INT_MAX; ++j) {
            if (text[j] >= '0' && text[j] <= '9') {
                pid = pid * 10 + (text[j] - '0');
            }
        }
        if (pid == ::getpid()) {
            ::unlink(taken[i]);
        }
    }
    takenCount = 0;
}
