#include "sim/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/default_content.h"
#include "sim/protocol.h"
#include "sim/remote_name.h"

namespace {

constexpr mode_t DIR_MODE = 0755;
constexpr mode_t FILE_MODE = 0644;
constexpr const char* DISK_VOLUME_DIR = "df0";   // files/df0 also holds the disk's files
constexpr const char* PUT_PREFIX = SIM_PUT_PREFIX;
constexpr std::size_t PUT_PREFIX_LENGTH = sizeof SIM_PUT_PREFIX - 1;
constexpr std::size_t PUT_UNIQUE_LENGTH = 6;   // the XXXXXX that mkstemp replaces
constexpr std::size_t NOTED_PATH_MAX = 4096;

// The put in progress, for a signal handler: armed only while notedPath
// holds a whole path.
std::atomic<bool> notingPuts{false};
std::atomic<bool> notedArmed{false};
char notedPath[NOTED_PATH_MAX];
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

std::string errno_text()
{
    return std::strerror(errno);
}

bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool make_directories(const std::string& path, std::string& error)
{
    std::size_t slash = 0;
    while (slash != std::string::npos) {
        slash = path.find('/', slash + 1);
        std::string prefix = path.substr(0, slash);
        if (prefix.empty() || is_directory(prefix)) {
            continue;
        }
        if (::mkdir(prefix.c_str(), DIR_MODE) != 0 && errno != EEXIST) {
            error = "cannot make directory '" + prefix + "': " + errno_text();
            return false;
        }
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes a whole file under a temporary name and renames it into place, so
// that nobody sees half of it.
bool write_new_file(const std::string& path, const std::vector<std::uint8_t>& data, std::string& error)
{
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, FILE_MODE);
    if (fd < 0) {
        error = "cannot create '" + temporary + "': " + errno_text();
        return false;
    }
    bool ok = write_all(fd, data.data(), data.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write '" + path + "': " + errno_text();
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Reads up to size bytes at offset; the rest of the buffer is 0.
void read_padded(const std::string& path, off_t offset, std::uint8_t* buffer, std::size_t size)
{
    std::fill_n(buffer, size, 0);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return;
    }
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
}

unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool same_name(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

// The entry of dir that is called name, regardless of case as on AmigaDOS;
// an exact match wins, then the first in name order. Empty when none.
std::string match_entry(const std::string& dir, const std::string& name)
{
    if (exists(dir + "/" + name)) {
        return name;
    }
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        return "";
    }
    std::vector<std::string> matches;
    while (dirent* entry = ::readdir(stream)) {
        if (same_name(entry->d_name, name)) {
            matches.emplace_back(entry->d_name);
        }
    }
    ::closedir(stream);
    std::sort(matches.begin(), matches.end());
    return matches.empty() ? "" : matches.front();
}

bool fill_files(const std::string& root, std::string& error)
{
    for (const DiskFile& file : sim_default_files()) {
        std::string path = root + "/" + file.path;
        std::string parent = path.substr(0, path.rfind('/'));
        if (!make_directories(parent, error) || !write_new_file(path, file.data, error)) {
            return false;
        }
    }
    return true;
}

bool is_unique_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Removes put temporaries under dir and its subdirectories; symbolic links
// are not followed, so nothing outside is touched.
void remove_put_leftovers(const std::string& dir)
{
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        return;
    }
    std::vector<std::string> subdirectories;
    while (dirent* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            subdirectories.push_back(path);
        } else if (S_ISREG(info.st_mode) && sim_is_put_temporary_name(name)) {
            ::unlink(path.c_str());
        }
    }
    ::closedir(stream);
    for (const std::string& subdirectory : subdirectories) {
        remove_put_leftovers(subdirectory);
    }
}

}  // namespace

bool sim_is_put_temporary_name(const std::string& name)
{
    return name.size() == PUT_PREFIX_LENGTH + PUT_UNIQUE_LENGTH && name.compare(0, PUT_PREFIX_LENGTH, PUT_PREFIX) == 0 &&
           std::all_of(name.begin() + PUT_PREFIX_LENGTH, name.end(), is_unique_char);
}

int sim_make_put_temporary(const std::string& path, std::string& temporary)
{
    temporary = path.substr(0, path.rfind('/') + 1) + PUT_PREFIX + std::string(PUT_UNIQUE_LENGTH, 'X');
    return ::mkstemp(temporary.data());
}

void sim_note_puts_for_signals()
{
    notingPuts = true;
}

void sim_note_put(const std::string& temporary)
{
    if (!notingPuts) {
        return;
    }
    notedArmed = false;
    if (!temporary.empty() && temporary.size() < NOTED_PATH_MAX) {
        std::copy(temporary.begin(), temporary.end(), notedPath);
        notedPath[temporary.size()] = '\0';
        notedArmed = true;
    }
}

void sim_remove_put_in_progress()
{
    if (notedArmed) {
        ::unlink(notedPath);
    }
}

bool sim_make_temp_dir(std::string& dir, std::string& error)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tovrel-amiga-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        error = "cannot make a temporary directory from '" + pattern + "': " + errno_text();
        return false;
    }
    dir = buffer.data();
    return true;
}

bool SimState::open(const std::string& dir, std::string& error)
{
    dir_ = dir;
    if (dir_.empty() && !sim_make_temp_dir(dir_, error)) {
        return false;
    }
    while (dir_.size() > 1 && dir_.back() == '/') {
        dir_.pop_back();
    }
    if (exists(dir_) && !is_directory(dir_)) {
        error = "state '" + dir_ + "' is not a directory";
        return false;
    }
    if (!make_directories(dir_, error)) {
        return false;
    }
    if (!exists(disk_path())) {
        std::vector<std::uint8_t> image;
        if (!sim_default_disk(image, error) ||
            !write_new_file(disk_path(), image, error)) {
            return false;
        }
    }
    if (!exists(rom_path()) && !write_new_file(rom_path(), sim_default_rom(), error)) {
        return false;
    }
    if (!exists(files_path())) {
        std::string staging = files_path() + ".new";
        if (!make_directories(staging, error) || !fill_files(staging, error) ||
            !fill_files(staging + "/" + DISK_VOLUME_DIR, error)) {
            return false;
        }
        if (::rename(staging.c_str(), files_path().c_str()) != 0 && !is_directory(files_path())) {
            error = "cannot make '" + files_path() + "': " + errno_text();
            return false;
        }
    } else if (!is_directory(files_path())) {
        error = "'" + files_path() + "' is not a directory";
        return false;
    }
    remove_put_leftovers(files_path());
    return true;
}

void SimState::read_track(int track, std::uint8_t* buffer) const
{
    read_padded(disk_path(), static_cast<off_t>(track) * static_cast<off_t>(sim::TRACK_SIZE), buffer,
                sim::TRACK_SIZE);
}

bool SimState::write_track(int track, const std::uint8_t* buffer, std::string& error) const
{
    int fd = ::open(disk_path().c_str(), O_WRONLY | O_CREAT, FILE_MODE);
    if (fd < 0) {
        error = errno_text();
        return false;
    }
    off_t offset = static_cast<off_t>(track) * static_cast<off_t>(sim::TRACK_SIZE);
    std::size_t done = 0;
    bool ok = true;
    while (done < sim::TRACK_SIZE) {
        ssize_t written = ::pwrite(fd, buffer + done, sim::TRACK_SIZE - done, offset + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            error = errno_text();
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0 && ok) {
        error = errno_text();
        ok = false;
    }
    return ok;
}

void SimState::read_rom(std::uint8_t* buffer) const
{
    read_padded(rom_path(), 0, buffer, sim::ROM_SIZE);
}

bool SimState::find_file(const std::string& remoteName, std::string& path) const
{
    RemoteName parsed;
    if (!remote_name_parse(remoteName, parsed)) {
        return false;
    }
    std::string at = files_path();
    if (!parsed.volume.empty()) {
        std::string entry = match_entry(at, parsed.volume);
        if (entry.empty() || !is_directory(at + "/" + entry)) {
            return false;
        }
        at += "/" + entry;
    }
    for (std::size_t i = 0; i < parsed.components.size(); ++i) {
        std::string entry = match_entry(at, parsed.components[i]);
        if (entry.empty()) {
            return false;
        }
        at += "/" + entry;
        bool last = i + 1 == parsed.components.size();
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0 || (last ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode))) {
            return false;
        }
    }
    path = at;
    return true;
}

SimState::Placement SimState::place_file(const std::string& remoteName, std::string& path, std::string& error) const
{
    RemoteName parsed;
    if (!remote_name_parse(remoteName, parsed)) {
        return Placement::Refused;
    }
    std::vector<std::string> parts = parsed.components;
    if (!parsed.volume.empty()) {
        parts.insert(parts.begin(), parsed.volume);
    }
    std::string at = files_path();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        std::string entry = match_entry(at, parts[i]);
        std::string next = at + "/" + (entry.empty() ? parts[i] : entry);
        if (last) {
            if (!entry.empty() && is_directory(next)) {
                error = "a directory has that name";
                return Placement::Failed;
            }
        } else if (entry.empty()) {
            if (::mkdir(next.c_str(), DIR_MODE) != 0) {
                error = "cannot make directory: " + errno_text();
                return Placement::Failed;
            }
        } else if (!is_directory(next)) {
            error = "'" + entry + "' is not a directory";
            return Placement::Failed;
        }
        at = next;
    }
    path = at;
    return Placement::Placed;
}
