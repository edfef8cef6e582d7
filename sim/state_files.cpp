/*
 * Puts the state's file operations on top of POSIX calls, nearly all one system call deep. Entries
 * are looked up from an open directory descriptor with the *at calls and the flags in BENEATH, so
 * a link standing at the name itself is refused. The functions that take a whole path go by that
 * path instead. Descriptors are returned raw and belong to the caller, who ends them with
 * sim_close. Failures are left in errno as the system call set it, except where a message is
 * filled in.
 */
#include "sim/state_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/state.h"

namespace {

constexpr mode_t DIR_MODE = 0755;
constexpr mode_t FILE_MODE = 0644;
// Applies from the file's creation, so there is no moment when others may read it.
// sim_set_stored_mode later widens it to FILE_MODE.
constexpr mode_t PRIVATE_MODE = 0600;
constexpr mode_t LOG_MODE = 0644;

// Opens beneath dir, never through a symbolic link.
constexpr int BENEATH = O_NOFOLLOW | O_CLOEXEC;

}  // namespace

SimKind sim_kind_at(int dir, const std::string& name)
{
    struct stat info {};
    // Any failure counts as Missing, not just an absent name.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return SimKind::Missing;
    }
    if (S_ISLNK(info.st_mode)) {
        return SimKind::Link;
    }
    if (S_ISDIR(info.st_mode)) {
        return SimKind::Directory;
    }
    return S_ISREG(info.st_mode) ? SimKind::Regular : SimKind::Other;
}

std::string sim_spelling_at(int dir, const std::string& name)
{
    // Names match byte for byte here, so an entry that exists is spelt as it was asked for.
    return sim_kind_at(dir, name) == SimKind::Missing ? std::string() : name;
}

SimKind sim_path_kind(const std::string& path)
{
    struct stat info {};
    // stat follows links, so Link is never the answer and a dangling link is Missing.
    if (::stat(path.c_str(), &info) != 0) {
        return SimKind::Missing;
    }
    if (S_ISDIR(info.st_mode)) {
        return SimKind::Directory;
    }
    return S_ISREG(info.st_mode) ? SimKind::Regular : SimKind::Other;
}

int sim_open_path_dir(const std::string& path)
{
    // No O_NOFOLLOW, unlike sim_open_dir_at: the path given may itself be a link.
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int sim_open_dir_at(int dir, const std::string& name)
{
    return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | BENEATH);
}

int sim_open_at(int dir, const std::string& name, SimOpen how)
{
    switch (how) {
    case SimOpen::Read: return ::openat(dir, name.c_str(), O_RDONLY | BENEATH);
    // Without O_NONBLOCK, opening a FIFO that has no writer would block.
    case SimOpen::ReadNoWait: return ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | BENEATH);
    // No O_TRUNC, so bytes of an existing file stay until they are overwritten.
    case SimOpen::Update: return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | BENEATH, FILE_MODE);
    case SimOpen::CreateNew: return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | BENEATH, FILE_MODE);
    case SimOpen::CreatePrivate:
        return ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | BENEATH, PRIVATE_MODE);
    }
    errno = EINVAL;
    return -1;
}

bool sim_make_dir_at(int dir, const std::string& name)
{
    return ::mkdirat(dir, name.c_str(), DIR_MODE) == 0;
}

std::vector<std::string> sim_entries_at(int dir)
{
    std::vector<std::string> names;
    // The stream takes over its descriptor and closedir closes it, so it gets one of its own.
    // Opening "." rather than duplicating dir also gives it a separate read position, so every
    // listing starts at the first entry.
    int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = own >= 0 ? ::fdopendir(own) : nullptr;
    if (stream == nullptr) {
        // A failed fdopendir has not taken the descriptor over.
        if (own >= 0) {
            ::close(own);
        }
        return names;
    }
    while (dirent* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(stream);
    return names;
}

bool sim_rename_at(int dir, const std::string& from, const std::string& to)
{
    return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

void sim_remove_at(int dir, const char* name)
{
    ::unlinkat(dir, name, 0);
}

int sim_dup(int fd)
{
    // A plain dup would lose the close-on-exec flag.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool sim_close(int fd)
{
    return ::close(fd) == 0;
}

long sim_read_at(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset)
{
    while (true) {
        ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        // errno only means something after a failure, so the count is tested first. It may be less
        // than size.
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
}

long sim_write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    while (true) {
        ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written >= 0 || errno != EINTR) {
            return static_cast<long>(written);
        }
    }
}

long sim_write(int fd, const std::uint8_t* data, std::size_t size)
{
    while (true) {
        ssize_t written = ::write(fd, data, size);
        if (written >= 0 || errno != EINTR) {
            return static_cast<long>(written);
        }
    }
}

bool sim_regular_size(int fd, std::uint64_t& size)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

void sim_set_stored_mode(int fd)
{
    ::fchmod(fd, FILE_MODE);
}

bool sim_make_directories(const std::string& path, std::string& error)
{
    std::size_t slash = 0;
    while (slash != std::string::npos) {
        // Each round takes a longer prefix: "/tmp/a" gives "/tmp", then "/tmp/a" when find returns
        // npos, which also ends the loop. An empty path gives an empty prefix and succeeds.
        slash = path.find('/', slash + 1);
        std::string prefix = path.substr(0, slash);
        struct stat info {};
        if (prefix.empty() || (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
            continue;
        }
        if (::mkdir(prefix.c_str(), DIR_MODE) != 0 && errno != EEXIST) {
            error = "cannot make directory '" + prefix + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool sim_make_temp_dir(std::string& dir, std::string& error)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tovrel-amiga-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        error = "cannot make a temporary directory from '" + pattern + "': " + std::strerror(errno);
        return false;
    }
    dir = buffer.data();
    return true;
}

std::FILE* sim_open_append(const std::string& path, bool followLink)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW), LOG_MODE);
    std::FILE* stream = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (stream == nullptr && fd >= 0) {
        // close may change errno, and the caller is to see why fdopen failed.
        int failure = errno;
        ::close(fd);
        errno = failure;
    }
    return stream;
}
