// DOS files, directories and the current drive. Names are DOS paths: '\' or
// '/' separate components, a leading drive letter and colon is allowed.
// Files are byte streams without any translation of line ends.
//
//   file_open          READ "rb", UPDATE "rb+", CREATE "wb";
//                      FILE_NONE when the file cannot be opened or is a
//                      device, as any name DOS gives one is ("con",
//                      "c:\dir\com1.bin"): no transfer reads or writes
//                      one (on Linux the null device, /dev/full and, for
//                      writing, standard output are files)
//   file_read/write    move up to size bytes at the current position; the
//                      result is the number moved, -1 on an error
//   file_seek          position from the start or from the end
//   file_tell          the position; false when it cannot be told or does
//                      not fit 32 bits
//   file_close         flush and close; false when data could not be written
//   file_delete        remove one file, no wildcards
//   file_open_fetch    a file for a fetch to fill: a new temporary file
//                      beside name, holding a copy of name's bytes when
//                      keep is set, while name stays as it was until the
//                      fetch is committed (a device that file_open takes
//                      is written directly); FILE_NONE when name could not
//                      be written (read-only, a directory, a device, a
//                      missing directory on the way) or copied; name must
//                      stay valid until the commit
//   file_commit        close a fetch's file and put it in its name's place;
//                      false when the data could not all be written or put
//                      there: the temporary is removed, the name as it was
//   file_abandon       close a fetch's file and remove it; the name as it was
//   file_leftover_first/next  the temporaries beside name that fetches left
//                      when they were cut off (a power loss, a kill) and that
//                      no running fetch owns; true while one is delivered
//                      into leftover (DIR_NAME_SIZE bytes), as name's
//                      directory part and the temporary's own name. None is
//                      removed: one may be the only copy of a file
//   dir_change/make    change to / create one directory
//   dir_current_drive  0 for A:, 1 for B:, ...
//   dir_current        current directory of the current drive, below the
//                      root, without drive and leading backslash; "" at root
//   dir_search_first/next  normal files (no directories, hidden or system
//                      files, devices) matching a DOS wildcard pattern ('*',
//                      '?'); true while a name is delivered into name, which
//                      holds DIR_NAME_SIZE bytes
//   dir_search_end     the listing of the last search has been written: the
//                      host says on standard error how many directories
//                      matched, as the search delivers none
#pragma once

#include <cstdint>

using FileHandle = int16_t;
inline constexpr FileHandle FILE_NONE = -1;
inline constexpr uint16_t DIR_NAME_SIZE = 80;

enum class FileMode : uint8_t { READ, UPDATE, CREATE };
enum class SeekFrom : uint8_t { START, END };

FileHandle file_open(const char* name, FileMode mode);
int32_t file_read(FileHandle file, void* buffer, uint16_t size);
int32_t file_write(FileHandle file, const void* buffer, uint16_t size);
bool file_seek(FileHandle file, int32_t offset, SeekFrom from);
bool file_tell(FileHandle file, uint32_t* position);
bool file_close(FileHandle file);
bool file_delete(const char* name);
FileHandle file_open_fetch(const char* name, bool keep);
bool file_commit(FileHandle file);
void file_abandon(FileHandle file);
bool file_leftover_first(const char* name, char* leftover);
bool file_leftover_next(char* leftover);

bool dir_change(const char* path);
bool dir_make(const char* name);
int16_t dir_current_drive();
bool dir_current(char* path, uint16_t size);
bool dir_search_first(const char* pattern, char* name);
bool dir_search_next(char* name);
void dir_search_end();
