// Directories and the current drive on the host: drive C: is the host's root
// and the host's current directory is the DOS one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/host/files/dos_path.h"

namespace {

constexpr int16_t HOST_DRIVE_NUMBER = 2;  // C:
constexpr mode_t NEW_DIRECTORY_MODE = 0777;  // less the umask
constexpr char DOS_SEPARATOR = '\\';
constexpr char HOST_SEPARATOR = '/';

}  // namespace

bool dir_change(const char* path)
{
    PathLookup target;
    if (!dos_path_lookup(path, PathKind::DIRECTORY, target) || !target.found) {
        return false;
    }
    return chdir(target.hostPath.c_str()) == 0;
}

bool dir_make(const char* name)
{
    // Any entry of that name, in any case, means the directory exists.
    PathLookup target;
    if (!dos_path_lookup(name, PathKind::DIRECTORY, target) || target.found) {
        return false;
    }
    return mkdir(target.hostPath.c_str(), NEW_DIRECTORY_MODE) == 0;
}

int16_t dir_current_drive()
{
    return HOST_DRIVE_NUMBER;
}

bool dir_current(char* path, uint16_t size)
{
    if (path == nullptr || size == 0) {
        return false;
    }
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        return false;
    }
    const char* below = cwd;
    while (*below == HOST_SEPARATOR) {
        ++below;
    }
    uint16_t length = 0;
    bool fits = true;
    for (; below[length] != '\0'; ++length) {
        if (length + 1 >= size) {
            fits = false;
            break;
        }
        path[length] = below[length] == HOST_SEPARATOR ? DOS_SEPARATOR : below[length];
    }
    path[fits ? length : 0] = '\0';
    free(cwd);
    return fits;
}
