// What a fresh state holds: a few small files (on the disk and in files/)
// and a deterministic ROM image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adf/ofs_writer.h"

constexpr const char* SIM_VOLUME_NAME = "Workbench";

// The files of the fresh disk, paths with '/' between directories.
std::vector<DiskFile> sim_default_files();

// The date every entry of the fresh disk bears.
AmigaDate sim_default_date();

// 524,288 bytes: a recognisable header, then a pseudo-random body that is
// the same on every run.
std::vector<std::uint8_t> sim_default_rom();
