// The AMIGA's ROM into a PC file: ROM_PART_COUNT parts of ROM_PART_SIZE
// bytes, each acknowledged, no header.
#pragma once

#include <cstdint>

inline constexpr uint16_t ROM_PART_SIZE = 4096;
inline constexpr int16_t ROM_PART_COUNT = 128;

bool get_rom(const char* name);
