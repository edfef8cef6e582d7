/*
 * Checks and translates DOS paths, and classifies names and attributes. Paths are copied character
 * by character and not resolved, so relative forms such as "d:x" stay relative and Windows applies
 * the current directory. Whether a name is a device is a separate question, since "nul" passes
 * windows_path like any other name.
 */
#include "platform/windows/files/windows_path.h"

#include <windows.h>

#include <cstring>

#include "platform/host/files/dos_path.h"

namespace {

constexpr char WINDOWS_SEPARATOR = '\\';
constexpr char OTHER_SEPARATOR = '/';
constexpr char EXTENSION_DOT = '.';
// Characters no DOS or Windows name holds (besides the separators and the
// drive's colon, which are placed by position).
const char FORBIDDEN[] = "<>\"|";
const char WILDCARDS[] = "*?";
constexpr unsigned char FIRST_PRINTABLE = 0x20;

// The names DOS and Windows give devices, with any extension.
const char* const DEVICE_NAMES[] = {"con", "prn", "aux", "nul", "clock$", "conin$", "conout$",
                                    "com1", "com2", "com3", "com4", "com5", "com6", "com7", "com8", "com9",
                                    "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool is_drive_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// On false, path may hold the part copied before the refused character.
bool windows_path(const char* dosPath, std::string& path, bool wildcards)
{
    path.clear();
    if (dosPath == nullptr || dosPath[0] == '\0') return false;
    const size_t length = std::strlen(dosPath);
    for (size_t i = 0; i < length; ++i) {
        const char c = dosPath[i];
        // The cast matters where char is signed: characters from 0x80 up would be negative there
        // and be refused as control characters.
        if (static_cast<unsigned char>(c) < FIRST_PRINTABLE || std::strchr(FORBIDDEN, c) != nullptr ||
            (!wildcards && std::strchr(WILDCARDS, c) != nullptr)) {
            return false;
        }
        // A colon may stand only second, after a letter: "c:\x" passes, "ab:c" and "1:x" do not.
        if (c == ':' && !(i == 1 && is_drive_letter(dosPath[0]))) return false;
        path += c == OTHER_SEPARATOR ? WINDOWS_SEPARATOR : c;
    }
    return true;
}

bool windows_is_device(const std::string& path)
{
    const size_t separator = path.find_last_of("\\:");
    std::string base = path.substr(separator == std::string::npos ? 0 : separator + 1);
    // The first dot counts, not the last, so "com1.tar.gz" is compared as "com1".
    const size_t dot = base.find(EXTENSION_DOT);
    if (dot != std::string::npos) base.resize(dot);
    // Windows also ignores trailing blanks in a device's name.
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (const char* device : DEVICE_NAMES) {
        if (dos_name_equal(base.c_str(), device)) return true;
    }
    return false;
}

uint32_t windows_attributes(const std::string& path)
{
    return GetFileAttributesA(path.c_str());
}

bool windows_is_normal_file(uint32_t attributes)
{
    constexpr DWORD NOT_NORMAL = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_DEVICE;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & NOT_NORMAL) == 0;
}
