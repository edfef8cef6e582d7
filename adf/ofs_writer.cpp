#include "adf/ofs_writer.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace {

constexpr std::uint32_t T_HEADER = 2;
constexpr std::uint32_t T_DATA = 8;
constexpr std::uint32_t ST_ROOT = 1;
constexpr std::uint32_t ST_USERDIR = 2;
constexpr std::uint32_t ST_FILE = 0xfffffffd;   // -3
constexpr std::uint32_t BITMAP_VALID = 0xffffffff;

constexpr std::size_t BOOT_BLOCK_BYTES = 1024;  // blocks 0 and 1
constexpr std::uint32_t BITMAP_BLOCK = OFS_ROOT_BLOCK + 1;
constexpr std::uint32_t FIRST_FREE_BLOCK = OFS_ROOT_BLOCK + 2;
constexpr std::uint32_t RESERVED_BLOCKS = 2;    // the boot blocks are not in the bitmap

// Long-word offsets within a 512-byte block.
constexpr std::size_t L_TYPE = 0;
constexpr std::size_t L_HEADER_KEY = 1;
constexpr std::size_t L_HIGH_SEQ = 2;
constexpr std::size_t L_HT_SIZE = 3;          // root block
constexpr std::size_t L_DATA_SIZE = 3;        // data block
constexpr std::size_t L_FIRST_DATA = 4;       // file header; next_data in a data block
constexpr std::size_t L_CHECKSUM = 5;
constexpr std::size_t L_TABLE = 6;            // hash table or data block pointers
constexpr std::size_t L_BM_FLAG = 78;
constexpr std::size_t L_BM_PAGES = 79;
constexpr std::size_t L_PROTECT = 80;
constexpr std::size_t L_BYTE_SIZE = 81;
constexpr std::size_t L_DAYS = 105;           // days, minutes, ticks
constexpr std::size_t B_NAME = 432;           // length byte, then up to 30 characters
constexpr std::size_t L_DISK_DAYS = 118;      // root: last disk alteration
constexpr std::size_t L_CREATE_DAYS = 121;    // root: file system creation
constexpr std::size_t L_HASH_CHAIN = 124;
constexpr std::size_t L_PARENT = 125;
constexpr std::size_t L_SEC_TYPE = 127;
constexpr std::size_t B_DATA = 24;            // payload of an OFS data block
constexpr std::size_t BITMAP_FIRST_LONG = 1;  // long 0 of the bitmap block is its checksum
constexpr std::uint32_t BITS_PER_LONG = 32;
constexpr std::uint32_t HASH_MULTIPLIER = 13;
constexpr std::uint32_t HASH_MASK = 0x7ff;

constexpr std::uint8_t DOS_TYPE_OFS[4] = {'D', 'O', 'S', 0};
constexpr std::size_t BOOT_CHECKSUM_OFFSET = 4;
constexpr std::size_t BOOT_ROOT_OFFSET = 8;
constexpr std::size_t BOOT_CODE_OFFSET = 12;

// The usual boot code: find dos.library's resident module and return its
// init routine to the boot strap (d0 = 0), or fail with d0 = -1.
constexpr std::uint8_t BOOT_CODE[] = {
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

class Image {
public:
    explicit Image(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    std::uint8_t* block(std::uint32_t number) { return bytes_.data() + number * OFS_BLOCK_SIZE; }

    std::uint32_t get(std::uint32_t number, std::size_t index)
    {
        const std::uint8_t* p = block(number) + index * 4;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }

    void put(std::uint32_t number, std::size_t index, std::uint32_t value)
    {
        std::uint8_t* p = block(number) + index * 4;
        p[0] = std::uint8_t(value >> 24);
        p[1] = std::uint8_t(value >> 16);
        p[2] = std::uint8_t(value >> 8);
        p[3] = std::uint8_t(value);
    }

    void put_date(std::uint32_t number, std::size_t index, const AmigaDate& date)
    {
        put(number, index, date.days);
        put(number, index + 1, date.minutes);
        put(number, index + 2, date.ticks);
    }

    void put_name(std::uint32_t number, const std::string& name)
    {
        std::uint8_t* p = block(number) + B_NAME;
        p[0] = std::uint8_t(name.size());
        for (std::size_t i = 0; i < name.size(); ++i) {
            p[1 + i] = std::uint8_t(name[i]);
        }
    }

    // Header and data blocks: the longs of the block add up to 0.
    void seal(std::uint32_t number, std::size_t checksumIndex)
    {
        put(number, checksumIndex, 0);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < OFS_BLOCK_SIZE / 4; ++i) {
            sum += get(number, i);
        }
        put(number, checksumIndex, 0u - sum);
    }

private:
    std::vector<std::uint8_t>& bytes_;
};

struct Builder {
    Builder(std::vector<std::uint8_t>& bytes, const AmigaDate& when) : image(bytes), date(when) {}

    Image image;
    AmigaDate date;
    std::uint32_t nextFree = FIRST_FREE_BLOCK;
    std::vector<std::uint32_t> used{OFS_ROOT_BLOCK, BITMAP_BLOCK};
    std::vector<std::uint32_t> headers{OFS_ROOT_BLOCK};
    std::map<std::string, std::uint32_t> directories{{"", OFS_ROOT_BLOCK}};
    std::string error;

    bool allocate(std::uint32_t& number)
    {
        if (nextFree >= OFS_BLOCK_COUNT) {
            error = "the disk is full";
            return false;
        }
        number = nextFree++;
        used.push_back(number);
        return true;
    }

    // Links a new entry into its directory's hash table, at the end of its chain.
    void link(std::uint32_t directory, std::uint32_t entry, const std::string& name)
    {
        std::size_t slot = L_TABLE + ofs_hash_name(name);
        std::uint32_t at = image.get(directory, slot);
        if (at == 0) {
            image.put(directory, slot, entry);
            return;
        }
        while (image.get(at, L_HASH_CHAIN) != 0) {
            at = image.get(at, L_HASH_CHAIN);
        }
        image.put(at, L_HASH_CHAIN, entry);
    }

    bool check_name(const std::string& name)
    {
        if (name.empty() || name.size() > OFS_NAME_MAX || name.find(':') != std::string::npos) {
            error = "'" + name + "' is no AmigaDOS name (1 to 30 characters, no ':')";
            return false;
        }
        return true;
    }

    bool directory(const std::string& path, std::uint32_t& number)
    {
        auto found = directories.find(path);
        if (found != directories.end()) {
            number = found->second;
            return true;
        }
        std::size_t slash = path.rfind('/');
        std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::uint32_t parent = 0;
        if (!check_name(name) || !this->directory(parentPath, parent) || !allocate(number)) {
            return false;
        }
        image.put(number, L_TYPE, T_HEADER);
        image.put(number, L_HEADER_KEY, number);
        image.put_date(number, L_DAYS, date);
        image.put_name(number, name);
        image.put(number, L_PARENT, parent);
        image.put(number, L_SEC_TYPE, ST_USERDIR);
        link(parent, number, name);
        headers.push_back(number);
        directories[path] = number;
        return true;
    }

    bool file(const DiskFile& file)
    {
        std::size_t slash = file.path.rfind('/');
        std::string parentPath = slash == std::string::npos ? "" : file.path.substr(0, slash);
        std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
        std::size_t blocks = (file.data.size() + OFS_DATA_BYTES - 1) / OFS_DATA_BYTES;
        if (blocks > OFS_HASH_SIZE) {
            error = "'" + file.path + "' would need an extension block";
            return false;
        }
        std::uint32_t parent = 0;
        std::uint32_t header = 0;
        if (!check_name(name) || !directory(parentPath, parent) || !allocate(header)) {
            return false;
        }
        std::vector<std::uint32_t> data(blocks);
        for (auto& number : data) {
            if (!allocate(number)) {
                return false;
            }
        }
        image.put(header, L_TYPE, T_HEADER);
        image.put(header, L_HEADER_KEY, header);
        image.put(header, L_HIGH_SEQ, std::uint32_t(blocks));
        image.put(header, L_FIRST_DATA, blocks == 0 ? 0 : data[0]);
        // Data block pointers run backwards from the end of the table.
        for (std::size_t i = 0; i < blocks; ++i) {
            image.put(header, L_TABLE + OFS_HASH_SIZE - 1 - i, data[i]);
        }
        image.put(header, L_PROTECT, 0);
        image.put(header, L_BYTE_SIZE, std::uint32_t(file.data.size()));
        image.put_date(header, L_DAYS, date);
        image.put_name(header, name);
        image.put(header, L_PARENT, parent);
        image.put(header, L_SEC_TYPE, ST_FILE);
        link(parent, header, name);
        headers.push_back(header);

        for (std::size_t i = 0; i < blocks; ++i) {
            std::size_t offset = i * OFS_DATA_BYTES;
            std::size_t size = std::min(OFS_DATA_BYTES, file.data.size() - offset);
            std::uint32_t number = data[i];
            image.put(number, L_TYPE, T_DATA);
            image.put(number, L_HEADER_KEY, header);
            image.put(number, L_HIGH_SEQ, std::uint32_t(i + 1));
            image.put(number, L_DATA_SIZE, std::uint32_t(size));
            image.put(number, L_FIRST_DATA, i + 1 < blocks ? data[i + 1] : 0);
            std::copy_n(file.data.begin() + offset, size, image.block(number) + B_DATA);
            image.seal(number, L_CHECKSUM);
        }
        return true;
    }
};

void write_boot_block(std::vector<std::uint8_t>& bytes)
{
    std::copy(std::begin(DOS_TYPE_OFS), std::end(DOS_TYPE_OFS), bytes.begin());
    Image image(bytes);
    image.put(0, BOOT_ROOT_OFFSET / 4, OFS_ROOT_BLOCK);
    std::copy(std::begin(BOOT_CODE), std::end(BOOT_CODE), bytes.begin() + BOOT_CODE_OFFSET);
    // Add with end-around carry over both blocks, then complement.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < BOOT_BLOCK_BYTES / 4; ++i) {
        std::uint32_t value = i == BOOT_CHECKSUM_OFFSET / 4 ? 0 : image.get(0, i);
        std::uint32_t before = sum;
        sum += value;
        if (sum < before) {
            ++sum;
        }
    }
    image.put(0, BOOT_CHECKSUM_OFFSET / 4, ~sum);
}

}  // namespace

std::uint32_t ofs_hash_name(const std::string& name)
{
    std::uint32_t hash = std::uint32_t(name.size());
    for (unsigned char c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<unsigned char>(c - 'a' + 'A');
        }
        hash = (hash * HASH_MULTIPLIER + c) & HASH_MASK;
    }
    return hash % OFS_HASH_SIZE;
}

bool ofs_build_disk(const std::string& volumeName, const std::vector<DiskFile>& files, const AmigaDate& date,
                    std::vector<std::uint8_t>& image, std::string& error)
{
    image.assign(OFS_BLOCK_COUNT * OFS_BLOCK_SIZE, 0);
    write_boot_block(image);

    Builder builder(image, date);
    if (!builder.check_name(volumeName)) {
        error = builder.error;
        return false;
    }
    Image& disk = builder.image;
    disk.put(OFS_ROOT_BLOCK, L_TYPE, T_HEADER);
    disk.put(OFS_ROOT_BLOCK, L_HT_SIZE, OFS_HASH_SIZE);
    disk.put(OFS_ROOT_BLOCK, L_BM_FLAG, BITMAP_VALID);
    disk.put(OFS_ROOT_BLOCK, L_BM_PAGES, BITMAP_BLOCK);
    disk.put_date(OFS_ROOT_BLOCK, L_DAYS, date);
    disk.put_name(OFS_ROOT_BLOCK, volumeName);
    disk.put_date(OFS_ROOT_BLOCK, L_DISK_DAYS, date);
    disk.put_date(OFS_ROOT_BLOCK, L_CREATE_DAYS, date);
    disk.put(OFS_ROOT_BLOCK, L_SEC_TYPE, ST_ROOT);

    for (const DiskFile& file : files) {
        if (!builder.file(file)) {
            error = builder.error;
            return false;
        }
    }
    for (std::uint32_t header : builder.headers) {
        disk.seal(header, L_CHECKSUM);
    }

    // Bitmap: one bit per block from block 2 on, set while the block is free.
    std::uint32_t bitCount = OFS_BLOCK_COUNT - RESERVED_BLOCKS;
    std::vector<bool> free(bitCount, true);
    for (std::uint32_t number : builder.used) {
        free[number - RESERVED_BLOCKS] = false;
    }
    for (std::uint32_t bit = 0; bit < bitCount; ++bit) {
        if (free[bit]) {
            std::size_t index = BITMAP_FIRST_LONG + bit / BITS_PER_LONG;
            disk.put(BITMAP_BLOCK, index, disk.get(BITMAP_BLOCK, index) | (1u << (bit % BITS_PER_LONG)));
        }
    }
    disk.seal(BITMAP_BLOCK, 0);
    return true;
}
