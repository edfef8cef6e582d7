// DOS files and directories in memory: drive C: only, '\' or '/' between
// components, names without regard to case, a fetch written to a temporary
// beside its name until it is committed.
#include <cstring>
#include <vector>

#include "harness/harness.h"
#include "platform/files.h"

namespace {

// Keeps a small DOS disk in maps: memory_key turns a path into a normalized key, and the file and
// directory calls look that key up in the shared disk. Open files live in a fixed table of handles
// that hold a key and a position, so content is found afresh at each read or write. A fetch writes
// to a temporary entry that file_commit copies over the target and file_abandon drops. A directory
// search collects its matches first and then hands them out one by one. memory_files_reset empties
// the disk, the handles and the search together.
constexpr std::size_t HANDLES = 16;
const char* const FETCH_TEMPORARY = "~fetch";

struct OpenFile {
    bool used = false;
    std::string key;
    std::uint32_t position = 0;
    bool writable = false;
    // Set once writeBudget cuts a write short and kept until the handle is released; file_close
    // and file_commit then report failure.
    bool writeFailed = false;
    std::string fetchTarget;   // set for file_open_fetch
};

MemoryFiles disk;
OpenFile handles[HANDLES];
// Numbers the temporaries, so two fetches open in one directory get different names.
int fetchCount = 0;

// The names are copied when the search starts, so files made or deleted during it don't disturb
// it. There is one search at a time.
struct Search {
    std::vector<std::string> names;
    std::size_t next = 0;
} search;

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string parent_of(const std::string& key)
{
    // A key without a separator lies in the root: "t.bin" gives "", which is the root's own key.
    std::size_t slash = key.rfind('\\');
    return slash == std::string::npos ? "" : key.substr(0, slash);
}

std::string name_of(const std::string& key)
{
    std::size_t slash = key.rfind('\\');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

std::string child(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "\\" + name;
}

OpenFile* handle(FileHandle file)
{
    // The sign is tested before the cast, which would turn a negative handle into a huge index.
    if (file < 0 || static_cast<std::size_t>(file) >= HANDLES || !handles[file].used) {
        return nullptr;
    }
    return &handles[file];
}

FileHandle new_handle(const std::string& key, bool writable)
{
    // Takes the lowest free slot, so a closed handle's number is soon used again.
    for (std::size_t i = 0; i < HANDLES; ++i) {
        if (!handles[i].used) {
            handles[i] = OpenFile{true, key, 0, writable, false, ""};
            return static_cast<FileHandle>(i);
        }
    }
    return FILE_NONE;
}

// Simple DOS wildcards: '*' any run, '?' one character.
bool wildcard(const char* pattern, const char* name)
{
    if (*pattern == '\0') {
        return *name == '\0';
    }
    // '*' first tries to match nothing, then swallows one character and tries again: "*.txt" on
    // "a.txt" fails at 'a', swallows it and matches the rest.
    if (*pattern == '*') {
        return wildcard(pattern + 1, name) || (*name != '\0' && wildcard(pattern, name + 1));
    }
    return *name != '\0' && (*pattern == '?' || lower(*pattern) == lower(*name)) && wildcard(pattern + 1, name + 1);
}

bool deliver(char* name)
{
    if (search.next >= search.names.size()) {
        return false;
    }
    // strncpy adds no terminator when the name fills the space, so the next line sets one; longer
    // names are cut.
    std::strncpy(name, search.names[search.next++].c_str(), DIR_NAME_SIZE - 1);
    name[DIR_NAME_SIZE - 1] = '\0';
    return true;
}

}  // namespace

MemoryFiles& memory_files()
{
    return disk;
}

void memory_files_reset()
{
    for (OpenFile& open : handles) {
        open = OpenFile{};
    }
    disk = MemoryFiles{};
    search = Search{};
}

bool memory_key(const char* dosPath, std::string& key)
{
    std::string path = dosPath;
    bool drive = path.size() >= 2 && path[1] == ':';
    if (drive) {
        if (lower(path[0]) != 'c') {
            return false;
        }
        path.erase(0, 2);
    }
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    // An empty path is refused, but "c:" alone means the current directory.
    if (path.empty() && !drive) {
        return false;
    }
    std::vector<std::string> parts;
    // Without a leading separator the path starts from the current directory, even after a drive:
    // with cwd "sub", "c:a.txt" becomes "sub\a.txt".
    if (path.empty() || !separator(path[0])) {
        std::string cwd = disk.cwd;
        std::size_t start = 0;
        while (!cwd.empty() && start <= cwd.size()) {
            std::size_t slash = cwd.find('\\', start);
            parts.push_back(cwd.substr(start, slash - start));
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
    }
    std::string name;
    // Runs one step past the end so that the last component is finished by the same code as those
    // before a separator.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !separator(path[i])) {
            name += lower(path[i]);
            continue;
        }
        // With cwd "sub", "../T.BIN" pops "sub" and yields "t.bin"; one more ".." would climb
        // above the root and fail. Doubled separators and "." add nothing, and longer runs of dots
        // are refused.
        if (name == "..") {
            if (parts.empty()) {
                return false;
            }
            parts.pop_back();
        } else if (!name.empty() && name != ".") {
            if (name.find_first_not_of('.') == std::string::npos) {
                return false;
            }
            parts.push_back(name);
        }
        name.clear();
    }
    key.clear();
    for (const std::string& part : parts) {
        key = child(key, part);
    }
    return true;
}

// --- platform/files.h ---

FileHandle file_open(const char* name, FileMode mode)
{
    std::string key;
    // A directory can't be opened as a file, and the parent must already exist.
    if (!memory_key(name, key) || disk.dirs.count(key) || !disk.dirs.count(parent_of(key))) {
        return FILE_NONE;
    }
    // CREATE empties an existing file at once; the other modes need the file to be there.
    if (mode == FileMode::CREATE) {
        disk.files[key].clear();
    } else if (!disk.files.count(key)) {
        return FILE_NONE;
    }
    return new_handle(key, mode != FileMode::READ);
}

int32_t file_read(FileHandle file, void* buffer, uint16_t size)
{
    OpenFile* open = handle(file);
    if (open == nullptr) {
        return -1;
    }
    const Bytes& bytes = disk.files[open->key];
    // A position at or past the end counts as 0 bytes left, which avoids an unsigned wrap; the
    // call then returns 0.
    std::uint32_t have = open->position < bytes.size() ? static_cast<std::uint32_t>(bytes.size()) - open->position : 0;
    std::uint32_t count = have < size ? have : size;
    if (count > 0) {
        std::memcpy(buffer, bytes.data() + open->position, count);
    }
    open->position += count;
    return static_cast<int32_t>(count);
}

int32_t file_write(FileHandle file, const void* buffer, uint16_t size)
{
    OpenFile* open = handle(file);
    if (open == nullptr || !open->writable) {
        return -1;
    }
    std::uint32_t count = size;
    // With a budget of 100, a write of 512 stores and returns 100 and marks the handle failed; the
    // next one stores 0. Overwritten bytes are charged as well.
    if (disk.writeBudget >= 0 && disk.writeBudget < static_cast<long>(count)) {
        count = static_cast<std::uint32_t>(disk.writeBudget);
        open->writeFailed = true;
    }
    if (disk.writeBudget >= 0) {
        disk.writeBudget -= count;
    }
    Bytes& bytes = disk.files[open->key];
    // After a seek past the end, the gap is filled with zeros.
    if (bytes.size() < open->position + count) {
        bytes.resize(open->position + count, 0);
    }
    if (count > 0) {
        std::memcpy(bytes.data() + open->position, buffer, count);
    }
    open->position += count;
    return static_cast<int32_t>(count);
}

bool file_seek(FileHandle file, int32_t offset, SeekFrom from)
{
    OpenFile* open = handle(file);
    if (open == nullptr) {
        return false;
    }
    // The sum is made in 64 bits so that a negative result is seen before the cast. From the end
    // of a 10-byte file, -3 gives 7; a position past the end is allowed.
    int64_t base = from == SeekFrom::END ? static_cast<int64_t>(disk.files[open->key].size()) : 0;
    int64_t position = base + offset;
    if (position < 0) {
        return false;
    }
    open->position = static_cast<std::uint32_t>(position);
    return true;
}

bool file_tell(FileHandle file, uint32_t* position)
{
    OpenFile* open = handle(file);
    if (open == nullptr) {
        return false;
    }
    *position = open->position;
    return true;
}

bool file_close(FileHandle file)
{
    OpenFile* open = handle(file);
    if (open == nullptr) {
        return false;
    }
    // Read before the slot is wiped. A fetch must end in file_commit or file_abandon instead,
    // since closing leaves its temporary on the disk.
    bool ok = !open->writeFailed;
    *open = OpenFile{};
    return ok;
}

bool file_delete(const char* name)
{
    std::string key;
    return memory_key(name, key) && disk.files.erase(key) == 1;
}

FileHandle file_open_fetch(const char* name, bool keep)
{
    std::string key;
    if (!memory_key(name, key) || key.empty() || disk.dirs.count(key) || !disk.dirs.count(parent_of(key))) {
        return FILE_NONE;
    }
    // The temporary sits in the target's directory: a fetch of "sub\a.txt" may write to
    // "sub\~fetch0". The target keeps its old content until the commit.
    std::string temporary = child(parent_of(key), FETCH_TEMPORARY + std::to_string(fetchCount++));
    auto existing = disk.files.find(key);
    // With keep, the old content is copied in, but the position still starts at 0, so appending
    // needs a seek to the end first.
    disk.files[temporary] = keep && existing != disk.files.end() ? existing->second : Bytes{};
    FileHandle file = new_handle(temporary, true);
    if (file != FILE_NONE) {
        handles[file].fetchTarget = key;
    }
    return file;
}

bool file_commit(FileHandle file)
{
    OpenFile* open = handle(file);
    if (open == nullptr || open->fetchTarget.empty()) {
        return false;
    }
    // Both keys are copied out because resetting the slot clears them.
    std::string temporary = open->key;
    std::string target = open->fetchTarget;
    // On failure the target is left as it was; either way the handle is released and the temporary
    // erased.
    bool ok = !open->writeFailed && !disk.dirs.count(target);
    *open = OpenFile{};
    if (ok) {
        disk.files[target] = disk.files[temporary];
    }
    disk.files.erase(temporary);
    return ok;
}

void file_abandon(FileHandle file)
{
    OpenFile* open = handle(file);
    if (open == nullptr) {
        return;
    }
    std::string temporary = open->key;
    // An ordinary handle is just closed and its file stays.
    bool fetch = !open->fetchTarget.empty();
    *open = OpenFile{};
    if (fetch) {
        disk.files.erase(temporary);
    }
}

// A fetch in memory is never cut off: nothing is left over.
bool file_leftover_first(const char*, char*)
{
    return false;
}

bool file_leftover_next(char*)
{
    return false;
}

bool dir_change(const char* path)
{
    std::string key;
    if (!memory_key(path, key) || !disk.dirs.count(key)) {
        return false;
    }
    disk.cwd = key;
    return true;
}

bool dir_make(const char* name)
{
    std::string key;
    // The parent must exist, so nested directories are made one level at a time.
    if (!memory_key(name, key) || key.empty() || disk.dirs.count(key) || disk.files.count(key) ||
        !disk.dirs.count(parent_of(key))) {
        return false;
    }
    disk.dirs.insert(key);
    return true;
}

int16_t dir_current_drive()
{
    // Drives count from 0 for A:, so 2 is C:.
    return 2;
}

bool dir_current(char* path, uint16_t size)
{
    // The terminator needs room too: "sub" takes 4 bytes. The root gives an empty string.
    if (disk.cwd.size() + 1 > size) {
        return false;
    }
    std::memcpy(path, disk.cwd.c_str(), disk.cwd.size() + 1);
    return true;
}

bool dir_search_first(const char* pattern, char* name)
{
    search = Search{};
    std::string key;
    if (!memory_key(pattern, key)) {
        return false;
    }
    // Wildcards pass through memory_key as ordinary characters, so "sub\*.txt" splits into "sub"
    // and "*.txt". Just files are matched, in the map's sorted order.
    std::string dir = parent_of(key);
    std::string wanted = name_of(key);
    for (const auto& [path, bytes] : disk.files) {
        if (parent_of(path) == dir && wildcard(wanted.c_str(), name_of(path).c_str())) {
            search.names.push_back(name_of(path));
        }
    }
    return deliver(name);
}

bool dir_search_next(char* name)
{
    return deliver(name);
}

void dir_search_end() {}
