#include "platform/host/lines/line_lock.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <signal.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string LOCK_DIRECTORY = "/run/lock";
const std::string LOCK_PREFIX = "LCK..";
const std::string DEVICE_DIRECTORY = "/dev/";
constexpr mode_t LOCK_MODE = 0644;
constexpr size_t LOCK_TEXT_MAX = 64;
// An empty lock may be one that its owner is still writing.
constexpr auto EMPTY_LOCK_WAIT = std::chrono::milliseconds(100);
constexpr int TAKE_ATTEMPTS = 3;

// The lock files this program holds, and how many of its lines hold each
// (a line opened again takes the lock before the old one gives it back).
struct Held {
    std::mutex lock;
    std::map<std::string, int> counts;
};

Held& held()
{
    // Never destroyed: the exit handler still needs it.
    static Held* all = new Held;
    return *all;
}

// The lock's name for a device path: below /dev with '/' as '_', else the
// last component.
std::string lock_name(const std::string& device)
{
    std::string path = device;
    if (path.compare(0, DEVICE_DIRECTORY.size(), DEVICE_DIRECTORY) == 0) {
        path.erase(0, DEVICE_DIRECTORY.size());
    } else {
        path.erase(0, path.rfind('/') + 1);
    }
    for (char& c : path) {
        if (c == '/') c = '_';
    }
    return path;
}

// The lock files of a device: under the name with links resolved, which
// every program that resolves them shares, then under the name given (a
// link's own, as minicom writes it), when the two differ.
std::vector<std::string> lock_paths(const std::string& device)
{
    std::vector<std::string> paths;
    char real[PATH_MAX];
    if (realpath(device.c_str(), real) != nullptr) paths.push_back(LOCK_DIRECTORY + "/" + LOCK_PREFIX + lock_name(real));
    std::error_code unknown;
    const std::filesystem::path absolute = std::filesystem::absolute(device, unknown);
    const std::string given = LOCK_DIRECTORY + "/" + LOCK_PREFIX +
                              lock_name(unknown ? device : absolute.lexically_normal().string());
    if (paths.empty() || paths.front() != given) paths.push_back(given);
    return paths;
}

// The pid a lock file names: ASCII digits (spaces around them allowed),
// or the four binary bytes of older programs. 0 when it names none, -1
// when the file is gone.
pid_t lock_owner(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[LOCK_TEXT_MAX + 1];
    const ssize_t size = read(fd, text, LOCK_TEXT_MAX);
    close(fd);
    if (size <= 0) return 0;
    text[size] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end != text && pid > 0 && pid <= INT_MAX) return static_cast<pid_t>(pid);
    if (size == sizeof(int32_t)) {
        int32_t binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        if (binary > 0) return binary;
    }
    return 0;
}

bool alive(pid_t pid)
{
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Writes a new lock file: 1 made, 0 one exists, -1 none can be made here.
int make_lock(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, LOCK_MODE);
    if (fd < 0) return errno == EEXIST ? 0 : -1;
    char text[LOCK_TEXT_MAX];
    const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    const bool written = write(fd, text, static_cast<size_t>(length)) == length;
    if (close(fd) != 0 || !written) {
        unlink(path.c_str());
        return -1;
    }
    return 1;
}

void remove_own(const std::string& path)
{
    if (lock_owner(path) == getpid()) unlink(path.c_str());
}

void give_all_at_exit()
{
    Held& all = held();
    std::lock_guard<std::mutex> guard(all.lock);
    for (const auto& [path, count] : all.counts) remove_own(path);
    all.counts.clear();
}

// Hold `path` once more; the first time, arrange its removal at exit.
void count_held(const std::string& path)
{
    static std::once_flag exitHandler;
    std::call_once(exitHandler, [] { std::atexit(give_all_at_exit); });
    Held& all = held();
    std::lock_guard<std::mutex> guard(all.lock);
    ++all.counts[path];
}

bool held_here(const std::string& path)
{
    Held& all = held();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.counts.count(path) != 0;
}

class LockedLine : public Line {
public:
    LockedLine(std::unique_ptr<Line> inner, LineLocks locks) : inner(std::move(inner)), locks(std::move(locks)) {}
    ~LockedLine() override { give(); }

    void line_start(LineClient& client) override { inner->line_start(client); }
    bool line_can_send() override { return inner->line_can_send(); }
    void line_send(uint8_t byte) override { inner->line_send(byte); }
    bool line_can_receive() override { return inner->line_can_receive(); }
    uint8_t line_receive() override { return inner->line_receive(); }
    void line_configure(const LineFormat& format) override { inner->line_configure(format); }
    void line_modem(bool dtr, bool rts, bool breakOn) override { inner->line_modem(dtr, rts, breakOn); }
    void line_idle() override { inner->line_idle(); }
    void line_stop() override
    {
        inner->line_stop();
        give();
    }
    size_t line_finish(bool& counted) override { return inner->line_finish(counted); }
    PcLineState line_state(std::string& failure) override { return inner->line_state(failure); }
    LineShared* line_window() override { return inner->line_window(); }

private:
    void give()
    {
        std::lock_guard<std::mutex> guard(giving);
        if (given) return;
        given = true;
        line_lock_give(locks);
    }

    std::unique_ptr<Line> inner;
    LineLocks locks;
    std::mutex giving;
    bool given = false;
};

enum class Taken { TAKEN, HELD, NONE };

// One lock file taken: HELD with `holder` when a live process has it, NONE
// when none can be made here.
Taken take_one(const std::string& path, pid_t& holder)
{
    for (int attempt = 0; attempt < TAKE_ATTEMPTS; ++attempt) {
        const int made = make_lock(path);
        if (made > 0) {
            count_held(path);
            return Taken::TAKEN;
        }
        pid_t owner = lock_owner(path);
        if (owner == 0) {
            std::this_thread::sleep_for(EMPTY_LOCK_WAIT);
            owner = lock_owner(path);
        }
        if (owner < 0) continue;  // gone meanwhile
        if (owner == getpid() && held_here(path)) {
            count_held(path);
            return Taken::TAKEN;
        }
        if (owner > 0 && owner != getpid() && alive(owner)) {
            holder = owner;
            return Taken::HELD;
        }
        // No lock can be made here: the device goes without one.
        if (made < 0) return Taken::NONE;
        // Its owner has died, or it names no process: stale.
        unlink(path.c_str());
    }
    return Taken::NONE;
}

} // namespace

bool line_lock_take(const std::string& device, LineLocks& locks, pid_t& holder, std::string& heldLock)
{
    locks.clear();
    for (const std::string& path : lock_paths(device)) {
        const Taken taken = take_one(path, holder);
        if (taken == Taken::HELD) {
            heldLock = path;
            line_lock_give(locks);
            return false;
        }
        if (taken == Taken::TAKEN) locks.push_back(path);
    }
    return true;
}

void line_lock_give(LineLocks& locks)
{
    Held& all = held();
    std::lock_guard<std::mutex> guard(all.lock);
    for (const std::string& path : locks) {
        const auto found = all.counts.find(path);
        if (found == all.counts.end()) continue;
        if (--found->second > 0) continue;
        all.counts.erase(found);
        remove_own(path);
    }
    locks.clear();
}

std::unique_ptr<Line> line_lock_keep(std::unique_ptr<Line> line, LineLocks locks)
{
    if (locks.empty()) return line;
    return std::make_unique<LockedLine>(std::move(line), std::move(locks));
}
