// An .ADF image of a double-density AMIGA floppy and the AmigaDOS
// structures on it: 1760 blocks of 512 bytes, boot block in blocks 0 and 1,
// root block at 880. Every long is big-endian. Offsets are in bytes.
#pragma once

#include <cstdint>

inline constexpr uint16_t ADF_BLOCK_SIZE = 512;
inline constexpr uint16_t ADF_BLOCK_COUNT = 1760;
inline constexpr uint32_t ADF_IMAGE_SIZE = static_cast<uint32_t>(ADF_BLOCK_COUNT) * ADF_BLOCK_SIZE;
inline constexpr uint16_t ADF_LONG_SIZE = 4;
// A high-density disk: twice the blocks, its root block in the middle as well.
inline constexpr uint16_t ADF_HD_BLOCK_COUNT = 2 * ADF_BLOCK_COUNT;
inline constexpr uint32_t ADF_HD_IMAGE_SIZE = static_cast<uint32_t>(ADF_HD_BLOCK_COUNT) * ADF_BLOCK_SIZE;

// Boot block: "DOS", the flags byte, the checksum, the root block, boot code.
inline constexpr uint16_t ADF_BOOT_BLOCKS = 2;
inline constexpr uint16_t ADF_BOOT_SIZE = ADF_BOOT_BLOCKS * ADF_BLOCK_SIZE;
inline constexpr uint16_t ADF_BOOT_DOS_TYPE = 0;
inline constexpr uint16_t ADF_BOOT_DOS_FLAGS = 3;
inline constexpr uint16_t ADF_BOOT_CHECKSUM = 4;
inline constexpr uint16_t ADF_BOOT_ROOT = 8;
inline constexpr uint16_t ADF_BOOT_CODE = 12;
inline constexpr uint8_t ADF_DOS_ID[] = {'D', 'O', 'S'};
inline constexpr uint16_t ADF_DOS_ID_SIZE = sizeof ADF_DOS_ID;

// The flags byte of the DOS type; 0 is the original file system (OFS).
inline constexpr uint8_t ADF_DOS_OFS = 0;
inline constexpr uint8_t ADF_DOS_FFS = 1 << 0;
inline constexpr uint8_t ADF_DOS_INTL = 1 << 1;
inline constexpr uint8_t ADF_DOS_DIRCACHE = 1 << 2;
inline constexpr uint8_t ADF_DOS_FLAGS_LAST = ADF_DOS_DIRCACHE | ADF_DOS_FFS;   // DOS\5

inline constexpr uint16_t ADF_ROOT_BLOCK = 880;

// Header blocks: the root, directories, file headers.
inline constexpr uint16_t ADF_TYPE = 0;
inline constexpr uint16_t ADF_HEADER_KEY = 4;      // the block's own number
inline constexpr uint16_t ADF_HIGH_SEQ = 8;        // file header: data blocks in its table
inline constexpr uint16_t ADF_HT_SIZE = 12;        // root: entries of the hash table
inline constexpr uint16_t ADF_FIRST_DATA = 16;
inline constexpr uint16_t ADF_CHECKSUM = 20;
inline constexpr uint16_t ADF_TABLE = 24;          // hash table, or a file's data blocks
inline constexpr uint16_t ADF_BM_FLAG = 312;       // root
inline constexpr uint16_t ADF_BM_PAGES = 316;      // root: bitmap blocks; one is enough for a floppy
inline constexpr uint16_t ADF_PROTECT = 320;
inline constexpr uint16_t ADF_BYTE_SIZE = 324;
inline constexpr uint16_t ADF_DATE = 420;          // last change: days, minutes, ticks
inline constexpr uint16_t ADF_NAME = 432;          // length byte, then the characters
inline constexpr uint16_t ADF_DISK_DATE = 472;     // root: last change of the disk
inline constexpr uint16_t ADF_CREATED = 484;       // root: made by formatting
inline constexpr uint16_t ADF_HASH_CHAIN = 496;    // the next entry of the same hash slot
inline constexpr uint16_t ADF_PARENT = 500;
inline constexpr uint16_t ADF_SEC_TYPE = 508;

inline constexpr uint8_t ADF_HASH_SIZE = 72;       // hash table entries; data blocks per file header
inline constexpr uint8_t ADF_NAME_MAX = 30;

inline constexpr uint32_t ADF_T_HEADER = 2;
inline constexpr uint32_t ADF_T_DATA = 8;
inline constexpr uint32_t ADF_ST_ROOT = 1;
inline constexpr uint32_t ADF_ST_USERDIR = 2;
inline constexpr uint32_t ADF_ST_FILE = 0xFFFFFFFDu;   // -3
inline constexpr uint32_t ADF_BM_VALID = 0xFFFFFFFFu;

// OFS data blocks: header key, sequence number, size, next block, then the bytes.
inline constexpr uint16_t ADF_DATA_SEQ = 8;
inline constexpr uint16_t ADF_DATA_SIZE = 12;
inline constexpr uint16_t ADF_DATA_NEXT = 16;
inline constexpr uint16_t ADF_DATA_BYTES = 24;
inline constexpr uint16_t ADF_OFS_DATA_SIZE = ADF_BLOCK_SIZE - ADF_DATA_BYTES;   // 488

// Bitmap blocks: the checksum, then one bit per block from block 2 on, the
// lowest bit of each long first; a set bit is a free block.
inline constexpr uint16_t ADF_BITMAP_CHECKSUM = 0;
inline constexpr uint16_t ADF_BITMAP_MAP = 4;
inline constexpr uint16_t ADF_BITS_PER_LONG = 32;
inline constexpr uint16_t ADF_MAPPED_BLOCKS = ADF_BLOCK_COUNT - ADF_BOOT_BLOCKS;

// A date: days since 1 January 1978, minutes past midnight, ticks (1/50 s)
// past the minute.
struct AdfDate {
    uint32_t days;
    uint32_t minutes;
    uint32_t ticks;
};
inline constexpr uint16_t ADF_DATE_TEXT_SIZE = 20;   // "YYYY-MM-DD HH:MM:SS" and its 0
