// Stand-ins for every platform operation, so that the core can be linked on
// its own with no C or C++ library (app/check holds its entry). Nothing here
// ever runs.
#include <cstddef>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/pc.h"
#include "platform/system.h"

// The console answers with values that fit the ranges of platform/console.h: the cursor at column
// 1, row 1 of a 25-row screen.
void console_clear() {}
int16_t console_column() { return 1; }
int16_t console_row() { return 1; }
int16_t console_rows() { return 25; }
void console_move(int16_t, int16_t) {}
void console_write(const char*) {}
// Reports the end of input at once, so a caller is not left waiting for a key.
int16_t console_read_key() { return KEY_END_OF_INPUT; }
bool console_keys_typed() { return false; }
bool console_take_break() { return false; }
void console_progress(int32_t, int32_t) {}

// The file operations all report failure: opens give no handle, reads and writes give -1, and the
// others that return a result give false.
FileHandle file_open(const char*, FileMode) { return FILE_NONE; }
int32_t file_read(FileHandle, void*, uint16_t) { return -1; }
int32_t file_write(FileHandle, const void*, uint16_t) { return -1; }
bool file_seek(FileHandle, int32_t, SeekFrom) { return false; }
bool file_tell(FileHandle, uint32_t*) { return false; }
bool file_close(FileHandle) { return false; }
bool file_delete(const char*) { return false; }
FileHandle file_open_fetch(const char*, bool) { return FILE_NONE; }
bool file_leftover_first(const char*, char*) { return false; }
bool file_leftover_next(char*) { return false; }
bool file_commit(FileHandle) { return false; }
void file_abandon(FileHandle) {}
bool dir_change(const char*) { return false; }
bool dir_make(const char*) { return false; }
int16_t dir_current_drive() { return 2; }
bool dir_current(char*, uint16_t) { return false; }
bool dir_search_first(const char*, char*) { return false; }
bool dir_search_next(char*) { return false; }
void dir_search_end() {}

uint8_t port_in(uint16_t) { return 0; }
void port_out(uint16_t, uint8_t) {}
FarPointer pc_get_vector(uint8_t) { return {0, 0}; }
void pc_set_vector(uint8_t, FarPointer) {}
FarPointer pc_handler_entry(InterruptHandler) { return {0, 0}; }
void pc_disable_interrupts() {}
void pc_enable_interrupts() {}
void pc_idle() {}
// Reports the line as up and leaves the caller's text buffer untouched.
PcLineState pc_line_reopen(uint16_t, char*, uint16_t) { return PcLineState::UP; }

void system_print(const char*) {}
// Must not return, because callers do not expect to go on after an exit; hence the endless loop.
void system_exit(int16_t) { for (;;) {} }
const char* system_setting(const char*) { return nullptr; }
uint32_t system_millis() { return 0; }
void system_note(const char*) {}
LineVerdict system_line_fault(LineFault, const char*) { return LineVerdict::GO_ON; }

extern "C" {
// Compilers may emit calls to memcpy, memmove and memset on their own, for example to copy a
// struct, so they must exist even without a C library. C linkage gives them the names those calls
// use.
void* memcpy(void* target, const void* source, size_t size)
{
    auto* t = static_cast<unsigned char*>(target);
    const auto* s = static_cast<const unsigned char*>(source);
    // The size is tested before it is decremented, so a size of 0 copies nothing.
    while (size-- > 0) { *t++ = *s++; }
    return target;
}
void* memmove(void* target, const void* source, size_t size) { return memcpy(target, source, size); }
void* memset(void* target, int value, size_t size)
{
    auto* t = static_cast<unsigned char*>(target);
    // Only the low byte of value is stored: 0x1FF fills with 0xFF.
    while (size-- > 0) { *t++ = static_cast<unsigned char>(value); }
    return target;
}
}
