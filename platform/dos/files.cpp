// Files, directories and the search through int 21h; one wrapper per
// service, each a single dos_call.
#include "platform/files.h"

#include "platform/dos/dos_call.h"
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

} // namespace

FileHandle file_open(const char* name, FileMode mode)
{
    DosRegisters regs = mode == FileMode::FILE_CREATE ? service(DOS_CREATE)
                        : mode == FileMode::FILE_UPDATE ? service(DOS_OPEN, OPEN_READ_WRITE)
                                                        : service(DOS_OPEN, OPEN_READ);
    regs.cx = CREATE_NORMAL;
    regs.dx = near_address(name);
    if (!dos_call(regs)) {
        return FILE_NONE;
    }
    return static_cast<FileHandle>(regs.ax);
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
