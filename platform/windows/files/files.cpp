// Files on Windows: Win32 handles behind a small table. Names are DOS
// paths with real drive letters (windows_path.h); a name DOS gives a device
// is no file here, and neither is anything that is not a disk file.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/windows/files/windows_path.h"

namespace {

constexpr int FILE_TABLE_SIZE = 8;
// Other handles may read, write, rename or delete a file while it is open here.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The leading dot also keeps temporaries out of directory listings, whose search skips names that
// begin with one.
const char TEMPORARY_PREFIX[] = ".tovrel-";
constexpr int TEMPORARY_ATTEMPTS = 100;
constexpr DWORD COPY_CHUNK = 65536;
constexpr size_t PID_DIGITS_MAX = 10;

// One open file. INVALID_HANDLE_VALUE marks a free slot, and a temporaryPath that is not empty
// marks a fetch, which close, commit and exit treat differently from a plain file.
struct FileEntry {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool writable = false;
    // Set by a short write and kept until the slot is freed, so that closing or committing reports
    // it even when later writes succeed.
    bool writeFailed = false;
    // A fetch's temporary file and the file it is to replace.
    std::string temporaryPath;
    std::string targetPath;
};

FileEntry fileTable[FILE_TABLE_SIZE];

FileEntry* file_entry(FileHandle file)
{
    if (file < 0 || file >= FILE_TABLE_SIZE || fileTable[file].handle == INVALID_HANDLE_VALUE) return nullptr;
    return &fileTable[file];
}

FileHandle file_free_slot()
{
    for (FileHandle slot = 0; slot < FILE_TABLE_SIZE; ++slot) {
        if (fileTable[slot].handle == INVALID_HANDLE_VALUE) return slot;
    }
    return FILE_NONE;
}

bool is_read_only(uint32_t attributes)
{
    // INVALID_FILE_ATTRIBUTES has all bits set: without the first test a missing file would count
    // as read-only.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// The Windows path of a DOS name that may be a file: no device's name.
bool file_path(const char* name, std::string& path)
{
    // back() needs a path that is not empty, which a true result of windows_path ensures. Paths
    // such as "games\" and "c:" are refused here, since they name no file.
    return windows_path(name, path) && !windows_is_device(path) && path.back() != '\\' && path.back() != ':';
}

// READ and UPDATE need an existing file. CREATE makes one or empties the one there, and its handle
// cannot be read from.
HANDLE open_handle(const std::string& path, FileMode mode)
{
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    if (mode == FileMode::UPDATE) access = GENERIC_READ | GENERIC_WRITE;
    if (mode == FileMode::CREATE) {
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
    }
    HANDLE handle = CreateFileA(path.c_str(), access, SHARE_ALL, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Runs at exit, for fetches that were neither committed nor abandoned. The targets keep their old
// content.
void remove_temporaries()
{
    for (FileEntry& entry : fileTable) {
        if (!entry.temporaryPath.empty()) {
            CloseHandle(entry.handle);
            DeleteFileA(entry.temporaryPath.c_str());
        }
    }
}

// A new file beside target that nobody else can have opened.
HANDLE create_temporary(const std::string& target, std::string& temporary)
{
    static unsigned counter = 0;
    // The temporary goes into the target's own directory, so that the final move is a rename on
    // one volume. For "c:\games\a.bin" in process 1234 the first name is
    // "c:\games\.tovrel-a.bin-1234-1".
    const size_t separator = target.find_last_of("\\:");
    const std::string dir = separator == std::string::npos ? "" : target.substr(0, separator + 1);
    const std::string base = target.substr(separator == std::string::npos ? 0 : separator + 1);
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        temporary = dir + TEMPORARY_PREFIX + base + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(++counter);
        HANDLE handle = CreateFileA(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        // A name already taken is tried again with the next counter; any other error, such as a
        // missing directory, would only repeat and is returned at once.
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return handle;
    }
    return INVALID_HANDLE_VALUE;
}

bool copy_file(const std::string& path, HANDLE target)
{
    HANDLE source = open_handle(path, FileMode::READ);
    if (source == INVALID_HANDLE_VALUE) return false;
    std::vector<uint8_t> buffer(COPY_CHUNK);
    bool copied = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, buffer.data(), COPY_CHUNK, &got, nullptr)) {
            copied = false;
            break;
        }
        if (got == 0) break;
        DWORD put = 0;
        if (!WriteFile(target, buffer.data(), got, &put, nullptr) || put != got) {
            copied = false;
            break;
        }
    }
    CloseHandle(source);
    LARGE_INTEGER start{};
    // The target goes back to its start, so a fetch that keeps the old content begins at position
    // 0 like any newly opened file.
    return copied && SetFilePointerEx(target, start, nullptr, FILE_BEGIN);
}

bool finish_temporary(FileEntry& entry)
{
    bool written = !entry.writeFailed && FlushFileBuffers(entry.handle);
    // CloseHandle stands first so that it runs even after a failed write or flush; the other way
    // round, && would skip it and leak the handle.
    written = CloseHandle(entry.handle) && written;
    // Up to this move the target still has its old content, and it keeps it when the move fails;
    // the temporary is then deleted.
    written = written && MoveFileExA(entry.temporaryPath.c_str(), entry.targetPath.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!written) DeleteFileA(entry.temporaryPath.c_str());
    return written;
}

}  // namespace

FileHandle file_open(const char* name, FileMode mode)
{
    // The slot is looked for before the file is opened, because CREATE would otherwise empty a
    // file that the full table has no place for.
    FileHandle slot = file_free_slot();
    std::string path;
    if (slot == FILE_NONE || !file_path(name, path)) return FILE_NONE;
    const uint32_t attributes = windows_attributes(path);
    // A missing file passes this test: CREATE then makes it, while READ and UPDATE fail in
    // open_handle. Directories, hidden and system files are refused in all modes.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (!windows_is_normal_file(attributes) || (mode != FileMode::READ && is_read_only(attributes)))) {
        return FILE_NONE;
    }
    HANDLE handle = open_handle(path, mode);
    if (handle == INVALID_HANDLE_VALUE) return FILE_NONE;
    fileTable[slot] = FileEntry{handle, mode != FileMode::READ, false, {}, {}};
    return slot;
}

int32_t file_read(FileHandle file, void* buffer, uint16_t size)
{
    FileEntry* entry = file_entry(file);
    if (entry == nullptr || buffer == nullptr) return -1;
    auto* bytes = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    // Reads on until size bytes have come or the file ends, so a short count means the end or a
    // failure after some bytes. A failure before the first byte gives -1, the end of the file 0.
    while (total < size) {
        DWORD got = 0;
        if (!ReadFile(entry->handle, bytes + total, static_cast<DWORD>(size - total), &got, nullptr)) {
            return total > 0 ? total : -1;
        }
        if (got == 0) break;
        total += static_cast<int32_t>(got);
    }
    return total;
}

int32_t file_write(FileHandle file, const void* buffer, uint16_t size)
{
    FileEntry* entry = file_entry(file);
    if (entry == nullptr || buffer == nullptr) return -1;
    DWORD put = 0;
    const bool ok = WriteFile(entry->handle, buffer, size, &put, nullptr) != 0;
    // A full disk ends the write short; close says so too.
    if (put < size && entry->writable) entry->writeFailed = true;
    // Bytes that did get written are reported even when the call failed; -1 means that it failed
    // with none written.
    return !ok && put == 0 ? -1 : static_cast<int32_t>(put);
}

bool file_seek(FileHandle file, int32_t offset, SeekFrom from)
{
    FileEntry* entry = file_entry(file);
    if (entry == nullptr) return false;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    return SetFilePointerEx(entry->handle, distance, nullptr, from == SeekFrom::START ? FILE_BEGIN : FILE_END) != 0;
}

bool file_tell(FileHandle file, uint32_t* position)
{
    FileEntry* entry = file_entry(file);
    if (entry == nullptr || position == nullptr) return false;
    LARGE_INTEGER zero{};
    LARGE_INTEGER here{};
    // Positions above 4294967295 do not fit the result; they give false and leave *position as it
    // was.
    if (!SetFilePointerEx(entry->handle, zero, &here, FILE_CURRENT) || here.QuadPart < 0 ||
        here.QuadPart > static_cast<LONGLONG>(UINT32_MAX)) {
        return false;
    }
    *position = static_cast<uint32_t>(here.QuadPart);
    return true;
}

bool file_close(FileHandle file)
{
    FileEntry* entry = file_entry(file);
    if (entry == nullptr) return false;
    // A fetch takes effect through file_commit alone. Closing it instead discards the temporary
    // and returns false, with the target untouched.
    if (!entry->temporaryPath.empty()) {
        file_abandon(file);
        return false;
    }
    bool written = !entry->writeFailed;
    written = CloseHandle(entry->handle) && written;
    *entry = FileEntry{};
    return written;
}

bool file_delete(const char* name)
{
    std::string path;
    if (!file_path(name, path)) return false;
    const uint32_t attributes = windows_attributes(path);
    if (!windows_is_normal_file(attributes) || is_read_only(attributes)) return false;
    return DeleteFileA(path.c_str()) != 0;
}

FileHandle file_open_fetch(const char* name, bool keep)
{
    FileHandle slot = file_free_slot();
    std::string path;
    if (slot == FILE_NONE || !file_path(name, path)) return FILE_NONE;
    const uint32_t attributes = windows_attributes(path);
    const bool found = attributes != INVALID_FILE_ATTRIBUTES;
    if (found && (!windows_is_normal_file(attributes) || is_read_only(attributes))) return FILE_NONE;
    static bool cleanupRegistered = false;
    if (!cleanupRegistered) {
        std::atexit(remove_temporaries);
        cleanupRegistered = true;
    }
    std::string temporary;
    HANDLE handle = create_temporary(path, temporary);
    if (handle == INVALID_HANDLE_VALUE) return FILE_NONE;
    // Without keep the temporary starts empty even when the target exists. A failed copy must
    // remove the temporary here, since no table entry refers to it yet.
    if (found && keep && !copy_file(path, handle)) {
        CloseHandle(handle);
        DeleteFileA(temporary.c_str());
        return FILE_NONE;
    }
    fileTable[slot] = FileEntry{handle, true, false, temporary, path};
    return slot;
}

bool file_commit(FileHandle file)
{
    FileEntry* entry = file_entry(file);
    if (entry == nullptr) return false;
    if (entry->temporaryPath.empty()) return file_close(file);
    // The slot is freed whether or not this succeeds, so a failed commit cannot be tried again
    // with the same handle.
    const bool written = finish_temporary(*entry);
    *entry = FileEntry{};
    return written;
}

// For a plain file this is a close without a result: what was written stays. For a fetch the
// temporary goes as well.
void file_abandon(FileHandle file)
{
    FileEntry* entry = file_entry(file);
    if (entry == nullptr) return;
    CloseHandle(entry->handle);
    if (!entry->temporaryPath.empty()) DeleteFileA(entry->temporaryPath.c_str());
    *entry = FileEntry{};
}

namespace {

// The names found by the last file_leftover_first, with the index of the next one to hand out. A
// new search replaces both.
std::vector<std::string> leftoverNames;
size_t leftoverNext = 0;

// A temporary's name ends in "-PID-COUNTER"; false for any other name.
bool temporary_pid(const std::string& name, DWORD& pid)
{
    if (name.rfind(TEMPORARY_PREFIX, 0) != 0) return false;
    const size_t counterDash = name.rfind('-');
    if (counterDash == std::string::npos || counterDash + 1 == name.size()) return false;
    // In ".tovrel-a.bin-1234-1" the counter's dash is at 18 and the PID's at 13, which leaves four
    // digits between them. The test against the prefix's length keeps the prefix's own dash, at 7,
    // from being taken for the PID's.
    const size_t pidDash = name.rfind('-', counterDash - 1);
    if (pidDash == std::string::npos || pidDash < sizeof TEMPORARY_PREFIX - 1 || pidDash + 1 == counterDash ||
        counterDash - pidDash - 1 > PID_DIGITS_MAX) {
        return false;
    }
    const auto digits = [](char c) { return c >= '0' && c <= '9'; };
    if (!std::all_of(name.begin() + static_cast<long>(pidDash) + 1, name.begin() + static_cast<long>(counterDash),
                     digits) ||
        !std::all_of(name.begin() + static_cast<long>(counterDash) + 1, name.end(), digits)) {
        return false;
    }
    pid = static_cast<DWORD>(std::stoul(name.substr(pidDash + 1, counterDash - pidDash - 1)));
    return pid > 0;
}

// A process that has ended can still be opened while someone holds a handle to it, so its exit
// code is asked too. Failing to open it for any reason but denied access counts as ended.
bool process_alive(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
    DWORD status = 0;
    const bool alive = GetExitCodeProcess(process, &status) && status == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

bool deliver_leftover(char* leftover)
{
    if (leftoverNext >= leftoverNames.size()) return false;
    const std::string& name = leftoverNames[leftoverNext++];
    // Longer names are cut to DIR_NAME_SIZE - 1 characters; the caller's buffer needs room for
    // DIR_NAME_SIZE with the terminator.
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
    std::string path;
    // This also turns away a null name, which the std::string made from it below could not take.
    if (!windows_path(name, path)) return false;
    const size_t separator = path.find_last_of("\\:");
    const std::string directory = separator == std::string::npos ? "" : path.substr(0, separator + 1);
    // The DOS name's directory part, as the user wrote it.
    std::string dosDirectory(name);
    const size_t dosSeparator = dosDirectory.find_last_of("\\/:");
    dosDirectory = dosSeparator == std::string::npos ? "" : dosDirectory.substr(0, dosSeparator + 1);
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((directory + TEMPORARY_PREFIX + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        const std::string entryName = found.cFileName;
        DWORD pid = 0;
        // Temporaries of a running process, this one included, may belong to a fetch still under
        // way and are not listed.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && temporary_pid(entryName, pid) &&
            !process_alive(pid)) {
            const std::string shown = dosDirectory + entryName;
            // When the user's directory and the name together do not fit, the name is given
            // without its directory rather than cut.
            leftoverNames.push_back(shown.size() < DIR_NAME_SIZE ? shown : entryName);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(leftoverNames.begin(), leftoverNames.end());
    return deliver_leftover(leftover);
}

bool file_leftover_next(char* leftover)
{
    return deliver_leftover(leftover);
}
