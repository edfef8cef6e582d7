#include "shell/adf_info.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/text.h"
#include "transfer/protocol.h"

namespace {

// A double-density floppy: 1760 blocks of 512 bytes.
inline constexpr uint16_t BLOCK_SIZE = 512;
inline constexpr uint16_t BLOCK_COUNT = 1760;
inline constexpr uint32_t IMAGE_SIZE = static_cast<uint32_t>(BLOCK_COUNT) * BLOCK_SIZE;
inline constexpr uint16_t LONG_SIZE = 4;

// Boot block: blocks 0 and 1.
inline constexpr uint16_t BOOT_BLOCKS = 2;
inline constexpr uint16_t BOOT_SIZE = BOOT_BLOCKS * BLOCK_SIZE;
inline constexpr uint16_t BOOT_DOS_TYPE = 0;       // 'D' 'O' 'S' and the flags byte
inline constexpr uint16_t BOOT_DOS_FLAGS = 3;
inline constexpr uint16_t BOOT_CHECKSUM = 4;
inline constexpr uint8_t DOS_ID[] = {'D', 'O', 'S'};
inline constexpr uint16_t DOS_ID_SIZE = sizeof DOS_ID;

// DOS types by their flags byte: bit 0 FFS, bit 1 international, bit 2 dir-cache.
const char* const DOS_TYPE_NAMES[] = {
    "OFS",
    "FFS",
    "OFS international",
    "FFS international",
    "OFS dir-cache",
    "FFS dir-cache",
};
inline constexpr uint8_t DOS_FLAGS_COUNT = sizeof DOS_TYPE_NAMES / sizeof DOS_TYPE_NAMES[0];
inline constexpr int16_t NOT_DOS = -1;

// Root block (block 880), offsets in bytes.
inline constexpr uint16_t ROOT_BLOCK = 880;
inline constexpr uint16_t HEADER_TYPE = 0;
inline constexpr uint16_t ROOT_BM_FLAG = 312;
inline constexpr uint16_t ROOT_BM_PAGES = 316;     // block numbers; one is enough for a floppy
inline constexpr uint16_t ROOT_NAME = 432;         // length byte, then the characters
inline constexpr uint16_t ROOT_CREATED = 484;      // days, minutes, ticks
inline constexpr uint16_t HEADER_SEC_TYPE = 508;
inline constexpr uint32_t T_HEADER = 2;
inline constexpr uint32_t ST_ROOT = 1;
inline constexpr uint32_t BM_VALID = 0xFFFFFFFFu;
inline constexpr uint8_t NAME_MAX = 30;

// Bitmap blocks: checksum, then one bit per block from block 2 on, the
// lowest bit of each long first; a set bit is a free block.
inline constexpr uint16_t BITMAP_MAP = 4;
inline constexpr uint16_t BITS_PER_LONG = 32;
inline constexpr uint16_t MAPPED_BLOCKS = BLOCK_COUNT - BOOT_BLOCKS;

// Dates: days since 1 January 1978, minutes past midnight, ticks (1/50 s).
inline constexpr uint16_t FIRST_YEAR = 1978;
inline constexpr uint16_t LAST_YEAR = 9999;
inline constexpr uint32_t MINUTES_PER_DAY = 24 * 60;
inline constexpr uint32_t TICKS_PER_SECOND = 50;
inline constexpr uint32_t TICKS_PER_MINUTE = 60 * TICKS_PER_SECOND;
inline constexpr uint8_t MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
inline constexpr uint16_t DATE_TEXT_SIZE = 20;     // "YYYY-MM-DD HH:MM:SS"

inline constexpr char PRINTABLE_FIRST = ' ';
inline constexpr char PRINTABLE_LAST = '~';
inline constexpr uint32_t LARGEST_SIZE = 0x7FFFFFFFu;   // what the formatter shows

// The blocks read live in the transfer client's track buffer: TOVREL.COM
// has no room for buffers of their own.
static_assert(BOOT_SIZE + 2 * BLOCK_SIZE <= TRACK_SIZE);
uint8_t* const bootBlock = trackBuffer;
uint8_t* const rootBlock = trackBuffer + BOOT_SIZE;
uint8_t* const scratchBlock = trackBuffer + BOOT_SIZE + BLOCK_SIZE;

// The image being described.
struct ImageFile {
    FileHandle handle;
    uint32_t size;
    bool readFailed;
};
ImageFile image;

// The labels that start the lines, so that the values line up.
const char* const SIZE_LABEL = "Size:        ";
const char* const DOS_TYPE_LABEL = "DOS type:    ";
const char* const BOOT_LABEL = "Boot block:  ";
const char* const ROOT_LABEL = "Root block:  ";
const char* const VOLUME_LABEL = "Volume:      ";
const char* const CREATED_LABEL = "Created:     ";
const char* const BITMAP_LABEL = "Bitmap:      ";
const char* const CONTENTS_LABEL = "Contents:    ";

uint32_t get_long(const uint8_t* block, uint16_t offset)
{
    return static_cast<uint32_t>(block[offset]) << 24 | static_cast<uint32_t>(block[offset + 1]) << 16
        | static_cast<uint32_t>(block[offset + 2]) << 8 | block[offset + 3];
}

uint32_t block_offset(uint32_t block)
{
    return block * BLOCK_SIZE;
}

void say(const char* label, const char* text)
{
    console_format("%s%s\r\n", label, text);
}

void say_read_failed()
{
    image.readFailed = true;
    console_write("Couldn't read the file\r\n");
}

// size bytes from offset into buffer. A part that the file ends before is
// named, with where the file ends; false then, and after a read error.
bool read_part(const char* label, uint32_t offset, uint8_t* buffer, uint16_t size)
{
    if (offset + size > image.size) {
        console_format("%scannot be read: the file ends at byte %ld\r\n", label,
                       static_cast<int32_t>(image.size));
        return false;
    }
    if (!file_seek(image.handle, static_cast<int32_t>(offset), SeekFrom::START)
        || file_read(image.handle, buffer, size) != size) {
        say_read_failed();
        return false;
    }
    return true;
}

// The boot block's sum: the longs added with end-around carry, the
// checksum's own long taken as 0, complemented.
bool boot_sum_right(const uint8_t* boot)
{
    uint32_t sum = 0;
    for (uint16_t offset = 0; offset < BOOT_SIZE; offset += LONG_SIZE) {
        if (offset == BOOT_CHECKSUM) {
            continue;
        }
        uint32_t before = sum;
        sum += get_long(boot, offset);
        if (sum < before) {
            ++sum;
        }
    }
    return ~sum == get_long(boot, BOOT_CHECKSUM);
}

// Header and bitmap blocks: all longs, the checksum's included, sum to 0.
bool block_sum_right(const uint8_t* block)
{
    uint32_t sum = 0;
    for (uint16_t offset = 0; offset < BLOCK_SIZE; offset += LONG_SIZE) {
        sum += get_long(block, offset);
    }
    return sum == 0;
}

const char* sum_text(bool right)
{
    return right ? "checksum right" : "checksum wrong";
}

void put_digits(char* at, uint32_t value, uint16_t count)
{
    for (uint16_t i = count; i > 0; --i) {
        at[i - 1] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    }
}

bool leap_year(uint16_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// "YYYY-MM-DD HH:MM:SS"; false for a date that no clock could have written.
bool date_text(uint32_t days, uint32_t minutes, uint32_t ticks, char* text)
{
    if (minutes >= MINUTES_PER_DAY || ticks >= TICKS_PER_MINUTE) {
        return false;
    }
    uint16_t year = FIRST_YEAR;
    for (;;) {
        uint32_t yearDays = leap_year(year) ? 366u : 365u;
        if (days < yearDays) {
            break;
        }
        days -= yearDays;
        if (++year > LAST_YEAR) {
            return false;
        }
    }
    uint16_t month = 0;
    for (;;) {
        uint32_t monthDays = MONTH_DAYS[month] + (month == 1 && leap_year(year) ? 1u : 0u);
        if (days < monthDays) {
            break;
        }
        days -= monthDays;
        ++month;
    }
    put_digits(text, year, 4);
    text[4] = '-';
    put_digits(text + 5, month + 1u, 2);
    text[7] = '-';
    put_digits(text + 8, days + 1u, 2);
    text[10] = ' ';
    put_digits(text + 11, minutes / 60u, 2);
    text[13] = ':';
    put_digits(text + 14, minutes % 60u, 2);
    text[16] = ':';
    put_digits(text + 17, ticks / TICKS_PER_SECOND, 2);
    text[DATE_TEXT_SIZE - 1] = '\0';
    return true;
}

void describe_size()
{
    if (image.size > LARGEST_SIZE) {
        say(SIZE_LABEL, "over 2 GiB, longer than a disk image (901120 bytes)");
        return;
    }
    const char* verdict = image.size == IMAGE_SIZE ? "a whole disk image"
        : image.size < IMAGE_SIZE                  ? "short of a whole disk image (901120 bytes)"
                                                   : "longer than a disk image (901120 bytes)";
    console_format("%s%ld bytes, %s\r\n", SIZE_LABEL, static_cast<int32_t>(image.size), verdict);
}

// True when every byte of the file is 0; false as soon as one is not, or
// when the file cannot be read.
bool all_zero()
{
    if (!file_seek(image.handle, 0, SeekFrom::START)) {
        say_read_failed();
        return false;
    }
    for (uint32_t done = 0; done < image.size;) {
        uint32_t left = image.size - done;
        uint16_t size = left < BLOCK_SIZE ? static_cast<uint16_t>(left) : BLOCK_SIZE;
        if (file_read(image.handle, scratchBlock, size) != size) {
            say_read_failed();
            return false;
        }
        for (uint16_t i = 0; i < size; ++i) {
            if (scratchBlock[i] != 0) {
                return false;
            }
        }
        done += size;
    }
    return true;
}

// The flags byte of a DOS disk, or NOT_DOS.
int16_t dos_flags(const uint8_t* boot)
{
    for (uint16_t i = 0; i < DOS_ID_SIZE; ++i) {
        if (boot[BOOT_DOS_TYPE + i] != DOS_ID[i]) {
            return NOT_DOS;
        }
    }
    uint8_t flags = boot[BOOT_DOS_FLAGS];
    return flags < DOS_FLAGS_COUNT ? flags : NOT_DOS;
}

// DOS type and boot block. Bootable means what the Kickstart asks of a
// boot block before it runs it: a DOS type and a right checksum.
void describe_boot()
{
    int16_t flags = NOT_DOS;
    if (read_part(DOS_TYPE_LABEL, BOOT_DOS_TYPE, bootBlock, LONG_SIZE)) {
        flags = dos_flags(bootBlock);
        if (flags == NOT_DOS) {
            say(DOS_TYPE_LABEL, "not a DOS disk (NDOS)");
        } else {
            console_format("%sDOS\\%d, %s\r\n", DOS_TYPE_LABEL, flags, DOS_TYPE_NAMES[flags]);
        }
    }
    if (image.readFailed || !read_part(BOOT_LABEL, 0, bootBlock, BOOT_SIZE)) {
        return;
    }
    bool right = boot_sum_right(bootBlock);
    const char* verdict = !right ? ", not bootable" : flags == NOT_DOS ? ", not bootable: not a DOS disk" : ", bootable";
    console_format("%s%s%s\r\n", BOOT_LABEL, sum_text(right), verdict);
}

void describe_volume_name()
{
    uint8_t length = rootBlock[ROOT_NAME];
    if (length > NAME_MAX) {
        console_format("%sdamaged name (length %d, at most 30)\r\n", VOLUME_LABEL, length);
        return;
    }
    char name[NAME_MAX + 1];
    for (uint8_t i = 0; i < length; ++i) {
        char c = static_cast<char>(rootBlock[ROOT_NAME + 1 + i]);
        name[i] = c >= PRINTABLE_FIRST && c <= PRINTABLE_LAST ? c : '?';
    }
    name[length] = '\0';
    console_format("%s\"%s\"\r\n", VOLUME_LABEL, name);
}

void describe_created()
{
    char text[DATE_TEXT_SIZE];
    bool valid = date_text(get_long(rootBlock, ROOT_CREATED), get_long(rootBlock, ROOT_CREATED + LONG_SIZE),
                           get_long(rootBlock, ROOT_CREATED + 2 * LONG_SIZE), text);
    say(CREATED_LABEL, valid ? text : "not a date");
}

// Free and used blocks by the bitmap block that the root names; the two
// boot blocks, outside the bitmap, count as used.
void describe_bitmap()
{
    uint32_t block = get_long(rootBlock, ROOT_BM_PAGES);
    if (block < BOOT_BLOCKS || block >= BLOCK_COUNT) {
        say(BITMAP_LABEL, "cannot be read: the root names no block of the disk");
        return;
    }
    if (!read_part(BITMAP_LABEL, block_offset(block), scratchBlock, BLOCK_SIZE)) {
        return;
    }
    uint16_t freeBlocks = 0;
    for (uint16_t mapped = 0; mapped < MAPPED_BLOCKS; ++mapped) {
        uint32_t bits = get_long(scratchBlock, static_cast<uint16_t>(BITMAP_MAP + mapped / BITS_PER_LONG * LONG_SIZE));
        if ((bits >> (mapped % BITS_PER_LONG)) & 1u) {
            ++freeBlocks;
        }
    }
    console_format("%s%d free, %d used of %d blocks (block %d, %s)\r\n", BITMAP_LABEL, freeBlocks,
                   BLOCK_COUNT - freeBlocks, BLOCK_COUNT, static_cast<int16_t>(block), sum_text(block_sum_right(scratchBlock)));
    if (get_long(rootBlock, ROOT_BM_FLAG) != BM_VALID) {
        console_write("Bitmap flag: invalid, the disk needs validating\r\n");
    }
}

void describe_root()
{
    if (!read_part(ROOT_LABEL, block_offset(ROOT_BLOCK), rootBlock, BLOCK_SIZE)) {
        return;
    }
    if (get_long(rootBlock, HEADER_TYPE) != T_HEADER || get_long(rootBlock, HEADER_SEC_TYPE) != ST_ROOT) {
        say(ROOT_LABEL, "block 880 is not a root block");
        return;
    }
    say(ROOT_LABEL, sum_text(block_sum_right(rootBlock)));
    describe_volume_name();
    describe_created();
    describe_bitmap();
}

} // namespace

bool adf_describe(const char* name)
{
    image.handle = file_open(name, FileMode::FILE_READ);
    if (image.handle == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return false;
    }
    image.readFailed = false;
    if (!file_seek(image.handle, 0, SeekFrom::END) || !file_tell(image.handle, &image.size)) {
        say_read_failed();
    } else {
        describe_size();
        if (image.size == 0) {
            say(CONTENTS_LABEL, "none, the file is empty");
        } else if (all_zero()) {
            say(CONTENTS_LABEL, "empty (all zero)");
        } else if (!image.readFailed) {
            describe_boot();
            if (!image.readFailed) {
                describe_root();
            }
        }
    }
    file_close(image.handle);
    return !image.readFailed;
}
