// Directories, drives and the search on Windows: the drives are Windows's
// own, and so is each drive's current directory.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host/console/console_host.h"
#include "platform/host/files/dir_search.h"
#include "platform/host/files/dos_path.h"
#include "platform/windows/files/windows_path.h"

namespace {

constexpr char DRIVE_COLON = ':';
constexpr char HIDDEN_MARK = '.';

std::vector<std::string> searchNames;
size_t searchNext = 0;
size_t searchDirectories = 0;  // left out of the listing, said at its end

// The current directory, as Windows gives it ("C:\games").
std::string current_directory()
{
    const DWORD size = GetCurrentDirectoryA(0, nullptr);
    if (size == 0) return {};
    std::string path(size, '\0');
    const DWORD length = GetCurrentDirectoryA(size, path.data());
    path.resize(length < size ? length : 0);
    return path;
}

// Each drive keeps its own current directory, as on DOS: Windows finds it
// for "d:" in the environment variable "=D:", which cmd keeps and a program
// keeps for itself.
void remember_current_directory()
{
    const std::string current = current_directory();
    if (current.size() >= 2 && current[1] == DRIVE_COLON) {
        const std::string drive = "=" + current.substr(0, 2);
        SetEnvironmentVariableA(drive.c_str(), current.c_str());
    }
}

bool name_order(const std::string& a, const std::string& b)
{
    std::string lowerA = a;
    std::string lowerB = b;
    std::transform(lowerA.begin(), lowerA.end(), lowerA.begin(), dos_fold);
    std::transform(lowerB.begin(), lowerB.end(), lowerB.begin(), dos_fold);
    return lowerA != lowerB ? lowerA < lowerB : a < b;
}

void collect_names(const char* pattern)
{
    std::string path;
    if (!windows_path(pattern, path, true)) return;
    const size_t separator = path.find_last_of("\\:");
    const std::string directory = separator == std::string::npos ? "" : path.substr(0, separator + 1);
    const std::string component = path.substr(separator == std::string::npos ? 0 : separator + 1);
    if (directory.size() > 1 && directory.back() == '\\' && directory[directory.size() - 2] != DRIVE_COLON &&
        !(windows_attributes(directory) & FILE_ATTRIBUTE_DIRECTORY)) {
        return;
    }
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((directory + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = found.cFileName;
        const bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (name[0] == HIDDEN_MARK || name.size() > DIR_NAME_SIZE - 1u ||
            (!directory && !windows_is_normal_file(found.dwFileAttributes)) || windows_is_device(name)) {
            continue;
        }
        if (!dir_pattern_match(component.c_str(), name.c_str())) continue;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ++searchDirectories;
            continue;
        }
        searchNames.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(searchNames.begin(), searchNames.end(), name_order);
}

bool deliver(char* name)
{
    if (searchNext >= searchNames.size()) return false;
    const std::string& next = searchNames[searchNext++];
    std::memcpy(name, next.c_str(), next.size() + 1);
    return true;
}

}  // namespace

bool dir_change(const char* path)
{
    std::string target;
    if (!windows_path(path, target)) return false;
    // "d:" alone is D:'s current directory: the drive changes, as on DOS.
    const uint32_t attributes = windows_attributes(target);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    remember_current_directory();
    if (!SetCurrentDirectoryA(target.c_str())) return false;
    remember_current_directory();
    return true;
}

bool dir_make(const char* name)
{
    std::string target;
    if (!windows_path(name, target) || windows_is_device(target)) return false;
    return CreateDirectoryA(target.c_str(), nullptr) != 0;
}

int16_t dir_current_drive()
{
    const std::string current = current_directory();
    if (current.size() >= 2 && current[1] == DRIVE_COLON) {
        const char letter = dos_fold(current[0]);
        if (letter >= 'a' && letter <= 'z') return static_cast<int16_t>(letter - 'a');
    }
    return 0;
}

bool dir_current(char* path, uint16_t size)
{
    if (path == nullptr || size == 0) return false;
    const std::string current = current_directory();
    // Below the root: without "C:\" (a share's path stays as it is).
    const std::string below = current.size() >= 3 && current[1] == DRIVE_COLON ? current.substr(3) : current;
    if (current.empty() || below.size() + 1 > size) {
        path[0] = '\0';
        return false;
    }
    std::memcpy(path, below.c_str(), below.size() + 1);
    return true;
}

bool dir_search_first(const char* pattern, char* name)
{
    searchNames.clear();
    searchDirectories = 0;
    searchNext = 0;
    if (pattern == nullptr || name == nullptr) return false;
    collect_names(pattern);
    return deliver(name);
}

bool dir_search_next(char* name)
{
    return name != nullptr && deliver(name);
}

// The directories a listing left out, said on standard error.
void dir_search_end()
{
    if (searchDirectories == 0) return;
    const char* noun = searchDirectories == 1 ? " directory" : " directories";
    console_tell(std::to_string(searchDirectories) + noun + " not shown");
    searchDirectories = 0;
}
