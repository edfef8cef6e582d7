// The file operations of the AMIGA's state as this system has them:
// entries are reached by name beneath a directory that is open, never
// through a symbolic link (on Windows, any reparse point). A descriptor is
// an int: a file descriptor on POSIX, a HANDLE on Windows (which Windows
// keeps within 32 bits). Failures set errno: ELOOP for a link in the way,
// and on Windows EINVAL for a name it cannot store (a reserved device name
// such as NUL or COM1, one of \ : * ? " < > | or a control character, a
// trailing dot or space). Names are bytes; on Windows each byte is the
// Latin-1 character of that code, as the AMIGA spells its names.
// state_files.cpp is POSIX's, state_files_windows.cpp Windows's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class SimKind { Missing, Directory, Regular, Link, Other };

enum class SimOpen {
    Read,          // an existing file
    ReadNoWait,    // the same, and whatever took its place cannot hold the reader
    Update,        // for writing, made when missing, nothing cut off
    CreateNew,     // a new file, for writing; EEXIST when there
    CreatePrivate  // a new file only its owner may read, for reading and writing
};

// The entry that name opens, not followed when a link: spelt exactly so on
// POSIX, in any case on Windows (whose names fold case).
SimKind sim_kind_at(int dir, const std::string& name);
// That entry's own spelling; empty when there is none.
std::string sim_spelling_at(int dir, const std::string& name);
// A path, followed through links.
SimKind sim_path_kind(const std::string& path);

int sim_open_path_dir(const std::string& path);
int sim_open_dir_at(int dir, const std::string& name);
int sim_open_at(int dir, const std::string& name, SimOpen how);
// False with errno; EEXIST when something has that name.
bool sim_make_dir_at(int dir, const std::string& name);
std::vector<std::string> sim_entries_at(int dir);
// Replaces `to` when it is there.
bool sim_rename_at(int dir, const std::string& from, const std::string& to);
// Safe in a signal handler on POSIX.
void sim_remove_at(int dir, const char* name);

int sim_dup(int fd);
// False when the close reports a failure (what was written may be lost).
bool sim_close(int fd);
// Bytes read or written at offset, -1 on failure; an interrupted call is made again.
long sim_read_at(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset);
long sim_write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset);
long sim_write(int fd, const std::uint8_t* data, std::size_t size);
// The size of an open regular file; false for anything else.
bool sim_regular_size(int fd, std::uint64_t& size);
// The access a stored file gets (readable by all, writable by its owner).
void sim_set_stored_mode(int fd);

// PATH and the directories above it, made as needed.
bool sim_make_directories(const std::string& path, std::string& error);

// A stream appending to PATH, made when missing; without followLink a
// PATH that is itself a link is refused. Null with errno.
std::FILE* sim_open_append(const std::string& path, bool followLink);
