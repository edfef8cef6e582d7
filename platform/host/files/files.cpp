// Files on the host: unbuffered POSIX descriptors behind a small table of
// handles. Names are DOS paths, looked up as dos_path.h describes.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/host/files/dos_path.h"

namespace {

constexpr int FILE_TABLE_SIZE = 8;
constexpr int NO_DESCRIPTOR = -1;
constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask, as for any new file
constexpr mode_t ANY_WRITE = S_IWUSR | S_IWGRP | S_IWOTH;

struct OpenFile {
    int descriptor = NO_DESCRIPTOR;
    bool writable = false;
    bool writeFailed = false;  // some data given to file_write was not written
    // A fetch's temporary file and the file it is to replace; empty for
    // any other file (and for a device that a fetch writes directly).
    std::string temporaryPath;
    std::string targetPath;
};

OpenFile fileTable[FILE_TABLE_SIZE];

OpenFile* file_entry(FileHandle file)
{
    if (file < 0 || file >= FILE_TABLE_SIZE || fileTable[file].descriptor == NO_DESCRIPTOR) {
        return nullptr;
    }
    return &fileTable[file];
}

FileHandle file_free_slot()
{
    for (FileHandle slot = 0; slot < FILE_TABLE_SIZE; ++slot) {
        if (fileTable[slot].descriptor == NO_DESCRIPTOR) {
            return slot;
        }
    }
    return FILE_NONE;
}

int open_flags(FileMode mode)
{
    switch (mode) {
    case FileMode::READ:
        return O_RDONLY;
    case FileMode::UPDATE:
        return O_RDWR;
    case FileMode::CREATE:
        return O_WRONLY | O_CREAT | O_TRUNC;
    }
    return O_RDONLY;
}

const char NULL_DEVICE[] = "/dev/null";
const char FULL_DEVICE[] = "/dev/full";

bool same_device(const struct stat& info, const char* path)
{
    struct stat device;
    return S_ISCHR(info.st_mode) && stat(path, &device) == 0 && S_ISCHR(device.st_mode) &&
           device.st_rdev == info.st_rdev;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Regular files are streams of bytes, and so are the devices a user plainly
// means: the null device, the always-full one, and standard output for
// writing. Any other device (a terminal, the link's own serial line, a
// disk), a directory, a fifo or a socket is not a file here.
bool is_openable(const struct stat& info, FileMode mode)
{
    if (S_ISREG(info.st_mode)) {
        return true;
    }
    if (same_device(info, NULL_DEVICE) || same_device(info, FULL_DEVICE)) {
        return true;
    }
    struct stat output;
    return mode != FileMode::READ && !S_ISDIR(info.st_mode) && fstat(STDOUT_FILENO, &output) == 0 &&
           same_file(info, output);
}

bool is_openable(int descriptor, FileMode mode)
{
    struct stat info;
    return fstat(descriptor, &info) == 0 && is_openable(info, mode);
}

// A regular file that nobody may write is what DOS calls read-only: it is
// neither written nor deleted, whoever runs the program (root included).
bool is_read_only(const struct stat& info)
{
    return S_ISREG(info.st_mode) && (info.st_mode & ANY_WRITE) == 0;
}


const char TEMPORARY_PREFIX[] = ".tovrel-";
constexpr mode_t PERMISSION_BITS = 07777;
constexpr int TEMPORARY_ATTEMPTS = 100;
constexpr size_t COPY_CHUNK = 65536;

// A half-received fetch never outlives the program, however it ends
// through exit (a signal included: the console ends it that way).
void remove_temporaries()
{
    for (OpenFile& entry : fileTable) {
        if (!entry.temporaryPath.empty()) {
            unlink(entry.temporaryPath.c_str());
        }
    }
}

// A new file beside target, named after it, that nobody else can have
// opened: O_EXCL with a name made of the process and a counter.
int create_temporary(const std::string& target, std::string& temporary)
{
    static unsigned counter = 0;
    const size_t slash = target.rfind('/');
    const std::string dir = target.substr(0, slash + 1);
    const std::string base = target.substr(slash + 1);
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        temporary = dir + TEMPORARY_PREFIX + base + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NEW_FILE_MODE);
        if (descriptor >= 0 || errno != EEXIST) {
            return descriptor;
        }
    }
    return NO_DESCRIPTOR;
}

// The bytes of the file at path, written to descriptor.
bool copy_file(const std::string& path, int descriptor)
{
    int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        return false;
    }
    std::vector<uint8_t> buffer(COPY_CHUNK);
    bool copied = true;
    for (;;) {
        ssize_t got = read(source, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(descriptor, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                copied = false;
                break;
            }
            done += put;
        }
        if (!copied) {
            break;
        }
    }
    close(source);
    return copied && lseek(descriptor, 0, SEEK_SET) == 0;
}

// Flushes, closes and, when everything was written, renames into place.
bool finish_temporary(OpenFile& entry)
{
    bool written = !entry.writeFailed;
    struct stat target;
    if (written && stat(entry.targetPath.c_str(), &target) == 0) {
        // The replacement keeps the permissions of what it replaces.
        written = fchmod(entry.descriptor, target.st_mode & PERMISSION_BITS) == 0;
    }
    written = written && fsync(entry.descriptor) == 0;
    if (close(entry.descriptor) != 0 && errno != EINTR) {
        written = false;
    }
    written = written && rename(entry.temporaryPath.c_str(), entry.targetPath.c_str()) == 0;
    if (!written) {
        unlink(entry.temporaryPath.c_str());
    }
    return written;
}

}  // namespace

FileHandle file_open(const char* name, FileMode mode)
{
    // A slot first: a file emptied by the open must not be lost for want
    // of a handle.
    FileHandle slot = file_free_slot();
    if (slot == FILE_NONE) {
        return FILE_NONE;
    }
    PathLookup path;
    if (!dos_path_lookup(name, PathKind::FILE, path)) {
        return FILE_NONE;
    }
    if (!path.found && mode != FileMode::CREATE) {
        return FILE_NONE;
    }
    // A device is refused before it is opened: opening alone may change
    // its modem lines.
    struct stat info;
    if (path.found && stat(path.hostPath.c_str(), &info) == 0 &&
        (!is_openable(info, mode) || (mode != FileMode::READ && is_read_only(info)))) {
        return FILE_NONE;
    }
    // Not blocking while opening, so that a fifo without a peer or a line
    // without carrier cannot hang the open.
    int descriptor;
    do {
        descriptor = open(path.hostPath.c_str(), open_flags(mode) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                          NEW_FILE_MODE);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return FILE_NONE;
    }
    int flags = fcntl(descriptor, F_GETFL);
    if (!is_openable(descriptor, mode) || flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(descriptor);
        return FILE_NONE;
    }
    fileTable[slot] = OpenFile{descriptor, mode != FileMode::READ, false, {}, {}};
    return slot;
}

int32_t file_read(FileHandle file, void* buffer, uint16_t size)
{
    OpenFile* entry = file_entry(file);
    if (entry == nullptr || buffer == nullptr) {
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < size) {
        ssize_t moved = read(entry->descriptor, bytes + total, size - total);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            return total > 0 ? total : -1;
        }
        if (moved == 0) {
            break;
        }
        total += static_cast<int32_t>(moved);
    }
    return total;
}

int32_t file_write(FileHandle file, const void* buffer, uint16_t size)
{
    OpenFile* entry = file_entry(file);
    if (entry == nullptr || buffer == nullptr) {
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    int32_t total = 0;
    bool failed = false;
    while (total < size) {
        ssize_t moved = write(entry->descriptor, bytes + total, size - total);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        if (moved == 0) {
            break;
        }
        total += static_cast<int32_t>(moved);
    }
    if (total < size && entry->writable) {
        // A full disk ends the write short; close will say so too.
        entry->writeFailed = true;
    }
    return failed && total == 0 ? -1 : total;
}

bool file_seek(FileHandle file, int32_t offset, SeekFrom from)
{
    OpenFile* entry = file_entry(file);
    if (entry == nullptr) {
        return false;
    }
    int whence = from == SeekFrom::START ? SEEK_SET : SEEK_END;
    return lseek(entry->descriptor, offset, whence) >= 0;
}

bool file_tell(FileHandle file, uint32_t* position)
{
    OpenFile* entry = file_entry(file);
    if (entry == nullptr || position == nullptr) {
        return false;
    }
    off_t here = lseek(entry->descriptor, 0, SEEK_CUR);
    if (here < 0 || static_cast<uint64_t>(here) > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    *position = static_cast<uint32_t>(here);
    return true;
}

bool file_close(FileHandle file)
{
    OpenFile* entry = file_entry(file);
    if (entry == nullptr) {
        return false;
    }
    if (!entry->temporaryPath.empty()) {
        file_abandon(file);
        return false;
    }
    bool written = !entry->writeFailed;
    // On Linux the descriptor is gone even when close is interrupted, so
    // only its other errors (a deferred write error) count.
    if (close(entry->descriptor) != 0 && errno != EINTR) {
        written = false;
    }
    *entry = OpenFile{};
    return written;
}

bool file_delete(const char* name)
{
    PathLookup path;
    if (!dos_path_lookup(name, PathKind::FILE, path) || !path.found) {
        return false;
    }
    // Only files go: not directories, devices, fifos or sockets. A link
    // goes itself, whatever it points to.
    struct stat info;
    if (lstat(path.hostPath.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) ||
        is_read_only(info)) {
        return false;
    }
    return unlink(path.hostPath.c_str()) == 0;
}

FileHandle file_open_fetch(const char* name, bool keep)
{
    FileHandle slot = file_free_slot();
    if (slot == FILE_NONE) {
        return FILE_NONE;
    }
    PathLookup path;
    if (!dos_path_lookup(name, PathKind::FILE, path) || path.hostPath.empty() || path.hostPath.back() == '/') {
        return FILE_NONE;
    }
    if (path.found) {
        struct stat info;
        if (stat(path.hostPath.c_str(), &info) != 0 || is_read_only(info) || S_ISDIR(info.st_mode)) {
            return FILE_NONE;
        }
        if (!S_ISREG(info.st_mode)) {
            // The devices a fetch may write (the null device, standard
            // output) are written as they are; file_open refuses the rest.
            return file_open(name, FileMode::CREATE);
        }
        // Writable for this user, not merely for someone.
        if (access(path.hostPath.c_str(), W_OK) != 0) {
            return FILE_NONE;
        }
    }
    static bool cleanupRegistered = false;
    if (!cleanupRegistered) {
        std::atexit(remove_temporaries);
        cleanupRegistered = true;
    }
    std::string temporary;
    int descriptor = create_temporary(path.hostPath, temporary);
    if (descriptor < 0) {
        return FILE_NONE;
    }
    if (path.found && keep && !copy_file(path.hostPath, descriptor)) {
        close(descriptor);
        unlink(temporary.c_str());
        return FILE_NONE;
    }
    fileTable[slot] = OpenFile{descriptor, true, false, temporary, path.hostPath};
    return slot;
}

bool file_commit(FileHandle file)
{
    OpenFile* entry = file_entry(file);
    if (entry == nullptr) {
        return false;
    }
    if (entry->temporaryPath.empty()) {
        return file_close(file);
    }
    bool written = finish_temporary(*entry);
    *entry = OpenFile{};
    return written;
}

void file_abandon(FileHandle file)
{
    OpenFile* entry = file_entry(file);
    if (entry == nullptr) {
        return;
    }
    close(entry->descriptor);
    if (!entry->temporaryPath.empty()) {
        unlink(entry->temporaryPath.c_str());
    }
    *entry = OpenFile{};
}

namespace {

constexpr size_t PID_DIGITS_MAX = 9;
std::vector<std::string> leftoverNames;
size_t leftoverNext = 0;

// A temporary's name ends in "-PID-COUNTER"; false for any other name.
bool temporary_pid(const std::string& name, pid_t& pid)
{
    if (name.rfind(TEMPORARY_PREFIX, 0) != 0) {
        return false;
    }
    const size_t counterDash = name.rfind('-');
    if (counterDash == std::string::npos || counterDash + 1 == name.size()) {
        return false;
    }
    const size_t pidDash = name.rfind('-', counterDash - 1);
    if (pidDash == std::string::npos || pidDash < sizeof TEMPORARY_PREFIX - 1 || pidDash + 1 == counterDash
        || counterDash - pidDash - 1 > PID_DIGITS_MAX) {
        return false;
    }
    const auto digits = [](char c) { return c >= '0' && c <= '9'; };
    if (!std::all_of(name.begin() + static_cast<long>(pidDash) + 1, name.begin() + static_cast<long>(counterDash), digits)
        || !std::all_of(name.begin() + static_cast<long>(counterDash) + 1, name.end(), digits)) {
        return false;
    }
    pid = static_cast<pid_t>(std::stol(name.substr(pidDash + 1, counterDash - pidDash - 1)));
    return pid > 0;
}

bool deliver_leftover(char* leftover)
{
    if (leftoverNext >= leftoverNames.size()) {
        return false;
    }
    const std::string& name = leftoverNames[leftoverNext++];
    const size_t length = std::min(name.size(), static_cast<size_t>(DIR_NAME_SIZE - 1));
    name.copy(leftover, length);
    leftover[length] = '\0';
    return true;
}

}  // namespace

bool file_leftover_first(const char* name, char* leftover)
{
    leftoverNames.clear();
    leftoverNext = 0;
    PathLookup path;
    if (!dos_path_lookup(name, PathKind::FILE, path)) {
        return false;
    }
    const std::string directory = path.hostPath.substr(0, path.hostPath.rfind('/') + 1);
    DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) {
        return false;
    }
    // The DOS name's directory part, as the user wrote it.
    std::string dosDirectory(name);
    const size_t separator = dosDirectory.find_last_of("\\/:");
    dosDirectory = separator == std::string::npos ? "" : dosDirectory.substr(0, separator + 1);
    while (const dirent* entry = readdir(listing)) {
        const std::string entryName = entry->d_name;
        pid_t pid = 0;
        // A temporary of a live process is a fetch still running.
        if (temporary_pid(entryName, pid) && kill(pid, 0) != 0 && errno == ESRCH) {
            std::string shown = dosDirectory + entryName;
            leftoverNames.push_back(shown.size() < DIR_NAME_SIZE ? shown : entryName);
        }
    }
    closedir(listing);
    std::sort(leftoverNames.begin(), leftoverNames.end());
    return deliver_leftover(leftover);
}

bool file_leftover_next(char* leftover)
{
    return deliver_leftover(leftover);
}
