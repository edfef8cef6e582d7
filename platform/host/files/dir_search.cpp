/*
 * Runs a wildcard search over one host directory and hands out the matching file names one at a
 * time. The first call reads the whole directory, sorts the names and delivers the first; later
 * calls only step through that stored list, so files created meanwhile do not appear. The list,
 * the position in it and the count of matching directories are shared by the whole program, and
 * the count waits there until the search is ended.
 */
#include "platform/host/files/dir_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host/console/console_glyphs.h"
#include "platform/host/console/console_host.h"
#include "platform/host/files/dos_path.h"

namespace {

constexpr char HIDDEN_MARK = '.';
constexpr char DRIVE_COLON = ':';

std::vector<std::string> searchNames;
size_t searchNext = 0;
// Directories that matched the last search, which delivers none.
size_t searchDirectories = 0;

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

// Splits a pattern into the DOS path of its directory and its last component.
void split_pattern(const char* pattern, std::string& directory, std::string& component)
{
    size_t length = strlen(pattern);
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (is_separator(pattern[i])) {
            start = i + 1;
        }
    }
    // Reached without a separator only: "C:*.TXT" splits into "C:" and "*.TXT", while
    // "C:\DIR\*.TXT" has already split after its last backslash.
    if (start == 0 && length >= 2 && pattern[1] == DRIVE_COLON) {
        start = 2;
    }
    directory.assign(pattern, start);
    if (directory.empty()) {
        directory = ".";
    }
    component.assign(pattern + start);
}

bool is_directory(int dirFd, const char* name)
{
    struct stat info;
    return fstatat(dirFd, name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

bool is_normal_file(int dirFd, const char* name)
{
    struct stat info;
    // Flags of 0 follow links, so a link counts as what it points to, and a broken one is neither
    // file nor directory.
    return fstatat(dirFd, name, &info, 0) == 0 && S_ISREG(info.st_mode);
}

bool name_order(const std::string& a, const std::string& b)
{
    std::string lowerA = a;
    std::string lowerB = b;
    std::transform(lowerA.begin(), lowerA.end(), lowerA.begin(), dos_fold);
    std::transform(lowerB.begin(), lowerB.end(), lowerB.begin(), dos_fold);
    if (lowerA != lowerB) {
        return lowerA < lowerB;
    }
    // Names equal but for case still get a fixed order: "README" comes before "readme".
    return a < b;
}

void collect_names(const char* pattern)
{
    std::string directory;
    std::string component;
    split_pattern(pattern, directory, component);
    PathLookup path;
    if (!dos_path_lookup(directory.c_str(), PathKind::DIRECTORY, path) || !path.found) {
        return;
    }
    int dirFd = open(path.hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return;
    }
    // closedir() also closes the descriptor the scan was given, so the scan gets a duplicate and
    // dirFd stays usable for the checks on each entry.
    int scanFd = dup(dirFd);
    DIR* scan = scanFd < 0 ? nullptr : fdopendir(scanFd);
    if (scan == nullptr) {
        if (scanFd >= 0) {
            close(scanFd);
        }
        close(dirFd);
        return;
    }
    while (const dirent* entry = readdir(scan)) {
        // Shown in the PC's characters; one it lacks shows as '?', so the
        // file is seen to be there though the PC cannot name it.
        std::string name;
        console_pc_name(entry->d_name, name);
        // The dot test also drops "." and "..", so they are not counted as directories. The size
        // limit leaves room for the terminating null that deliver() copies.
        if (name[0] == HIDDEN_MARK || name.size() > DIR_NAME_SIZE - 1u) {
            continue;
        }
        if (!dir_pattern_match(component.c_str(), name.c_str())) {
            continue;
        }
        // The checks need the host's own spelling, as the converted name may not exist on disk.
        if (is_normal_file(dirFd, entry->d_name)) {
            searchNames.push_back(name);
        } else if (is_directory(dirFd, entry->d_name)) {
            ++searchDirectories;
        }
    }
    closedir(scan);
    close(dirFd);
    std::sort(searchNames.begin(), searchNames.end(), name_order);
}

bool deliver(char* name)
{
    if (searchNext >= searchNames.size()) {
        return false;
    }
    const std::string& next = searchNames[searchNext++];
    memcpy(name, next.c_str(), next.size() + 1);
    return true;
}

}  // namespace

bool dir_search_first(const char* pattern, char* name)
{
    // Cleared before the null checks, so even a refused call ends the earlier search.
    searchNames.clear();
    searchNext = 0;
    searchDirectories = 0;
    if (pattern == nullptr || name == nullptr) {
        return false;
    }
    collect_names(pattern);
    return deliver(name);
}

bool dir_search_next(char* name)
{
    if (name == nullptr) {
        return false;
    }
    return deliver(name);
}

void dir_search_end()
{
    if (searchDirectories == 0) {
        return;
    }
    const char* noun = searchDirectories == 1 ? " directory" : " directories";
    console_tell(std::to_string(searchDirectories) + noun + " not shown");
    // A second call then reports nothing.
    searchDirectories = 0;
}
