#include "platform/host/files/dos_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/console/console_glyphs.h"

namespace {

constexpr char DOS_SEPARATOR = '\\';
constexpr char HOST_SEPARATOR = '/';
constexpr char DRIVE_COLON = ':';
constexpr char HOST_DRIVE = 'c';
constexpr char EXTENSION_DOT = '.';

using Components = std::vector<std::string>;

bool is_separator(char c)
{
    return c == DOS_SEPARATOR || c == HOST_SEPARATOR;
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string host_join(const Components& parts)
{
    if (parts.empty()) {
        return std::string(1, HOST_SEPARATOR);
    }
    std::string path;
    for (const std::string& part : parts) {
        path += HOST_SEPARATOR;
        path += part;
    }
    return path;
}

bool current_components(Components& parts)
{
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        return false;
    }
    std::string part;
    for (const char* c = cwd;; ++c) {
        if (*c == HOST_SEPARATOR || *c == '\0') {
            if (!part.empty()) {
                parts.push_back(part);
                part.clear();
            }
            if (*c == '\0') {
                break;
            }
        } else {
            part += *c;
        }
    }
    free(cwd);
    return true;
}

bool is_kind(int dirFd, const char* name, PathKind want)
{
    struct stat info;
    if (fstatat(dirFd, name, &info, 0) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) == (want == PathKind::DIRECTORY);
}

// The host name in dir that stands for name: see the header for the order
// of preference. kindMatches tells whether the choice is of the wanted kind.
bool find_entry(const std::string& dir, const std::string& name, PathKind want, std::string& found,
                bool& kindMatches)
{
    // A path descriptor needs only search permission on the directory.
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return false;
    }
    // The exact spelling, of the wanted kind, needs no scan; a name typed
    // in the PC's characters is spelt in UTF-8 on the host.
    const std::string hostName = console_host_name(name);
    if (is_kind(dirFd, hostName.c_str(), want)) {
        close(dirFd);
        found = hostName;
        kindMatches = true;
        return true;
    }
    int scanFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* scan = scanFd < 0 ? nullptr : fdopendir(scanFd);
    if (scan == nullptr) {
        // A directory that may be searched but not listed: only the exact
        // spelling can be found in it.
        if (scanFd >= 0) {
            close(scanFd);
        }
        struct stat info;
        bool exists = fstatat(dirFd, hostName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        close(dirFd);
        if (exists) {
            found = hostName;
            kindMatches = false;
        }
        return exists;
    }
    bool have = false;
    int bestRank = 0;
    std::string pcName;
    while (const dirent* entry = readdir(scan)) {
        // A host name matches in the PC's characters, as dir shows it; one
        // with characters the PC lacks only as its own bytes.
        bool shown = console_pc_name(entry->d_name, pcName);
        if (!dos_name_equal(entry->d_name, name.c_str()) && !(shown && dos_name_equal(pcName.c_str(), name.c_str()))) {
            continue;
        }
        bool wanted = is_kind(dirFd, entry->d_name, want);
        int rank = (wanted ? 0 : 2) + (name == entry->d_name || (shown && name == pcName) ? 0 : 1);
        if (!have || rank < bestRank || (rank == bestRank && strcmp(entry->d_name, found.c_str()) < 0)) {
            have = true;
            bestRank = rank;
            found = entry->d_name;
            kindMatches = wanted;
        }
    }
    closedir(scan);
    close(dirFd);
    return have;
}

bool only_dots(const std::string& name)
{
    return name.find_first_not_of(EXTENSION_DOT) == std::string::npos;
}

}  // namespace

bool dos_path_lookup(const char* dosPath, PathKind want, PathLookup& result)
{
    result = PathLookup{};
    if (dosPath == nullptr) {
        return false;
    }
    const char* rest = dosPath;
    bool hasDrive = false;
    if (is_letter(rest[0]) && rest[1] == DRIVE_COLON) {
        if (dos_fold(rest[0]) != HOST_DRIVE) {
            return false;
        }
        rest += 2;
        hasDrive = true;
    }
    bool absolute = is_separator(*rest);

    Components names;
    std::string name;
    for (const char* c = rest;; ++c) {
        if (is_separator(*c) || *c == '\0') {
            if (!name.empty()) {
                names.push_back(name);
                name.clear();
            }
            if (*c == '\0') {
                break;
            }
        } else {
            name += *c;
        }
    }
    if (names.empty() && !absolute && !hasDrive) {
        return false;
    }
    size_t restLength = strlen(rest);
    bool trailing = !names.empty() && is_separator(rest[restLength - 1]);

    Components parts;
    if (!absolute && !current_components(parts)) {
        return false;
    }
    result.found = true;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string component = names[i];
        bool last = i + 1 == names.size();
        if (component == ".") {
            continue;
        }
        if (component == "..") {
            if (parts.empty()) {
                return false;
            }
            parts.pop_back();
            continue;
        }
        if (only_dots(component)) {
            return false;  // "..." and longer name nothing on DOS
        }
        PathKind kind = last && !trailing ? want : PathKind::DIRECTORY;
        std::string directory = host_join(parts);
        std::string host;
        bool kindMatches = false;
        bool matched = find_entry(directory, component, kind, host, kindMatches);
        if (!matched && component.back() == EXTENSION_DOT) {
            // "name." is DOS for name with an empty extension, that is name;
            // "name.." is no DOS name at all.
            component.pop_back();
            if (component.back() == EXTENSION_DOT) {
                return false;
            }
            matched = find_entry(directory, component, kind, host, kindMatches);
        }
        if (matched) {
            // Only a directory leads further; the last component may be
            // anything, and the operation decides what it accepts.
            if (!last && !kindMatches) {
                return false;
            }
            parts.push_back(host);
            continue;
        }
        if (!last) {
            return false;
        }
        parts.push_back(console_host_name(component));
        result.found = false;
    }
    result.hostPath = host_join(parts);
    if (trailing && !parts.empty()) {
        result.hostPath += HOST_SEPARATOR;
    }
    return true;
}
