#include "shell/adf_info.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/text.h"
#include "shell/messages.h"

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
inline constexpr uint16_t HEADER_CHECKSUM = 20;
inline constexpr uint16_t ROOT_BM_FLAG = 312;
inline constexpr uint16_t ROOT_BM_PAGES = 316;     // 25 block numbers
inline constexpr uint16_t ROOT_BM_PAGE_COUNT = 25;
inline constexpr uint16_t ROOT_NAME = 432;         // length byte, then the characters
inline constexpr uint16_t ROOT_CREATED = 484;      // days, minutes, ticks
inline constexpr uint16_t HEADER_SEC_TYPE = 508;
inline constexpr uint32_t T_HEADER = 2;
inline constexpr uint32_t ST_ROOT = 1;
inline constexpr uint32_t BM_VALID = 0xFFFFFFFFu;
inline constexpr uint8_t NAME_MAX = 30;

// Bitmap blocks: checksum, then one bit per block from block 2 on, the
// lowest bit of each long first; a set bit is a free block.
inline constexpr uint16_t BITMAP_CHECKSUM = 0;
inline constexpr uint16_t BITMAP_MAP = 4;
inline constexpr uint16_t BITS_PER_LONG = 32;
inline constexpr uint16_t BITMAP_LONGS = (BLOCK_SIZE - BITMAP_MAP) / LONG_SIZE;
inline constexpr uint16_t MAPPED_BLOCKS = BLOCK_COUNT - BOOT_BLOCKS;

// Dates: days since 1 January 1978, minutes past midnight, ticks (1/50 s).
inline constexpr uint16_t FIRST_YEAR = 1978;
inline constexpr uint16_t LAST_YEAR = 9999;
inline constexpr uint32_t MINUTES_PER_DAY = 24 * 60;
inline constexpr uint32_t TICKS_PER_SECOND = 50;
inline constexpr uint32_t TICKS_PER_MINUTE = 60 * TICKS_PER_SECOND;
inline constexpr uint8_t MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
inline constexpr uint16_t DATE_TEXT_SIZE = 20;     // "YYYY-MM-DD HH:MM:SS"

inline constexpr uint16_t HEX_TEXT_SIZE = 9;
inline constexpr uint16_t DECIMAL_TEXT_SIZE = 11;
inline constexpr char PRINTABLE_FIRST = ' ';
inline constexpr char PRINTABLE_LAST = '~';
inline constexpr uint16_t LINE_SIZE = 120;

uint8_t bootBlock[BOOT_SIZE];
uint8_t rootBlock[BLOCK_SIZE];
uint8_t scratchBlock[BLOCK_SIZE];

// The image being described.
struct ImageFile {
    FileHandle handle;
    uint32_t size;
    bool readFailed;
};
ImageFile image;

uint32_t get_long(const uint8_t* block, uint16_t offset)
{
    return static_cast<uint32_t>(block[offset]) << 24 | static_cast<uint32_t>(block[offset + 1]) << 16
        | static_cast<uint32_t>(block[offset + 2]) << 8 | block[offset + 3];
}

uint32_t block_offset(uint32_t block)
{
    return block * BLOCK_SIZE;
}

// size bytes from offset, which the caller has checked lie within the file.
bool read_at(uint32_t offset, uint8_t* buffer, uint16_t size)
{
    if (!file_seek(image.handle, static_cast<int32_t>(offset), SeekFrom::START)
        || file_read(image.handle, buffer, size) != size) {
        image.readFailed = true;
        console_write("Couldn't read the file\r\n");
        return false;
    }
    return true;
}

// The boot block's sum: the longs added with end-around carry, the
// checksum's own long taken as 0, complemented.
uint32_t boot_checksum(const uint8_t* boot)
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
    return ~sum;
}

// Header and bitmap blocks: the longs summed with the checksum's long taken
// as 0, negated, so that the whole block sums to 0.
uint32_t block_checksum(const uint8_t* block, uint16_t checksumOffset)
{
    uint32_t sum = 0;
    for (uint16_t offset = 0; offset < BLOCK_SIZE; offset += LONG_SIZE) {
        if (offset != checksumOffset) {
            sum += get_long(block, offset);
        }
    }
    return 0u - sum;
}

void hex_text(uint32_t value, char* text)
{
    const char* const DIGITS = "0123456789ABCDEF";
    for (int16_t i = HEX_TEXT_SIZE - 2; i >= 0; --i) {
        text[i] = DIGITS[value & 0xFu];
        value >>= 4;
    }
    text[HEX_TEXT_SIZE - 1] = '\0';
}

// A long as an unsigned decimal number; the formatter's are signed.
void decimal_text(uint32_t value, char* text)
{
    char reversed[DECIMAL_TEXT_SIZE];
    uint16_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    for (uint16_t i = 0; i < count; ++i) {
        text[i] = reversed[count - 1 - i];
    }
    text[count] = '\0';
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

// For numbers known to be small: a size short of a block, a block on the disk.
int32_t as_number(uint32_t value)
{
    return static_cast<int32_t>(value);
}

void describe_size()
{
    const char* verdict = image.size == IMAGE_SIZE ? "a whole disk image"
        : image.size < IMAGE_SIZE                  ? "short of a whole disk image (901120 bytes)"
                                                   : "longer than a disk image (901120 bytes)";
    char sizeText[DECIMAL_TEXT_SIZE];
    decimal_text(image.size, sizeText);
    console_format("Size:        %s bytes, %s\r\n", sizeText, verdict);
}

// True when every byte of the file is 0; false as soon as one is not, or
// when the file cannot be read.
bool all_zero()
{
    if (!file_seek(image.handle, 0, SeekFrom::START)) {
        image.readFailed = true;
        console_write("Couldn't read the file\r\n");
        return false;
    }
    for (uint32_t done = 0; done < image.size;) {
        uint32_t left = image.size - done;
        uint16_t size = left < BLOCK_SIZE ? static_cast<uint16_t>(left) : BLOCK_SIZE;
        if (file_read(image.handle, scratchBlock, size) != size) {
            image.readFailed = true;
            console_write("Couldn't read the file\r\n");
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
    uint16_t held = image.size < BOOT_SIZE ? static_cast<uint16_t>(image.size) : BOOT_SIZE;
    if (held < LONG_SIZE) {
        console_format("DOS type:    cannot be read: the file ends at byte %ld\r\n", as_number(image.size));
        console_write("Boot block:  cannot be read\r\n");
        return;
    }
    if (!read_at(0, bootBlock, held)) {
        return;
    }
    char hex[HEX_TEXT_SIZE];
    int16_t flags = dos_flags(bootBlock);
    if (flags == NOT_DOS) {
        hex_text(get_long(bootBlock, BOOT_DOS_TYPE), hex);
        console_format("DOS type:    not a DOS disk (NDOS: 0x%s)\r\n", hex);
    } else {
        console_format("DOS type:    DOS\\%d, %s\r\n", flags, DOS_TYPE_NAMES[flags]);
    }
    if (held < BOOT_SIZE) {
        console_format("Boot block:  cannot be read whole: the file ends at byte %ld of its 1024\r\n",
                       as_number(image.size));
        return;
    }
    uint32_t stored = get_long(bootBlock, BOOT_CHECKSUM);
    uint32_t computed = boot_checksum(bootBlock);
    if (stored != computed) {
        char right[HEX_TEXT_SIZE];
        hex_text(stored, hex);
        hex_text(computed, right);
        console_format("Boot block:  checksum wrong (0x%s, should be 0x%s), not bootable\r\n", hex, right);
    } else if (flags == NOT_DOS) {
        console_write("Boot block:  checksum right, not bootable: not a DOS disk\r\n");
    } else {
        console_write("Boot block:  checksum right, bootable\r\n");
    }
}

void describe_volume_name()
{
    uint8_t length = rootBlock[ROOT_NAME];
    if (length > NAME_MAX) {
        console_format("Volume:      damaged name (length %d, at most 30)\r\n", length);
        return;
    }
    char name[NAME_MAX + 1];
    for (uint8_t i = 0; i < length; ++i) {
        char c = static_cast<char>(rootBlock[ROOT_NAME + 1 + i]);
        name[i] = c >= PRINTABLE_FIRST && c <= PRINTABLE_LAST ? c : '?';
    }
    name[length] = '\0';
    console_format("Volume:      \"%s\"\r\n", name);
}

void describe_created()
{
    uint32_t days = get_long(rootBlock, ROOT_CREATED);
    uint32_t minutes = get_long(rootBlock, ROOT_CREATED + LONG_SIZE);
    uint32_t ticks = get_long(rootBlock, ROOT_CREATED + 2 * LONG_SIZE);
    char text[DATE_TEXT_SIZE];
    if (date_text(days, minutes, ticks, text)) {
        console_format("Created:     %s\r\n", text);
    } else {
        char daysText[DECIMAL_TEXT_SIZE];
        char minutesText[DECIMAL_TEXT_SIZE];
        char ticksText[DECIMAL_TEXT_SIZE];
        decimal_text(days, daysText);
        decimal_text(minutes, minutesText);
        decimal_text(ticks, ticksText);
        console_format("Created:     not a date (days %s, mins %s, ticks %s)\r\n", daysText, minutesText, ticksText);
    }
}

// Free and used blocks by the bitmap blocks that the root names; the two
// boot blocks, outside the bitmap, count as used.
void describe_bitmap()
{
    char notes[LINE_SIZE];
    notes[0] = '\0';
    uint16_t notesLength = 0;
    uint16_t freeBlocks = 0;
    uint16_t mapped = 0;
    for (uint16_t page = 0; page < ROOT_BM_PAGE_COUNT && mapped < MAPPED_BLOCKS; ++page) {
        uint32_t block = get_long(rootBlock, static_cast<uint16_t>(ROOT_BM_PAGES + page * LONG_SIZE));
        if (block < BOOT_BLOCKS || block >= BLOCK_COUNT) {
            char blockText[DECIMAL_TEXT_SIZE];
            decimal_text(block, blockText);
            console_format("Bitmap:      cannot be read: the root names block %s\r\n", blockText);
            return;
        }
        if (block_offset(block + 1) > image.size) {
            console_format("Bitmap:      cannot be read: the file ends at byte %ld, before block %ld\r\n",
                           as_number(image.size), as_number(block));
            return;
        }
        if (!read_at(block_offset(block), scratchBlock, BLOCK_SIZE)) {
            return;
        }
        bool sumRight = get_long(scratchBlock, BITMAP_CHECKSUM) == block_checksum(scratchBlock, BITMAP_CHECKSUM);
        notesLength = static_cast<uint16_t>(
            notesLength
            + text_print(notes + notesLength, static_cast<uint16_t>(LINE_SIZE - notesLength), "%sblock %ld, checksum %s",
                         page == 0 ? "" : "; ", as_number(block), sumRight ? "right" : "wrong"));
        for (uint16_t index = 0; index < BITMAP_LONGS && mapped < MAPPED_BLOCKS; ++index) {
            uint32_t bits = get_long(scratchBlock, static_cast<uint16_t>(BITMAP_MAP + index * LONG_SIZE));
            for (uint16_t bit = 0; bit < BITS_PER_LONG && mapped < MAPPED_BLOCKS; ++bit, ++mapped) {
                if ((bits >> bit) & 1u) {
                    ++freeBlocks;
                }
            }
        }
    }
    console_format("Bitmap:      %d free, %d used of %d blocks (%s)\r\n", freeBlocks, BLOCK_COUNT - freeBlocks,
                   BLOCK_COUNT, notes);
    if (get_long(rootBlock, ROOT_BM_FLAG) != BM_VALID) {
        console_write("Bitmap flag: invalid, the disk needs validating\r\n");
    }
}

void describe_root()
{
    uint32_t start = block_offset(ROOT_BLOCK);
    if (start + BLOCK_SIZE > image.size) {
        console_format("Root block:  cannot be read: the file ends at byte %ld, before block 880\r\n",
                       as_number(image.size));
        return;
    }
    if (!read_at(start, rootBlock, BLOCK_SIZE)) {
        return;
    }
    uint32_t type = get_long(rootBlock, HEADER_TYPE);
    uint32_t secondaryType = get_long(rootBlock, HEADER_SEC_TYPE);
    if (type != T_HEADER || secondaryType != ST_ROOT) {
        char typeText[HEX_TEXT_SIZE];
        char secondaryText[HEX_TEXT_SIZE];
        hex_text(type, typeText);
        hex_text(secondaryType, secondaryText);
        console_format("Root block:  not a root block (types 0x%s and 0x%s)\r\n", typeText, secondaryText);
        return;
    }
    uint32_t stored = get_long(rootBlock, HEADER_CHECKSUM);
    uint32_t computed = block_checksum(rootBlock, HEADER_CHECKSUM);
    if (stored == computed) {
        console_write("Root block:  checksum right\r\n");
    } else {
        char hex[HEX_TEXT_SIZE];
        char right[HEX_TEXT_SIZE];
        hex_text(stored, hex);
        hex_text(computed, right);
        console_format("Root block:  checksum wrong (0x%s, should be 0x%s)\r\n", hex, right);
    }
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
        console_write("Couldn't read the file\r\n");
        file_close(image.handle);
        return false;
    }
    describe_size();
    if (image.size == 0) {
        console_write("Contents:    none, the file is empty\r\n");
    } else if (all_zero()) {
        console_write("Contents:    empty (all zero)\r\n");
    } else if (!image.readFailed) {
        describe_boot();
        if (!image.readFailed) {
            describe_root();
        }
    }
    file_close(image.handle);
    return !image.readFailed;
}
