// The state's files on Windows. A directory is a handle opened without
// sharing deletion, so that nobody can rename or remove it while it is
// open, and the path Windows gives for it stays its own: entries beneath
// it are reached by that path and a name that is checked to be one entry
// only. Nothing is followed through a reparse point (a symbolic link or a
// junction): each entry is opened as itself and refused when it is one.
#include "sim/state_files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "sim/state.h"

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Leaves out FILE_SHARE_DELETE: while such a handle is open, Windows refuses to rename or delete
// what it holds.
constexpr DWORD SHARE_KEEPING = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD AS_ITSELF = FILE_FLAG_OPEN_REPARSE_POINT;
constexpr unsigned LATIN1_LAST = 0xff;
constexpr int TEMP_DIR_TRIES = 100;
constexpr char TEMP_DIR_PREFIX[] = "tovrel-amiga-";
constexpr char UNIQUE_CHARS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t UNIQUE_LENGTH = 6;
// The longest extended-length path, 32,767 characters, and its terminator.
constexpr DWORD LONG_PATH_MAX = 32768;

// Device names Windows finds in every directory, with or without an extension.
constexpr const char* RESERVED_NAMES[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};

// Widens through intptr_t so that the sign is extended, the reverse of the narrowing in fd_of. A
// value therefore makes the round trip unchanged.
HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

// An invalid handle becomes -1, so callers test for failure just as they do on POSIX.
int fd_of(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

// Several Windows codes share one errno, and whatever is not listed becomes EIO, so errno is set
// for any code passed in. Callers that tell errors apart, by EEXIST for instance, depend on this
// table.
void set_errno_from(DWORD failure)
{
    switch (failure) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EACCES; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_DIRECTORY: errno = ENOTDIR; break;
    case ERROR_DIR_NOT_EMPTY: errno = ENOTEMPTY; break;
    case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
    case ERROR_WRITE_PROTECT: errno = EROFS; break;
    case ERROR_INVALID_NAME: errno = EINVAL; break;
    default: errno = EIO; break;
    }
}

void set_errno_from_last()
{
    set_errno_from(GetLastError());
}

// Folds ASCII letters only, whatever the locale, which is enough to compare with RESERVED_NAMES,
// all of them upper case.
char fold(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// True for a name that is exactly one entry to Windows and says nothing
// else to it (no device, no stream, no wildcard, no trailing dot or space).
bool storable_name(const std::string& name)
{
    // An ordinary Windows path loses a trailing dot or space, so "a." would mean "a". "." and ".."
    // would leave the one-entry rule by naming the directory itself or its parent.
    if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') {
        return false;
    }
    // Taken as unsigned, so that Latin-1 letters from 0x80 up are not negative and refused as
    // control characters. A zero byte is caught by the first test; strchr would otherwise find it
    // as the terminator of its list.
    for (unsigned char c : name) {
        if (c < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr) {
            return false;
        }
    }
    // "nul.txt" and "COM1 .txt" are the devices too.
    std::string stem = name.substr(0, name.find('.'));
    // With nothing but spaces, find_last_not_of gives npos, and npos + 1 is 0, so the whole stem
    // goes. "COM1 .txt" has the stem "COM1 ", which becomes "COM1" and is refused below.
    stem.erase(stem.find_last_not_of(' ') + 1);
    for (char& c : stem) {
        c = fold(c);
    }
    for (const char* reserved : RESERVED_NAMES) {
        if (stem == reserved) {
            return false;
        }
    }
    return true;
}

// Latin-1 codes are also the first 256 Unicode code points, so widening each byte is the whole
// conversion. It goes through unsigned char so that 0xE9 becomes U+00E9 and not a sign-extended
// value.
std::wstring wide_name(const std::string& name)
{
    std::wstring wide;
    wide.reserve(name.size());
    for (unsigned char c : name) {
        wide += static_cast<wchar_t>(c);
    }
    return wide;
}

// False for a name with a character beyond Latin-1, which the AMIGA cannot spell.
bool latin1_name(const wchar_t* wide, std::string& name)
{
    // On false, name holds the characters before the one that did not fit, so callers use it only
    // after true.
    name.clear();
    for (; *wide != L'\0'; ++wide) {
        if (static_cast<unsigned>(*wide) > LATIN1_LAST) {
            return false;
        }
        name += static_cast<char>(*wide);
    }
    return true;
}

// Whole paths are UTF-8, unlike the names of entries, which are Latin-1 and go through wide_name.
// Should the conversion fail, the bytes are widened one by one instead.
std::wstring wide_path(const std::string& path)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        return wide_name(path);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), length);
    // Given -1 as the input length, the conversion counts the terminator too, and it is cut off
    // here: "ab" yields length 3 and a string of 2.
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

// The reverse of wide_path, except that a failed conversion gives an empty string.
std::string narrow_path(const std::wstring& path)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::string();
    }
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(length - 1));
    return narrow;
}

// The path of an open directory; empty with errno when Windows gives none.
std::wstring directory_path(int dir)
{
    std::wstring path(LONG_PATH_MAX, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle_of(dir), path.data(), LONG_PATH_MAX, FILE_NAME_NORMALIZED);
    // On success the length leaves out the terminator. A buffer that is too small yields the size
    // needed instead, so a value of LONG_PATH_MAX or more means no path was written.
    if (length == 0 || length >= LONG_PATH_MAX) {
        set_errno_from_last();
        return std::wstring();
    }
    path.resize(length);
    return path;
}

// The path of name beneath dir; false with errno when there is none.
bool entry_path(int dir, const std::string& name, std::wstring& path)
{
    // The check comes before any path is built, because a name holding a backslash or ".." would
    // otherwise lead out of dir once it is appended.
    if (!storable_name(name)) {
        errno = EINVAL;
        return false;
    }
    // Asked from the handle each time rather than remembered, so it is the path of the directory
    // that is really open.
    path = directory_path(dir);
    if (path.empty()) {
        return false;
    }
    path += L'\\';
    path += wide_name(name);
    return true;
}

// Fills info as well, which open_checked goes on to use for its directory test.
bool is_reparse(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info)
{
    return GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens path as itself; a reparse point is closed again with ELOOP, and
// so is a directory unless one is wanted (and anything else when one is).
int open_checked(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 bool directory)
{
    // The entry is opened first and examined through its handle afterwards. Looking at the path
    // before opening would leave a gap in which the entry could be exchanged for a link.
    HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags | AS_ITSELF, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last();
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (is_reparse(handle, info)) {
        CloseHandle(handle);
        errno = ELOOP;
        return -1;
    }
    // Refuses a mismatch in either direction, so one test serves both the callers that want a
    // directory and those that want a file.
    if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != directory) {
        CloseHandle(handle);
        errno = directory ? ENOTDIR : EISDIR;
        return -1;
    }
    return fd_of(handle);
}

// CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. SHARE_KEEPING is what keeps
// the result of directory_path true for as long as the handle is open.
int open_directory(const std::wstring& path)
{
    return open_checked(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, SHARE_KEEPING,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true);
}

// The entry Windows opens under name, in whatever case it is spelt; not
// one whose short (8.3) name alone is name.
bool find_entry(int dir, const std::string& name, WIN32_FIND_DATAW& found)
{
    std::wstring path;
    if (!entry_path(dir, name, path)) {
        return false;
    }
    // The search reads the directory's own record, which gives the stored spelling and the
    // attributes of a link rather than of its target. Wildcards were refused in entry_path, so the
    // pattern can only mean one name.
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    const std::wstring wide = wide_name(name);
    // The search also matches short names: "PROGRA~1" may find "Program Files", and the comparison
    // then fails. TRUE ignores case, so "readme" still finds "ReadMe".
    return CompareStringOrdinal(wide.c_str(), static_cast<int>(wide.size()), found.cFileName, -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

SimKind sim_kind_at(int dir, const std::string& name)
{
    WIN32_FIND_DATAW found{};
    if (!find_entry(dir, name, found)) {
        return SimKind::Missing;
    }
    // Tested before the directory attribute, since a junction or a link to a directory carries
    // both and must count as a Link.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return SimKind::Link;
    }
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return SimKind::Directory;
    }
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ? SimKind::Other : SimKind::Regular;
}

std::string sim_spelling_at(int dir, const std::string& name)
{
    WIN32_FIND_DATAW found{};
    std::string spelt;
    // Case folding can pair a Latin-1 letter with one beyond Latin-1. Such a spelling cannot be
    // given back as bytes, so the answer is empty even though the entry exists.
    return find_entry(dir, name, found) && latin1_name(found.cFileName, spelt) ? spelt : std::string();
}

SimKind sim_path_kind(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
    // Any failure to read the attributes counts as Missing, not just an absent path.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return SimKind::Missing;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return SimKind::Directory;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? SimKind::Other : SimKind::Regular;
}

// Opened with SHARE_KEEPING like the directories beneath it, so the paths built from this handle
// stay valid while it is open.
int sim_open_path_dir(const std::string& path)
{
    // The state's own directory may be reached through links; what is in it may not.
    HANDLE handle = CreateFileW(wide_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                SHARE_KEEPING, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last();
        return -1;
    }
    return fd_of(handle);
}

int sim_open_dir_at(int dir, const std::string& name)
{
    std::wstring path;
    // Either step has set errno when it fails, so -1 needs nothing added.
    return entry_path(dir, name, path) ? open_directory(path) : -1;
}

int sim_open_at(int dir, const std::string& name, SimOpen how)
{
    std::wstring path;
    if (!entry_path(dir, name, path)) {
        return -1;
    }
    switch (how) {
    case SimOpen::Read:
    case SimOpen::ReadNoWait:
        // Both ways of reading are the same open here. SHARE_ALL lets the file be renamed,
        // replaced or removed while it is being read.
        return open_checked(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, false);
    case SimOpen::Update:
        // OPEN_ALWAYS makes a missing file and leaves the contents of an existing one as they are;
        // CREATE_ALWAYS would empty it.
        return open_checked(path, GENERIC_WRITE, SHARE_ALL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, false);
    case SimOpen::CreateNew:
    case SimOpen::CreatePrivate:
        // CREATE_NEW fails when the name is taken, which reaches the caller as EEXIST. Sharing
        // deletion matters here: a put's temporary stays open until it is stored or dropped, and
        // without it Windows would refuse the rename or the removal.
        return open_checked(path, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, false);
    }
    errno = EINVAL;
    return -1;
}

bool sim_make_dir_at(int dir, const std::string& name)
{
    std::wstring path;
    if (!entry_path(dir, name, path)) {
        return false;
    }
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        set_errno_from_last();
        return false;
    }
    return true;
}

// A directory that cannot be listed gives an empty list, the same as one with no entries.
std::vector<std::string> sim_entries_at(int dir)
{
    std::vector<std::string> names;
    std::wstring pattern = directory_path(dir);
    if (pattern.empty()) {
        return names;
    }
    // Appended directly, because entry_path would refuse the asterisk as a wildcard.
    pattern += L"\\*";
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    // FindFirstFileW has already delivered one entry, so the body runs before the next is asked
    // for. Entries whose names go beyond Latin-1 are left out.
    do {
        std::string name;
        if (latin1_name(found.cFileName, name) && name != "." && name != "..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

bool sim_rename_at(int dir, const std::string& from, const std::string& to)
{
    std::wstring fromPath;
    std::wstring toPath;
    // Both names are checked before anything moves, so a refused target leaves the source where it
    // was.
    if (!entry_path(dir, from, fromPath) || !entry_path(dir, to, toPath)) {
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move would fail when the target exists, where POSIX's
    // rename replaces it.
    if (!MoveFileExW(fromPath.c_str(), toPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        set_errno_from_last();
        return false;
    }
    return true;
}

void sim_remove_at(int dir, const char* name)
{
    std::wstring path;
    if (entry_path(dir, name, path)) {
        // Removes files only, as unlinkat does without AT_REMOVEDIR; for a link it removes the
        // link and not its target. The result is dropped, as the caller has no way to receive it.
        DeleteFileW(path.c_str());
    }
}

int sim_dup(int fd)
{
    HANDLE copy = INVALID_HANDLE_VALUE;
    // DUPLICATE_SAME_ACCESS makes Windows ignore the access argument of 0, and FALSE keeps child
    // processes from inheriting the copy.
    if (!DuplicateHandle(GetCurrentProcess(), handle_of(fd), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        set_errno_from_last();
        return -1;
    }
    return fd_of(copy);
}

bool sim_close(int fd)
{
    return CloseHandle(handle_of(fd)) != 0;
}

long sim_read_at(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset)
{
    OVERLAPPED at{};
    // The offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1. Unlike
    // pread, a read at an offset still moves the handle's own position, which matters to a
    // sim_write on the same handle.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // long has 32 bits on Windows, so one call is held to MAXDWORD / 2, or 2,147,483,647 bytes,
    // the largest count it can return. For a larger size the caller gets a short count and has to
    // ask for the rest.
    const DWORD most = size > MAXDWORD / 2 ? MAXDWORD / 2 : static_cast<DWORD>(size);
    if (!ReadFile(handle_of(fd), buffer, most, &got, &at)) {
        // With an OVERLAPPED, a read that starts at or past the end fails with this code. It is
        // turned into the 0 that pread returns there, so callers see the end of the file and not
        // an error.
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        set_errno_from_last();
        return -1;
    }
    return static_cast<long>(got);
}

long sim_write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    // Limited as in sim_read_at, so a count below size is not in itself a failure.
    const DWORD most = size > MAXDWORD / 2 ? MAXDWORD / 2 : static_cast<DWORD>(size);
    if (!WriteFile(handle_of(fd), data, most, &written, &at)) {
        set_errno_from_last();
        return -1;
    }
    return static_cast<long>(written);
}

long sim_write(int fd, const std::uint8_t* data, std::size_t size)
{
    DWORD written = 0;
    const DWORD most = size > MAXDWORD / 2 ? MAXDWORD / 2 : static_cast<DWORD>(size);
    // Without an OVERLAPPED the write goes to the handle's current position and moves it on, so
    // successive calls follow one another.
    if (!WriteFile(handle_of(fd), data, most, &written, nullptr)) {
        set_errno_from_last();
        return -1;
    }
    return static_cast<long>(written);
}

bool sim_regular_size(int fd, std::uint64_t& size)
{
    BY_HANDLE_FILE_INFORMATION info{};
    // The type is asked first, which rules out pipes and consoles before file information is
    // requested. When false is returned, size is left as it was.
    if (GetFileType(handle_of(fd)) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle_of(fd), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return false;
    }
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 5 make
    // 4,294,967,301.
    size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    return true;
}

void sim_set_stored_mode(int /*fd*/)
{
    // A new file has its directory's access on Windows already.
}

bool sim_make_directories(const std::string& path, std::string& error)
{
    std::error_code failure;
    const std::filesystem::path wanted(wide_path(path));
    if (std::filesystem::is_directory(wanted, failure)) {
        return true;
    }
    std::filesystem::create_directories(wanted, failure);
    // An error does not count if the directory is there after all, for instance because another
    // process made it in the meantime.
    if (failure && !std::filesystem::is_directory(wanted)) {
        error = "cannot make directory '" + path + "': " + failure.message();
        return false;
    }
    return true;
}

bool sim_make_temp_dir(std::string& dir, std::string& error)
{
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    // A length above MAX_PATH is the size the buffer would have needed, and base then holds no
    // path.
    if (length == 0 || length > MAX_PATH) {
        error = "cannot find the temporary directory";
        return false;
    }
    std::mt19937_64 random{std::random_device{}()};
    // The range includes both ends. The array has 36 characters and a terminator, so sizeof is 37
    // and the last index to pick is 35.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof UNIQUE_CHARS - 2);
    for (int i = 0; i < TEMP_DIR_TRIES; ++i) {
        // GetTempPathW ends its path with a backslash, so the name follows without a separator.
        std::wstring path = base;
        for (const char* c = TEMP_DIR_PREFIX; *c != '\0'; ++c) {
            path += static_cast<wchar_t>(*c);
        }
        for (std::size_t j = 0; j < UNIQUE_LENGTH; ++j) {
            path += static_cast<wchar_t>(UNIQUE_CHARS[pick(random)]);
        }
        // Creating the directory is itself the test whether the name is free, so two processes
        // that pick the same name cannot both get it.
        if (CreateDirectoryW(path.c_str(), nullptr)) {
            dir = narrow_path(path);
            return true;
        }
        // Only a name already taken is worth another try; any other failure would come back with
        // the next name too.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    error = "cannot make a temporary directory in '" + narrow_path(base) + "'";
    return false;
}

std::FILE* sim_open_append(const std::string& path, bool followLink)
{
    const std::wstring wide = wide_path(path);
    if (!followLink) {
        // These are the attributes of the link itself, not of its target. A missing file passes
        // the test and is made by the open below.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            errno = ELOOP;
            return nullptr;
        }
    }
    // Shared for deletion too: a fresh state goes with its log still open.
    HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        set_errno_from_last();
        return nullptr;
    }
    // Binary: the log's lines end as on every system.
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_APPEND | _O_BINARY);
    std::FILE* stream = fd >= 0 ? _fdopen(fd, "ab") : nullptr;
    if (stream == nullptr) {
        // Ownership moves in steps: once _open_osfhandle succeeds, the descriptor owns the handle
        // and _close ends both. CloseHandle is right only while no descriptor exists, and doing
        // both would close the handle twice.
        if (fd >= 0) {
            _close(fd);
        } else {
            CloseHandle(file);
        }
        // Set after the cleanup, which could itself change errno.
        errno = EACCES;
    }
    return stream;
}
