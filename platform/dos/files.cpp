// Files, directories and the search through int 21h; one wrapper per
// service, each a single dos_call.
#include "platform/files.h"

#include "platform/dos/dos_call.h"
#include "platform/far_buffer.h"
#include "platform/text.h"

namespace {

constexpr uint8_t OPEN_READ = 0x00;
constexpr uint8_t OPEN_READ_WRITE = 0x02;
constexpr uint16_t CREATE_NORMAL = 0x00;
constexpr uint8_t SEEK_FROM_START = 0;
constexpr uint8_t SEEK_FROM_CURRENT = 1;
constexpr uint8_t SEEK_FROM_END = 2;
constexpr uint8_t DEFAULT_DRIVE = 0;
constexpr uint16_t CURRENT_DIR_SIZE = 64;
constexpr uint8_t IOCTL_GET_INFO = 0x00;
constexpr uint16_t INFO_IS_DEVICE = 0x80;
constexpr uint16_t ERROR_FILE_EXISTS = 0x50;

// A fetch's temporary file: TOVRLnnn.TMP in the target's directory.
constexpr uint16_t FETCH_SLOTS = 2;
constexpr uint16_t FETCH_NAME_SIZE = 96;
constexpr uint16_t TEMPORARY_NAME_LENGTH = 12;
constexpr uint16_t COPY_CHUNK = 512;
constexpr uint16_t TEMPORARY_NUMBERS = 1000;
const char TEMPORARY_STEM[] = "TOVRL";
const char TEMPORARY_EXTENSION[] = ".TMP";

// The target's name belongs to the caller and lives until the commit.
struct FetchFile {
    FileHandle handle;
    const char* target;
    char temporary[FETCH_NAME_SIZE];
};

FetchFile fetchFiles[FETCH_SLOTS] = {{FILE_NONE, nullptr, {}}, {FILE_NONE, nullptr, {}}};

constexpr uint16_t SEARCH_NORMAL_FILES = 0x00;
constexpr uint8_t ATTRIBUTE_HIDDEN = 0x02;
constexpr uint8_t ATTRIBUTE_SYSTEM = 0x04;
constexpr uint8_t ATTRIBUTE_VOLUME = 0x08;
constexpr uint8_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint8_t ATTRIBUTES_SKIPPED =
    ATTRIBUTE_HIDDEN | ATTRIBUTE_SYSTEM | ATTRIBUTE_VOLUME | ATTRIBUTE_DIRECTORY;

// The disk transfer area that find first / next fill.
struct [[gnu::packed]] FindData {
    uint8_t reserved[21];
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    char name[13];
    uint8_t padding[85]; // DOS may use up to 128 bytes
};
static_assert(sizeof(FindData) == 128);

FindData findData;

// The names of DOS's own devices. In any directory and with any extension
// ("con.txt", "c:\dir\com1.bin", "com1:") DOS takes them for the device.
const char* const DEVICE_NAMES[] = {
    "CON", "AUX", "PRN", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$",
};
constexpr char LOWER_A = 'a';
constexpr char LOWER_Z = 'z';
constexpr char CASE_OFFSET = 'a' - 'A';

uint16_t near_address(const void* pointer)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}

DosRegisters service(uint8_t function, uint8_t al = 0)
{
    return DosRegisters{register_pair(function, al), 0, 0, 0, 0, 0};
}

bool has_wildcard(const char* name)
{
    for (; *name != 0; ++name) {
        if (*name == '*' || *name == '?') {
            return true;
        }
    }
    return false;
}

bool dos_seek(FileHandle file, uint8_t from, int32_t offset, uint32_t* position)
{
    DosRegisters regs = service(DOS_SEEK, from);
    regs.bx = static_cast<uint16_t>(file);
    regs.cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    regs.dx = static_cast<uint16_t>(offset);
    if (!dos_call(regs)) {
        return false;
    }
    if (position != nullptr) {
        *position = (static_cast<uint32_t>(regs.dx) << 16) | regs.ax;
    }
    return true;
}

void set_find_area()
{
    DosRegisters regs = service(DOS_SET_DTA);
    regs.dx = near_address(&findData);
    dos_call(regs);
}

// Skips what the search may deliver despite attribute 0 on some systems.
bool deliver_found(bool found, char* name)
{
    while (found && (findData.attribute & ATTRIBUTES_SKIPPED) != 0) {
        DosRegisters regs = service(DOS_FIND_NEXT);
        found = dos_call(regs);
    }
    if (found) {
        text_copy(name, findData.name, DIR_NAME_SIZE);
    }
    return found;
}

char upper(char c)
{
    return c >= LOWER_A && c <= LOWER_Z ? static_cast<char>(c - CASE_OFFSET) : c;
}

// Whether the last component of name, up to its extension (or a colon after
// it), is one of DEVICE_NAMES.
bool names_device(const char* name)
{
    const char* start = name;
    for (const char* p = name; *p != 0; ++p) {
        if (*p == '\\' || *p == '/' || (*p == ':' && p == name + 1)) {
            start = p + 1;
        }
    }
    for (const char* device : DEVICE_NAMES) {
        uint16_t i = 0;
        while (device[i] != 0 && upper(start[i]) == device[i]) {
            ++i;
        }
        if (device[i] == 0 && (start[i] == 0 || start[i] == '.' || start[i] == ':')) {
            return true;
        }
    }
    return false;
}

bool is_device(FileHandle file)
{
    DosRegisters regs = service(DOS_IOCTL, IOCTL_GET_INFO);
    regs.bx = static_cast<uint16_t>(file);
    return dos_call(regs) && (regs.dx & INFO_IS_DEVICE) != 0;
}

FetchFile* fetch_entry(FileHandle file)
{
    for (FetchFile& entry : fetchFiles) {
        if (entry.handle == file && file != FILE_NONE) {
            return &entry;
        }
    }
    return nullptr;
}

// The bytes of the file called name, written to file; then back to its
// start.
bool copy_file(const char* name, FileHandle file)
{
    FileHandle source = file_open(name, FileMode::READ);
    if (source == FILE_NONE) {
        return false;
    }
    uint8_t buffer[COPY_CHUNK];
    int32_t got;
    while ((got = file_read(source, buffer, COPY_CHUNK)) > 0) {
        if (file_write(file, buffer, static_cast<uint16_t>(got)) != got) {
            got = -1;
            break;
        }
    }
    file_close(source);
    return got == 0 && file_seek(file, 0, SeekFrom::START);
}

// The directory part of name, drive included: everything up to its last
// separator.
uint16_t directory_length(const char* name)
{
    uint16_t length = 0;
    for (uint16_t i = 0; name[i] != 0; ++i) {
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':') {
            length = static_cast<uint16_t>(i + 1);
        }
    }
    return length;
}

// Creates a temporary file that did not exist, in the directory of target.
FileHandle create_temporary(const char* target, char* temporary)
{
    uint16_t dirLength = directory_length(target);
    for (uint16_t number = 0; number < TEMPORARY_NUMBERS; ++number) {
        uint16_t length = 0;
        for (; length < dirLength; ++length) {
            temporary[length] = target[length];
        }
        length = static_cast<uint16_t>(length + text_copy(temporary + length, TEMPORARY_STEM, 8));
        temporary[length++] = static_cast<char>('0' + number / 100);
        temporary[length++] = static_cast<char>('0' + number / 10 % 10);
        temporary[length++] = static_cast<char>('0' + number % 10);
        text_copy(temporary + length, TEMPORARY_EXTENSION, 8);
        DosRegisters regs = service(DOS_CREATE_NEW);
        regs.cx = CREATE_NORMAL;
        regs.dx = near_address(temporary);
        if (dos_call(regs)) {
            return static_cast<FileHandle>(regs.ax);
        }
        if (regs.ax != ERROR_FILE_EXISTS) {
            return FILE_NONE;
        }
    }
    return FILE_NONE;
}

FileHandle open_handle(const char* name, FileMode mode)
{
    DosRegisters regs = mode == FileMode::CREATE ? service(DOS_CREATE)
                        : mode == FileMode::UPDATE ? service(DOS_OPEN, OPEN_READ_WRITE)
                                                        : service(DOS_OPEN, OPEN_READ);
    regs.cx = CREATE_NORMAL;
    regs.dx = near_address(name);
    if (!dos_call(regs)) {
        return FILE_NONE;
    }
    return static_cast<FileHandle>(regs.ax);
}

} // namespace

// A device is no file: writing to one (the link's own port, the screen)
// or reading from one is refused. A name DOS knows for one is refused
// before DOS opens it; the device of an installed driver, once DOS has.
FileHandle file_open(const char* name, FileMode mode)
{
    if (names_device(name)) {
        return FILE_NONE;
    }
    const FileHandle file = open_handle(name, mode);
    if (file != FILE_NONE && is_device(file)) {
        file_close(file);
        return FILE_NONE;
    }
    return file;
}

int32_t file_read(FileHandle file, void* buffer, uint16_t size)
{
    DosRegisters regs = service(DOS_READ);
    regs.bx = static_cast<uint16_t>(file);
    regs.cx = size;
    regs.dx = near_address(buffer);
    return dos_call(regs) ? static_cast<int32_t>(regs.ax) : -1;
}

// A count below size with no error is a full disk.
int32_t file_write(FileHandle file, const void* buffer, uint16_t size)
{
    if (size == 0) {
        return 0; // a write of 0 bytes would cut the file at the position
    }
    DosRegisters regs = service(DOS_WRITE);
    regs.bx = static_cast<uint16_t>(file);
    regs.cx = size;
    regs.dx = near_address(buffer);
    return dos_call(regs) ? static_cast<int32_t>(regs.ax) : -1;
}

int32_t file_read(FileHandle file, FarBuffer buffer, uint16_t size)
{
    DosRegisters regs = service(DOS_READ);
    regs.bx = static_cast<uint16_t>(file);
    regs.cx = size;
    regs.dx = near_address(buffer.place);
    return dos_call_far_data(regs) ? static_cast<int32_t>(regs.ax) : -1;
}

int32_t file_write(FileHandle file, FarBuffer buffer, uint16_t size)
{
    if (size == 0) {
        return 0;
    }
    DosRegisters regs = service(DOS_WRITE);
    regs.bx = static_cast<uint16_t>(file);
    regs.cx = size;
    regs.dx = near_address(buffer.place);
    return dos_call_far_data(regs) ? static_cast<int32_t>(regs.ax) : -1;
}

bool file_seek(FileHandle file, int32_t offset, SeekFrom from)
{
    return dos_seek(file, from == SeekFrom::END ? SEEK_FROM_END : SEEK_FROM_START, offset, nullptr);
}

bool file_tell(FileHandle file, uint32_t* position)
{
    return dos_seek(file, SEEK_FROM_CURRENT, 0, position);
}

bool file_close(FileHandle file)
{
    DosRegisters regs = service(DOS_CLOSE);
    regs.bx = static_cast<uint16_t>(file);
    return dos_call(regs);
}

bool file_delete(const char* name)
{
    if (has_wildcard(name)) {
        return false; // some DOS versions would delete every match
    }
    DosRegisters regs = service(DOS_DELETE);
    regs.dx = near_address(name);
    return dos_call(regs);
}

bool dir_change(const char* path)
{
    DosRegisters regs = service(DOS_CHANGE_DIR);
    regs.dx = near_address(path);
    return dos_call(regs);
}

bool dir_make(const char* name)
{
    DosRegisters regs = service(DOS_MAKE_DIR);
    regs.dx = near_address(name);
    return dos_call(regs);
}

int16_t dir_current_drive()
{
    DosRegisters regs = service(DOS_CURRENT_DRIVE);
    dos_call(regs);
    return low_byte(regs.ax);
}

bool dir_current(char* path, uint16_t size)
{
    char current[CURRENT_DIR_SIZE];
    DosRegisters regs = service(DOS_CURRENT_DIR);
    regs.dx = DEFAULT_DRIVE;
    regs.si = near_address(current);
    if (!dos_call(regs)) {
        return false;
    }
    current[CURRENT_DIR_SIZE - 1] = 0;
    if (text_length(current) >= size) {
        return false;
    }
    text_copy(path, current, size);
    return true;
}

bool dir_search_first(const char* pattern, char* name)
{
    set_find_area();
    DosRegisters regs = service(DOS_FIND_FIRST);
    regs.cx = SEARCH_NORMAL_FILES;
    regs.dx = near_address(pattern);
    return deliver_found(dos_call(regs), name);
}

bool dir_search_next(char* name)
{
    set_find_area();
    DosRegisters regs = service(DOS_FIND_NEXT);
    return deliver_found(dos_call(regs), name);
}

// DOS's search names no directory, and there is nowhere else to tell.
void dir_search_end() {}

FileHandle file_open_fetch(const char* name, bool keep)
{
    if (text_length(name) + TEMPORARY_NAME_LENGTH >= FETCH_NAME_SIZE) {
        return FILE_NONE;
    }
    if (names_device(name)) {
        return FILE_NONE;
    }
    FileHandle existing = open_handle(name, FileMode::READ);
    bool existed = existing != FILE_NONE;
    if (existed) {
        bool device = is_device(existing);
        file_close(existing);
        if (device) {
            return FILE_NONE;
        }
        // A read-only file stays as it is.
        existing = file_open(name, FileMode::UPDATE);
        if (existing == FILE_NONE) {
            return FILE_NONE;
        }
        file_close(existing);
    }
    FetchFile* entry = fetch_entry(FILE_NONE);
    for (FetchFile& slot : fetchFiles) {
        if (slot.handle == FILE_NONE) {
            entry = &slot;
            break;
        }
    }
    if (entry == nullptr) {
        return FILE_NONE;
    }
    FileHandle file = create_temporary(name, entry->temporary);
    if (file == FILE_NONE) {
        return FILE_NONE;
    }
    if (existed && keep && !copy_file(name, file)) {
        file_close(file);
        file_delete(entry->temporary);
        return FILE_NONE;
    }
    entry->target = name;
    entry->handle = file;
    return file;
}

// DOS renames only onto a free name: the old file goes first. Should the
// rename then fail, the temporary holds the only copy and stays.
bool file_commit(FileHandle file)
{
    FetchFile* entry = fetch_entry(file);
    if (entry == nullptr) {
        return file_close(file);
    }
    entry->handle = FILE_NONE;
    bool replaceable = file_close(file);
    FileHandle old = replaceable ? file_open(entry->target, FileMode::READ) : FILE_NONE;
    if (old != FILE_NONE) {
        file_close(old);
        replaceable = file_delete(entry->target);
    }
    if (!replaceable) {
        file_delete(entry->temporary);
        return false;
    }
    DosRegisters regs = service(DOS_RENAME);
    regs.dx = near_address(entry->temporary);
    regs.di = near_address(entry->target);
    return dos_call(regs);
}

void file_abandon(FileHandle file)
{
    FetchFile* entry = fetch_entry(file);
    file_close(file);
    if (entry != nullptr) {
        entry->handle = FILE_NONE;
        file_delete(entry->temporary);
    }
}

namespace {

// The search for leftover temporaries: name's directory part, for the
// names it delivers.
char leftoverDirectory[DIR_NAME_SIZE];
const char LEFTOVER_PATTERN[] = "TOVRL???.TMP";

// A temporary a fetch of this program has open is no leftover.
bool fetch_owns(const char* found)
{
    for (const FetchFile& entry : fetchFiles) {
        if (entry.handle != FILE_NONE) {
            if (text_equal(entry.temporary + directory_length(entry.temporary), found)) {
                return true;
            }
        }
    }
    return false;
}

bool deliver_leftover(bool found, char* leftover)
{
    char own[DIR_NAME_SIZE];
    found = deliver_found(found, own);
    while (found && fetch_owns(own)) {
        DosRegisters regs = service(DOS_FIND_NEXT);
        found = deliver_found(dos_call(regs), own);
    }
    if (found) {
        uint16_t length = text_copy(leftover, leftoverDirectory, DIR_NAME_SIZE);
        text_copy(leftover + length, own, static_cast<uint16_t>(DIR_NAME_SIZE - length));
    }
    return found;
}

} // namespace

bool file_leftover_first(const char* name, char* leftover)
{
    uint16_t leftoverDirectoryLength = directory_length(name);
    if (leftoverDirectoryLength + TEMPORARY_NAME_LENGTH >= DIR_NAME_SIZE) {
        return false;
    }
    char pattern[DIR_NAME_SIZE];
    for (uint16_t i = 0; i < leftoverDirectoryLength; ++i) {
        leftoverDirectory[i] = name[i];
        pattern[i] = name[i];
    }
    leftoverDirectory[leftoverDirectoryLength] = 0;
    text_copy(pattern + leftoverDirectoryLength, LEFTOVER_PATTERN, TEMPORARY_NAME_LENGTH + 1);
    set_find_area();
    DosRegisters regs = service(DOS_FIND_FIRST);
    regs.cx = SEARCH_NORMAL_FILES;
    regs.dx = near_address(pattern);
    return deliver_leftover(dos_call(regs), leftover);
}

bool file_leftover_next(char* leftover)
{
    set_find_area();
    DosRegisters regs = service(DOS_FIND_NEXT);
    return deliver_leftover(dos_call(regs), leftover);
}
