/*
 * Builds an OFS volume inside a flat image and adds files to it, changing the image's bytes in
 * place. ofs_format clears the image and lays down the boot block, root and bitmap. ofs_put_file
 * goes over its path twice: the first pass only reads, checks and counts, and the second takes
 * blocks from the bitmap, fills them and links them into their directories. Nothing is kept
 * between calls but the image; a Volume carries its address and bitmap block number through the
 * helpers. A block's checksum must be renewed by seal after its last change, which for the bitmap
 * comes once, at the end.
 */
#include "adf/ofs_writer.h"

#include "adf/blocks.h"

namespace {

// Where ofs_format puts the bitmap. ofs_put_file goes by the number in the root instead.
inline constexpr uint16_t BITMAP_BLOCK = ADF_ROOT_BLOCK + 1;
inline constexpr char PATH_SEPARATOR = '/';
inline constexpr char DEVICE_SEPARATOR = ':';
inline constexpr uint32_t HASH_MULTIPLIER = 13;
inline constexpr uint32_t HASH_MASK = 0x7FF;

// The usual boot code: find dos.library's resident module and return its
// init routine to the boot strap (d0 = 0), or fail with d0 = -1.
inline constexpr uint8_t BOOT_CODE[] = {
    0x43, 0xfa, 0x00, 0x18,   // lea     dosname(pc),a1
    0x4e, 0xae, 0xff, 0xa0,   // jsr     FindResident(a6)
    0x4a, 0x80,               // tst.l   d0
    0x67, 0x0a,               // beq.s   fail
    0x20, 0x40,               // movea.l d0,a0
    0x20, 0x68, 0x00, 0x16,   // movea.l RT_INIT(a0),a0
    0x70, 0x00,               // moveq   #0,d0
    0x4e, 0x75,               // rts
    0x70, 0xff,               // fail: moveq #-1,d0
    0x4e, 0x75,               // rts
    'd', 'o', 's', '.', 'l', 'i', 'b', 'r', 'a', 'r', 'y', 0,
};

// One name of a path: the caller's characters, not ended by a 0.
struct Name {
    const char* text;
    uint32_t length;
};

// The volume on an image, and the bitmap block that its root names.
struct Volume {
    uint8_t* image;
    // open_volume accepts only a number inside the disk here, so the helpers use it unchecked.
    uint32_t bitmap;
};

// The reverse of adf_get_long: the highest byte goes first, on any host.
void put_long(uint8_t* block, uint16_t offset, uint32_t value)
{
    block[offset] = static_cast<uint8_t>(value >> 24);
    block[offset + 1] = static_cast<uint8_t>(value >> 16);
    block[offset + 2] = static_cast<uint8_t>(value >> 8);
    block[offset + 3] = static_cast<uint8_t>(value);
}

// The value at checksumOffset that makes all longs of the block add up to 0.
uint32_t block_sum(const uint8_t* block, uint16_t checksumOffset)
{
    uint32_t sum = 0;
    for (uint16_t offset = 0; offset < ADF_BLOCK_SIZE; offset += ADF_LONG_SIZE) {
        // The old checksum is left out, so a block that was sealed before can be sealed again
        // after a change.
        if (offset != checksumOffset) {
            sum += adf_get_long(block, offset);
        }
    }
    return 0u - sum;
}

// Turns a block number into an address without a range check; numbers read from the disk must pass
// in_disk first.
uint8_t* block(const Volume& volume, uint32_t number)
{
    return volume.image + number * ADF_BLOCK_SIZE;
}

uint32_t get(const Volume& volume, uint32_t number, uint16_t offset)
{
    return adf_get_long(block(volume, number), offset);
}

void put(const Volume& volume, uint32_t number, uint16_t offset, uint32_t value)
{
    put_long(block(volume, number), offset, value);
}

void put_date(const Volume& volume, uint32_t number, uint16_t offset, const AdfDate& date)
{
    put(volume, number, offset, date.days);
    put(volume, number, offset + ADF_LONG_SIZE, date.minutes);
    put(volume, number, offset + 2 * ADF_LONG_SIZE, date.ticks);
}

void put_name(const Volume& volume, uint32_t number, const Name& name)
{
    uint8_t* at = block(volume, number) + ADF_NAME;
    at[0] = static_cast<uint8_t>(name.length);
    for (uint32_t i = 0; i < name.length; ++i) {
        at[1 + i] = static_cast<uint8_t>(name.text[i]);
    }
}

// Any later change to the block makes this checksum stale, so it comes after the last put.
void seal(const Volume& volume, uint32_t number, uint16_t checksumOffset)
{
    put(volume, number, checksumOffset, block_sum(block(volume, number), checksumOffset));
}

uint32_t text_length(const char* text)
{
    uint32_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

bool valid_name(const Name& name)
{
    // The upper limit also lets the length fit its single byte and keeps put_name inside its
    // field: 30 characters from offset 433 end at 462, before the root's disk date at 472.
    if (name.length == 0 || name.length > ADF_NAME_MAX) {
        return false;
    }
    for (uint32_t i = 0; i < name.length; ++i) {
        if (name.text[i] == DEVICE_SEPARATOR) {
            return false;
        }
    }
    return true;
}

char upper(char c)
{
    // Only a to z change; bytes above 127 stay as they are, so accented letters in different case
    // count as different names.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// AmigaDOS compares names as it hashes them: a to z as A to Z.
bool same_name(const Volume& volume, uint32_t number, const Name& name)
{
    const uint8_t* at = block(volume, number) + ADF_NAME;
    // With equal lengths, the loop below can't read past the 30 characters that valid_name allows.
    if (at[0] != name.length) {
        return false;
    }
    for (uint32_t i = 0; i < name.length; ++i) {
        if (upper(static_cast<char>(at[1 + i])) != upper(name.text[i])) {
            return false;
        }
    }
    return true;
}

uint16_t table_offset(const Name& name)
{
    // For "c" the hash is 1 * 13 + 67 = 80, which modulo 72 is slot 8, at offset 24 + 8 * 4 = 56.
    uint8_t slot = ofs_hash_name(name.text, static_cast<uint8_t>(name.length));
    return static_cast<uint16_t>(ADF_TABLE + slot * ADF_LONG_SIZE);
}

bool in_disk(uint32_t number)
{
    // Rules out the boot blocks and with them 0, which hash tables and chains use for "none".
    return number >= ADF_BOOT_BLOCKS && number < ADF_BLOCK_COUNT;
}

// The entry of the directory with this name, 0 when there is none; false
// for a chain that leaves the disk or runs in a circle.
bool find(const Volume& volume, uint32_t directory, const Name& name, uint32_t* entry)
{
    uint32_t at = get(volume, directory, table_offset(name));
    for (uint16_t steps = 0; at != 0; ++steps) {
        // Tested before the number becomes an address. A chain without a circle can't have as many
        // entries as the disk has blocks, so reaching that count proves one.
        if (!in_disk(at) || steps == ADF_BLOCK_COUNT) {
            return false;
        }
        if (same_name(volume, at, name)) {
            break;
        }
        at = get(volume, at, ADF_HASH_CHAIN);
    }
    *entry = at;
    return true;
}

// Links a new entry into its directory's hash table, at the end of its chain.
void link(const Volume& volume, uint32_t directory, uint32_t entry, const Name& name)
{
    uint16_t slot = table_offset(name);
    uint32_t at = get(volume, directory, slot);
    // An empty slot changes the directory's own block; otherwise only the last entry of the chain
    // changes. Just the block that was changed is sealed again.
    if (at == 0) {
        put(volume, directory, slot, entry);
        seal(volume, directory, ADF_CHECKSUM);
        return;
    }
    // This walk has no step limit of its own: in a directory that was already on the disk, find
    // has followed the same chain to its 0 beforehand.
    while (get(volume, at, ADF_HASH_CHAIN) != 0) {
        at = get(volume, at, ADF_HASH_CHAIN);
    }
    put(volume, at, ADF_HASH_CHAIN, entry);
    seal(volume, at, ADF_CHECKSUM);
}

uint16_t bitmap_offset(uint32_t number)
{
    // The map starts at block 2. Block 880 has index 878, so its long is number 27, at offset 4 +
    // 27 * 4 = 112, and bitmap_bit gives bit 878 % 32 = 14.
    return static_cast<uint16_t>(ADF_BITMAP_MAP + (number - ADF_BOOT_BLOCKS) / ADF_BITS_PER_LONG * ADF_LONG_SIZE);
}

uint32_t bitmap_bit(uint32_t number)
{
    return 1u << ((number - ADF_BOOT_BLOCKS) % ADF_BITS_PER_LONG);
}

// The root and the bitmap are never free, whatever a bitmap says.
bool is_free(const Volume& volume, uint32_t number)
{
    return number != ADF_ROOT_BLOCK && number != volume.bitmap
        && (get(volume, volume.bitmap, bitmap_offset(number)) & bitmap_bit(number)) != 0;
}

uint32_t free_blocks(const Volume& volume)
{
    uint32_t count = 0;
    for (uint32_t number = ADF_BOOT_BLOCKS; number < ADF_BLOCK_COUNT; ++number) {
        // Uses the same test as allocate, so the count is exactly the number of blocks that
        // allocate can hand out.
        count += is_free(volume, number) ? 1 : 0;
    }
    return count;
}

// The first free block after the root, or before it once the end is
// reached; the caller has counted that there is one.
uint32_t allocate(const Volume& volume)
{
    uint32_t number = ADF_ROOT_BLOCK + 1;
    while (!is_free(volume, number)) {
        // After block 1759 the search goes on at block 2, as the boot blocks aren't in the map.
        number = number + 1 == ADF_BLOCK_COUNT ? ADF_BOOT_BLOCKS : number + 1;
    }
    uint16_t offset = bitmap_offset(number);
    // Clearing the bit keeps the next call from returning the same block. The bitmap's checksum is
    // now stale until ofs_put_file seals it.
    put(volume, volume.bitmap, offset, get(volume, volume.bitmap, offset) & ~bitmap_bit(number));
    return number;
}

// Fills the fields that directories and files share. It doesn't seal, since make_file still has
// fields of its own to add.
void start_header(const Volume& volume, uint32_t number, uint32_t parent, const Name& name, uint32_t secondaryType,
                  const AdfDate& date)
{
    put(volume, number, ADF_TYPE, ADF_T_HEADER);
    put(volume, number, ADF_HEADER_KEY, number);
    put_date(volume, number, ADF_DATE, date);
    put_name(volume, number, name);
    put(volume, number, ADF_PARENT, parent);
    put(volume, number, ADF_SEC_TYPE, secondaryType);
}

uint32_t make_directory(const Volume& volume, uint32_t parent, const Name& name, const AdfDate& date)
{
    uint32_t number = allocate(volume);
    start_header(volume, number, parent, name, ADF_ST_USERDIR, date);
    // Sealed before it is linked. When an entry later goes into this directory's table, link seals
    // it once more.
    seal(volume, number, ADF_CHECKSUM);
    link(volume, parent, number, name);
    return number;
}

// A file's data blocks are listed from the end of its header's table back.
uint16_t data_pointer(uint32_t index)
{
    // Index 0 lies at 24 + 71 * 4 = 308 and index 71 at 24. A higher index would leave the table,
    // which the size limit in ofs_put_file prevents.
    return static_cast<uint16_t>(ADF_TABLE + (ADF_HASH_SIZE - 1 - index) * ADF_LONG_SIZE);
}

void make_file(const Volume& volume, uint32_t parent, const Name& name, const uint8_t* data, uint32_t size,
               uint32_t blocks, const AdfDate& date)
{
    uint32_t header = allocate(volume);
    // All data blocks are taken before one is filled, because each must name the next. The
    // header's table serves as the list of their numbers meanwhile.
    for (uint32_t i = 0; i < blocks; ++i) {
        put(volume, header, data_pointer(i), allocate(volume));
    }
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t number = get(volume, header, data_pointer(i));
        uint32_t offset = i * ADF_OFS_DATA_SIZE;
        // Full blocks take 488 bytes and the last takes the rest: 1000 bytes go out as 488, 488
        // and 24.
        uint32_t part = size - offset < ADF_OFS_DATA_SIZE ? size - offset : ADF_OFS_DATA_SIZE;
        put(volume, number, ADF_TYPE, ADF_T_DATA);
        put(volume, number, ADF_HEADER_KEY, header);
        put(volume, number, ADF_DATA_SEQ, i + 1);
        put(volume, number, ADF_DATA_SIZE, part);
        // The last data block ends the chain with 0.
        put(volume, number, ADF_DATA_NEXT, i + 1 < blocks ? get(volume, header, data_pointer(i + 1)) : 0);
        uint8_t* bytes = block(volume, number) + ADF_DATA_BYTES;
        for (uint32_t j = 0; j < part; ++j) {
            bytes[j] = data[offset + j];
        }
        seal(volume, number, ADF_CHECKSUM);
    }
    start_header(volume, header, parent, name, ADF_ST_FILE, date);
    put(volume, header, ADF_HIGH_SEQ, blocks);
    // An empty file has a header and no data blocks, so its first-data field is 0.
    put(volume, header, ADF_FIRST_DATA, blocks == 0 ? 0 : get(volume, header, data_pointer(0)));
    put(volume, header, ADF_PROTECT, 0);
    put(volume, header, ADF_BYTE_SIZE, size);
    seal(volume, header, ADF_CHECKSUM);
    // Linked last, when the header and its data blocks are complete.
    link(volume, parent, header, name);
}

// The names of a path in turn; false after the last.
bool next_name(const char* path, uint32_t* at, Name* name)
{
    if (path[*at] == '\0') {
        return false;
    }
    name->text = path + *at;
    name->length = 0;
    while (name->text[name->length] != '\0' && name->text[name->length] != PATH_SEPARATOR) {
        ++name->length;
    }
    *at += name->length;
    // Steps over one separator only, so "a//b" yields an empty name, which valid_name refuses.
    // After "a/" the path simply ends, and ofs_put_file has to catch that case itself.
    if (path[*at] == PATH_SEPARATOR) {
        ++*at;
    }
    return true;
}

bool open_volume(uint8_t* image, Volume* volume)
{
    const uint8_t* root = image + ADF_ROOT_BLOCK * ADF_BLOCK_SIZE;
    // The fields are set before the verdict, so the volume may be used only when the result is
    // true.
    volume->image = image;
    volume->bitmap = adf_get_long(root, ADF_BM_PAGES);
    return adf_get_long(root, ADF_TYPE) == ADF_T_HEADER && adf_get_long(root, ADF_SEC_TYPE) == ADF_ST_ROOT
        && adf_get_long(root, ADF_HT_SIZE) == ADF_HASH_SIZE && in_disk(volume->bitmap);
}

void write_boot_block(uint8_t* boot)
{
    for (uint16_t i = 0; i < ADF_DOS_ID_SIZE; ++i) {
        boot[ADF_BOOT_DOS_TYPE + i] = ADF_DOS_ID[i];
    }
    boot[ADF_BOOT_DOS_FLAGS] = ADF_DOS_OFS;
    put_long(boot, ADF_BOOT_ROOT, ADF_ROOT_BLOCK);
    for (uint16_t i = 0; i < sizeof BOOT_CODE; ++i) {
        boot[ADF_BOOT_CODE + i] = BOOT_CODE[i];
    }
    // Comes last, since the sum covers all 1024 bytes, including the zeros after the boot code.
    put_long(boot, ADF_BOOT_CHECKSUM, adf_boot_sum(boot));
}

} // namespace

OfsError ofs_format(uint8_t* image, const char* volumeName, const AdfDate& date)
{
    Name name = {volumeName, text_length(volumeName)};
    // Checked before the image is cleared, so a refused name costs nothing.
    if (!valid_name(name)) {
        return OfsError::BAD_NAME;
    }
    for (uint32_t i = 0; i < ADF_IMAGE_SIZE; ++i) {
        image[i] = 0;
    }
    write_boot_block(image);

    Volume volume = {image, BITMAP_BLOCK};
    put(volume, ADF_ROOT_BLOCK, ADF_TYPE, ADF_T_HEADER);
    put(volume, ADF_ROOT_BLOCK, ADF_HT_SIZE, ADF_HASH_SIZE);
    put(volume, ADF_ROOT_BLOCK, ADF_BM_FLAG, ADF_BM_VALID);
    put(volume, ADF_ROOT_BLOCK, ADF_BM_PAGES, BITMAP_BLOCK);
    put_date(volume, ADF_ROOT_BLOCK, ADF_DATE, date);
    put_name(volume, ADF_ROOT_BLOCK, name);
    put_date(volume, ADF_ROOT_BLOCK, ADF_DISK_DATE, date);
    put_date(volume, ADF_ROOT_BLOCK, ADF_CREATED, date);
    put(volume, ADF_ROOT_BLOCK, ADF_SEC_TYPE, ADF_ST_ROOT);
    seal(volume, ADF_ROOT_BLOCK, ADF_CHECKSUM);

    // Sets 1756 bits: the 1758 mapped blocks less the root and the bitmap. Bits past the end of
    // the disk stay 0, and the seal follows when all are set.
    for (uint32_t number = ADF_BOOT_BLOCKS; number < ADF_BLOCK_COUNT; ++number) {
        if (number != ADF_ROOT_BLOCK && number != BITMAP_BLOCK) {
            uint16_t offset = bitmap_offset(number);
            put(volume, BITMAP_BLOCK, offset, get(volume, BITMAP_BLOCK, offset) | bitmap_bit(number));
        }
    }
    seal(volume, BITMAP_BLOCK, ADF_BITMAP_CHECKSUM);
    return OfsError::NONE;
}

OfsError ofs_put_file(uint8_t* image, const char* path, const uint8_t* data, uint32_t size, const AdfDate& date)
{
    Volume volume;
    if (!open_volume(image, &volume)) {
        return OfsError::NOT_OFS;
    }
    // The limit is 72 * 488 = 35136 bytes. Testing it first also keeps the rounding up below from
    // overflowing.
    if (size > ADF_HASH_SIZE * ADF_OFS_DATA_SIZE) {
        return OfsError::TOO_BIG;
    }
    // Rounds up: 0 bytes need no block, 488 need one and 489 need two.
    uint32_t blocks = (size + ADF_OFS_DATA_SIZE - 1) / ADF_OFS_DATA_SIZE;
    uint32_t length = text_length(path);
    if (length == 0 || path[length - 1] == PATH_SEPARATOR) {
        return OfsError::BAD_NAME;
    }
    // Every name checked, and the directories that the disk lacks counted,
    // before a block is written.
    uint32_t directory = ADF_ROOT_BLOCK;
    uint32_t missing = 0;
    uint32_t at = 0;
    Name name;
    while (next_name(path, &at, &name)) {
        // next_name has already stepped past the separator, so standing at the end means that this
        // name is the file's.
        bool last = path[at] == '\0';
        if (!valid_name(name)) {
            return OfsError::BAD_NAME;
        }
        uint32_t entry = 0;
        // Below a missing directory everything is missing too, and directory is then 0, so no
        // further lookups are made.
        if (missing == 0) {
            if (!find(volume, directory, name, &entry)) {
                return OfsError::NOT_OFS;
            }
            // The file's own name must be unused, while an earlier name may exist only as a
            // directory.
            if (entry != 0 && (last || get(volume, entry, ADF_SEC_TYPE) != ADF_ST_USERDIR)) {
                return OfsError::NAME_TAKEN;
            }
            directory = entry;
        }
        if (entry == 0 && !last) {
            ++missing;
        }
    }
    // One block for each missing directory, one for the file's header, then its data: "c/x" with
    // 1000 bytes needs 1 + 1 + 3 = 5 when c is missing.
    if (free_blocks(volume) < missing + 1 + blocks) {
        return OfsError::DISK_FULL;
    }

    // From here on the image changes and no error is returned; everything that can be refused has
    // been tested above.
    directory = ADF_ROOT_BLOCK;
    at = 0;
    while (next_name(path, &at, &name)) {
        if (path[at] == '\0') {
            make_file(volume, directory, name, data, size, blocks, date);
            break;
        }
        uint32_t entry = 0;
        find(volume, directory, name, &entry);
        // A directory just made becomes the parent for the next name.
        directory = entry != 0 ? entry : make_directory(volume, directory, name, date);
    }
    // Each allocate changed the map, so a single seal after the last one is enough.
    seal(volume, volume.bitmap, ADF_BITMAP_CHECKSUM);
    return OfsError::NONE;
}

uint8_t ofs_hash_name(const char* name, uint8_t length)
{
    uint32_t hash = length;
    for (uint8_t i = 0; i < length; ++i) {
        // The cast keeps characters above 127 from counting as negative where char is signed.
        // Masking at each step holds the value to 11 bits.
        hash = (hash * HASH_MULTIPLIER + static_cast<uint8_t>(upper(name[i]))) & HASH_MASK;
    }
    return static_cast<uint8_t>(hash % ADF_HASH_SIZE);
}

const char* ofs_error_text(OfsError error)
{
    switch (error) {
    case OfsError::NONE:
        return "is written";
    case OfsError::BAD_NAME:
        return "is no AmigaDOS name (1 to 30 characters between '/', no ':')";
    case OfsError::TOO_BIG:
        return "would need an extension block (over 72 data blocks)";
    case OfsError::NAME_TAKEN:
        return "is on the disk already";
    case OfsError::DISK_FULL:
        return "does not fit: the disk is full";
    case OfsError::NOT_OFS:
        return "cannot be written: the image holds no OFS volume";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}
