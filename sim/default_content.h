// What a fresh state holds: a few small files (on the disk and in files/),
// the disk made of them and a deterministic ROM image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* SIM_VOLUME_NAME = "Workbench";

// One file: a path with '/' between directories, and its bytes.
struct DiskFile {
    std::string path;
    std::vector<std::uint8_t> data;
};

// The files of the fresh disk.
std::vector<DiskFile> sim_default_files();

// The fresh disk: an OFS volume holding those files, every entry dated
// 1 January 2000, 12:00. False with a message when they do not fit.
bool sim_default_disk(std::vector<std::uint8_t>& image, std::string& error);

// 524,288 bytes: a recognisable header, then a pseudo-random body that is
// the same on every run.
std::vector<std::uint8_t> sim_default_rom();
