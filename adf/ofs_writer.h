// Writes a formatted AmigaDOS disk (the original file system, OFS) for a
// double-density floppy: 1760 blocks of 512 bytes, root block at 880.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One file on the disk: a path with '/' between directories, and its bytes.
// Directories are made as the paths need them.
struct DiskFile {
    std::string path;
    std::vector<std::uint8_t> data;
};

// A date as AmigaDOS keeps it.
struct AmigaDate {
    std::uint32_t days;    // since 1 January 1978
    std::uint32_t minutes; // past midnight
    std::uint32_t ticks;   // fiftieths of a second past the minute
};

constexpr std::size_t OFS_BLOCK_SIZE = 512;
constexpr std::uint32_t OFS_BLOCK_COUNT = 1760;
constexpr std::uint32_t OFS_ROOT_BLOCK = 880;
constexpr std::size_t OFS_DATA_BYTES = 488;   // payload of an OFS data block
constexpr std::size_t OFS_HASH_SIZE = 72;     // hash table entries; also data pointers per header
constexpr std::size_t OFS_NAME_MAX = 30;

// Builds the whole image (901,120 bytes). Returns false with a message when
// the files do not fit: a name longer than 30 characters, a file that would
// need an extension block (more than 72 data blocks), or a full disk.
bool ofs_build_disk(const std::string& volumeName, const std::vector<DiskFile>& files, const AmigaDate& date,
                    std::vector<std::uint8_t>& image, std::string& error);

// The AmigaDOS name hash (the slot in a directory's hash table).
std::uint32_t ofs_hash_name(const std::string& name);
