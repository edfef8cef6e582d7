// Reading the blocks of an .ADF image, each from the caller's buffer.
//
//   adf_get_long         a big-endian long at a byte offset
//   adf_boot_sum         the boot block's checksum (1024 bytes)
//   adf_boot_sum_right   whether the boot block holds it
//   adf_block_sum_right  whether the longs of a header, data or bitmap
//                        block add up to 0
//   adf_dos_flags        the DOS type's flags byte, from 4 bytes
//   adf_dos_type_name    "OFS", "FFS international", ...
//   adf_read_root        what a root block says about its volume
//   adf_free_blocks      the free blocks a bitmap block counts
//   adf_date_text        "YYYY-MM-DD HH:MM:SS"
#pragma once

#include <cstdint>

#include "adf/layout.h"

uint32_t adf_get_long(const uint8_t* block, uint16_t offset);

// The longs of both boot blocks added with end-around carry, the
// checksum's own long taken as 0, complemented.
uint32_t adf_boot_sum(const uint8_t* boot);
bool adf_boot_sum_right(const uint8_t* boot);

bool adf_block_sum_right(const uint8_t* block);

// The flags byte of "DOS" and a known type (DOS\0 to DOS\5), or
// ADF_NOT_DOS.
inline constexpr int16_t ADF_NOT_DOS = -1;
int16_t adf_dos_flags(const uint8_t* bootStart);
const char* adf_dos_type_name(uint8_t flags);

// A root block's volume. The name is the block's own bytes; a damaged
// block may give a length over ADF_NAME_MAX.
struct AdfRoot {
    bool sumRight;
    uint8_t nameLength;
    const uint8_t* name;
    AdfDate created;
    uint32_t bitmapBlock;
    bool bitmapValid;
};
// False when the block is not a root block.
bool adf_read_root(const uint8_t* block, AdfRoot* root);

// Of the mapped blocks (those of a double-density disk unless told).
uint16_t adf_free_blocks(const uint8_t* bitmap, uint16_t mapped = ADF_MAPPED_BLOCKS);

// False for a date that no clock could have written (minutes or ticks out
// of range, a year past 9999).
bool adf_date_text(const AdfDate& date, char* text);
