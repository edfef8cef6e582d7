/*
 * Decodes AmigaDOS structures from raw bytes in the caller's buffer, keeping no state and writing
 * nothing to the block. Multi-byte fields go through adf_get_long, so the host's byte order
 * doesn't matter. The boot block's checksum feeds its carries back in, while the root, data and
 * bitmap blocks use a plain sum. adf_read_root gives the number of the bitmap block, whose bytes
 * the caller can then hand to adf_free_blocks, and a date that adf_date_text can spell out. Buffer
 * lengths are the caller's duty.
 */
#include "adf/blocks.h"

namespace {

// Indexed by the flags byte itself: 1 stands for FFS, 2 for international, 4 for the directory
// cache, so 3 is "FFS international" and 5 "FFS dir-cache".
const char* const DOS_TYPE_NAMES[] = {
    "OFS",
    "FFS",
    "OFS international",
    "FFS international",
    "OFS dir-cache",
    "FFS dir-cache",
};
static_assert(sizeof DOS_TYPE_NAMES / sizeof DOS_TYPE_NAMES[0] == ADF_DOS_FLAGS_LAST + 1);

inline constexpr uint16_t FIRST_YEAR = 1978;
inline constexpr uint16_t LAST_YEAR = 9999;
inline constexpr uint32_t MINUTES_PER_DAY = 24 * 60;
inline constexpr uint32_t TICKS_PER_SECOND = 50;
inline constexpr uint32_t TICKS_PER_MINUTE = 60 * TICKS_PER_SECOND;
inline constexpr uint8_t MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
inline constexpr uint8_t FEBRUARY = 1;

void put_digits(char* at, uint32_t value, uint16_t count)
{
    // Filled from the right: 7 in two places becomes 07, and digits beyond count are dropped. No 0
    // is put at the end.
    for (uint16_t i = count; i > 0; --i) {
        at[i - 1] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    }
}

bool leap_year(uint16_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

} // namespace

uint32_t adf_get_long(const uint8_t* block, uint16_t offset)
{
    return static_cast<uint32_t>(block[offset]) << 24 | static_cast<uint32_t>(block[offset + 1]) << 16
        | static_cast<uint32_t>(block[offset + 2]) << 8 | block[offset + 3];
}

uint32_t adf_boot_sum(const uint8_t* boot)
{
    uint32_t sum = 0;
    for (uint16_t offset = 0; offset < ADF_BOOT_SIZE; offset += ADF_LONG_SIZE) {
        if (offset == ADF_BOOT_CHECKSUM) {
            continue;
        }
        uint32_t before = sum;
        sum += adf_get_long(boot, offset);
        // A sum smaller than before has wrapped, so the lost carry is added back: 0xFFFFFFFF + 2
        // gives 1, then 2.
        if (sum < before) {
            ++sum;
        }
    }
    return ~sum;
}

bool adf_boot_sum_right(const uint8_t* boot)
{
    return adf_boot_sum(boot) == adf_get_long(boot, ADF_BOOT_CHECKSUM);
}

bool adf_block_sum_right(const uint8_t* block)
{
    uint32_t sum = 0;
    for (uint16_t offset = 0; offset < ADF_BLOCK_SIZE; offset += ADF_LONG_SIZE) {
        // The checksum's own long is added like the rest, so the test needn't know whether it sits
        // at offset 20 or at 0.
        sum += adf_get_long(block, offset);
    }
    return sum == 0;
}

int16_t adf_dos_flags(const uint8_t* bootStart)
{
    for (uint16_t i = 0; i < ADF_DOS_ID_SIZE; ++i) {
        if (bootStart[ADF_BOOT_DOS_TYPE + i] != ADF_DOS_ID[i]) {
            return ADF_NOT_DOS;
        }
    }
    uint8_t flags = bootStart[ADF_BOOT_DOS_FLAGS];
    return flags <= ADF_DOS_FLAGS_LAST ? flags : ADF_NOT_DOS;
}

const char* adf_dos_type_name(uint8_t flags)
{
    return flags <= ADF_DOS_FLAGS_LAST ? DOS_TYPE_NAMES[flags] : "";
}

bool adf_read_root(const uint8_t* block, AdfRoot* root)
{
    if (adf_get_long(block, ADF_TYPE) != ADF_T_HEADER || adf_get_long(block, ADF_SEC_TYPE) != ADF_ST_ROOT) {
        return false;
    }
    // A wrong sum is reported in the result and doesn't make the call fail.
    root->sumRight = adf_block_sum_right(block);
    root->nameLength = block[ADF_NAME];
    // Points into the caller's block, so it lasts only as long as that buffer, and no 0 ends it.
    root->name = block + ADF_NAME + 1;
    root->created = {adf_get_long(block, ADF_CREATED), adf_get_long(block, ADF_CREATED + ADF_LONG_SIZE),
                     adf_get_long(block, ADF_CREATED + 2 * ADF_LONG_SIZE)};
    root->bitmapBlock = adf_get_long(block, ADF_BM_PAGES);
    root->bitmapValid = adf_get_long(block, ADF_BM_FLAG) == ADF_BM_VALID;
    return true;
}

uint16_t adf_free_blocks(const uint8_t* bitmap, uint16_t mapped)
{
    uint16_t freeBlocks = 0;
    for (uint16_t block = 0; block < mapped; ++block) {
        uint16_t offset = static_cast<uint16_t>(ADF_BITMAP_MAP + block / ADF_BITS_PER_LONG * ADF_LONG_SIZE);
        // Index 0 is disk block 2: index 878 is block 880, found in long 27 at bit 14.
        if ((adf_get_long(bitmap, offset) >> (block % ADF_BITS_PER_LONG)) & 1u) {
            ++freeBlocks;
        }
    }
    return freeBlocks;
}

bool adf_date_text(const AdfDate& date, char* text)
{
    if (date.minutes >= MINUTES_PER_DAY || date.ticks >= TICKS_PER_MINUTE) {
        return false;
    }
    uint32_t days = date.days;
    uint16_t year = FIRST_YEAR;
    // Whole years come off first, then whole months: day 59 is within 1978, loses 31 and 28, and
    // ends as 1978-03-01.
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
    uint8_t month = 0;
    for (;;) {
        uint32_t monthDays = MONTH_DAYS[month] + (month == FEBRUARY && leap_year(year) ? 1u : 0u);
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
    put_digits(text + 11, date.minutes / 60u, 2);
    text[13] = ':';
    put_digits(text + 14, date.minutes % 60u, 2);
    text[16] = ':';
    put_digits(text + 17, date.ticks / TICKS_PER_SECOND, 2);
    text[ADF_DATE_TEXT_SIZE - 1] = '\0';
    return true;
}
