// The fresh state: a disk read back by a reader of its own here and by
// unadf, a deterministic ROM, files/ matching the disk; an existing state is
// left as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "sim/default_content.h"
#include "sim/protocol.h"
#include "tests/sim/sim_line.h"
#include "tests/support/child_process.h"

namespace {

using namespace simtest;
namespace fs = std::filesystem;

// 80 cylinders of two sides with 11 sectors give 1760 blocks of 512 bytes, 901,120 bytes in all.
// The root block sits in the middle, at 880.
constexpr std::uint32_t BLOCKS = 1760;
constexpr std::uint32_t ROOT = 880;

// A reader of OFS images written from the format, not from the writer.
struct OfsReader {
    // Held by reference, so the image must outlive the reader.
    const Bytes& image;
    // The blocks reached so far. A second insert of the same block shows that two chains share it,
    // and the test later compares the set with the disk's bitmap.
    std::set<std::uint32_t> used;
    std::map<std::string, Bytes> files;

    // Reads a big-endian long by its index in the block, 0 to 127. Block 2, index 1 starts at byte
    // 2 * 512 + 4 = 1028.
    std::uint32_t get(std::uint32_t block, std::size_t index) const
    {
        const std::uint8_t* p = image.data() + block * 512 + index * 4;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }

    // The name is a length byte at offset 432 with the characters after it. The length is held to
    // 30, the longest name the format allows, so a bad byte cannot pull in what follows the field.
    std::string name(std::uint32_t block) const
    {
        const std::uint8_t* p = image.data() + block * 512 + 432;
        return std::string(p + 1, p + 1 + std::min<int>(p[0], 30));
    }

    // A block's checksum long is chosen so that its 128 longs add up to 0 modulo 2^32, and the
    // unsigned sum wraps in just that way.
    std::uint32_t sum(std::uint32_t block) const
    {
        std::uint32_t total = 0;
        for (std::size_t i = 0; i < 128; ++i) {
            total += get(block, i);
        }
        return total;
    }

    // The hash starts from the length and takes letters as capitals, so names that differ in case
    // share a slot. For "s" it is 1 * 13 + 83 = 96, and 96 % 72 gives slot 24.
    static std::uint32_t hash(const std::string& name)
    {
        std::uint32_t h = std::uint32_t(name.size());
        for (char c : name) {
            h = (h * 13 + std::uint32_t(std::toupper(static_cast<unsigned char>(c)))) & 0x7ff;
        }
        return h % 72;
    }

    void directory(std::uint32_t dir, const std::string& path)
    {
        for (std::size_t slot = 0; slot < 72; ++slot) {
            // Long 6 + slot holds the first entry with that hash, and long 124 of an entry leads
            // to the next one in the same slot, with 0 at the end.
            for (std::uint32_t entry = get(dir, 6 + slot); entry != 0; entry = get(entry, 124)) {
                ASSERT_LT(entry, BLOCKS);
                // This also stops a chain that loops, since the failed assertion returns from the
                // function. It does not end the calling test, which goes on with what was
                // collected.
                ASSERT_TRUE(used.insert(entry).second) << "block " << entry << " is used twice";
                EXPECT_EQ(get(entry, 0), 2u) << "T_HEADER";
                EXPECT_EQ(get(entry, 1), entry) << "header_key points at itself";
                EXPECT_EQ(sum(entry), 0u) << "checksum of block " << entry;
                EXPECT_EQ(get(entry, 125), dir) << "parent";
                EXPECT_EQ(hash(name(entry)), slot) << name(entry) << " is in its hash slot";
                EXPECT_NE(get(entry, 105), 0u) << "a date";
                std::string entryPath = path + name(entry);
                if (get(entry, 127) == 2) {
                    directory(entry, entryPath + "/");
                } else {
                    // The type is a signed number, and 0xfffffffd is -3.
                    ASSERT_EQ(get(entry, 127), 0xfffffffdu) << "ST_FILE";
                    file(entry, entryPath);
                }
            }
        }
    }

    void file(std::uint32_t header, const std::string& path)
    {
        std::uint32_t size = get(header, 81);
        std::uint32_t count = get(header, 2);
        // A data block carries 488 bytes after its 24-byte header, and the division rounds up: 488
        // bytes need one block, 489 need two, an empty file none.
        EXPECT_EQ(count, (size + 487) / 488) << path;
        Bytes data;
        std::uint32_t block = get(header, 4);
        for (std::uint32_t i = 0; i < count; ++i) {
            // The first data block is in long 77 and the 72nd in long 6. The header has no more
            // pointers than that, so this reader takes files of up to 72 * 488 = 35,136 bytes.
            EXPECT_EQ(get(header, 6 + 71 - i), block) << "pointer table runs backwards";
            ASSERT_TRUE(block != 0 && block < BLOCKS);
            ASSERT_TRUE(used.insert(block).second);
            EXPECT_EQ(get(block, 0), 8u) << "T_DATA";
            EXPECT_EQ(get(block, 1), header);
            EXPECT_EQ(get(block, 2), i + 1) << "sequence number";
            EXPECT_EQ(sum(block), 0u) << "checksum of data block " << block;
            std::uint32_t bytes = get(block, 3);
            // Checked before the copy, so a bad count cannot make it run into the next block.
            ASSERT_LE(bytes, 488u);
            const std::uint8_t* payload = image.data() + block * 512 + 24;
            data.insert(data.end(), payload, payload + bytes);
            // The chain through the data blocks is followed independently of the pointer table, so
            // the two are checked against each other.
            block = get(block, 4);
        }
        EXPECT_EQ(block, 0u) << "the chain ends";
        EXPECT_EQ(data.size(), size);
        files[path] = data;
    }
};

// Maps relative paths to contents, for comparing whole trees at once. Directories get no entry, so
// an empty one goes unnoticed. The flag leaves out just the df0 directory at the top.
std::map<std::string, Bytes> tree(const std::string& root, bool skipDf0)
{
    std::map<std::string, Bytes> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), root).string();
        if (skipDf0 && relative == "df0") {
            // Without this the iterator would still go down into df0 after the continue.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) {
            found[relative] = read_file(it->path().string());
        }
    }
    return found;
}

TEST(SimDisk, FreshDiskIsAValidOfsVolumeHoldingTheFiles)
{
    TempDir dir;
    SimState state;
    std::string error;
    // Neither new nor state exists yet, so open has to make both levels.
    ASSERT_TRUE(state.open(dir.path() + "/new/state", error)) << error;
    Bytes image = read_file(state.disk_path());
    ASSERT_EQ(image.size(), sim::DISK_SIZE);

    OfsReader disk{image, {}, {}};
    // Boot block: DOS\0, root 880, checksum: the longs add up (with carry) to all ones.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{'D', 'O', 'S', 0}));
    EXPECT_EQ(disk.get(0, 2), ROOT);
    std::uint64_t boot = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        boot += disk.get(0, i);
        // The carry is added back in at once: 0xffffffff + 2 is 0x100000001, which becomes 1 + 1 =
        // 2. The 256 longs are the two boot blocks.
        boot = (boot & 0xffffffff) + (boot >> 32);
    }
    EXPECT_EQ(boot, 0xffffffffu);

    EXPECT_EQ(disk.get(ROOT, 0), 2u);
    EXPECT_EQ(disk.get(ROOT, 3), 72u);
    EXPECT_EQ(disk.get(ROOT, 127), 1u) << "ST_ROOT";
    EXPECT_EQ(disk.sum(ROOT), 0u);
    EXPECT_EQ(disk.name(ROOT), "Workbench");
    EXPECT_EQ(disk.get(ROOT, 78), 0xffffffffu) << "bitmap valid";
    std::uint32_t bitmap = disk.get(ROOT, 79);
    ASSERT_TRUE(bitmap > 1 && bitmap < BLOCKS);
    // Both blocks are entered before the walk, so a file that claims either one fails, and the
    // bitmap check below counts them as taken.
    disk.used = {ROOT, bitmap};
    disk.directory(ROOT, "");

    EXPECT_EQ(disk.files, tree(state.files_path(), true)) << "files/ holds what the disk holds";
    EXPECT_EQ(disk.files, tree(state.files_path() + "/df0", false));
    EXPECT_EQ(disk.files.size(), sim_default_files().size());

    // Bitmap: checksum, and a set bit for every block from 2 on that is free.
    EXPECT_EQ(disk.sum(bitmap), 0u);
    for (std::uint32_t block = 2; block < BLOCKS; ++block) {
        std::uint32_t bit = block - 2;
        // Long 0 of the bitmap block is its checksum, so the bits start in long 1, lowest bit
        // first. Block 880 is bit 878, found in long 28 at bit 14.
        bool free = (disk.get(bitmap, 1 + bit / 32) >> (bit % 32)) & 1;
        EXPECT_EQ(free, disk.used.count(block) == 0) << "block " << block;
    }
}

TEST(SimDisk, UnadfListsAndExtractsTheFreshDisk)
{
    // unadf is a separate program that may be absent, and then the test is skipped instead of
    // failing.
    if (std::system("command -v unadf >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "unadf is not installed (Debian package unadf)";
    }
    TempDir dir;
    SimState state;
    std::string error;
    ASSERT_TRUE(state.open(dir.path() + "/state", error)) << error;
    std::string disk = state.disk_path();
    ChildProcess::Options quiet;
    quiet.errors = ChildProcess::Errors::DISCARD;
    ChildProcess list({"unadf", "-lr", disk}, quiet);
    ASSERT_EQ(list.finish(), 0);
    const std::string& text = list.output();
    EXPECT_NE(text.find("\"Workbench\""), std::string::npos) << text;
    for (const DiskFile& file : sim_default_files()) {
        EXPECT_NE(text.find(file.path), std::string::npos) << file.path << " in\n" << text;
    }
    std::string out = dir.path() + "/out";
    fs::create_directory(out);
    ChildProcess extract({"unadf", disk, "-d", out}, quiet);
    ASSERT_EQ(extract.finish(), 0);
    EXPECT_EQ(tree(out, false), tree(state.files_path(), true)) << "extracted byte for byte";
}

TEST(SimDisk, FreshRomIsTheSameEveryTime)
{
    TempDir a;
    TempDir b;
    SimState first;
    SimState second;
    std::string error;
    // The two states lie in different directories, so equal ROMs show that the contents do not
    // depend on the place.
    ASSERT_TRUE(first.open(a.path(), error)) << error;
    ASSERT_TRUE(second.open(b.path(), error)) << error;
    Bytes rom = read_file(first.rom_path());
    ASSERT_EQ(rom.size(), sim::ROM_SIZE);
    EXPECT_TRUE(rom == read_file(second.rom_path()));
    EXPECT_EQ(Bytes(rom.begin(), rom.begin() + 4), (Bytes{0x11, 0x14, 0x4e, 0xf9}));
    std::string text(rom.begin(), rom.begin() + 256);
    EXPECT_NE(text.find("Tovrel simulated AMIGA ROM"), std::string::npos);
    std::set<std::uint8_t> values(rom.begin() + 256, rom.end());
    EXPECT_EQ(values.size(), 256u) << "the body is not constant";
}

TEST(SimDisk, AnExistingStateIsLeftAsItIs)
{
    TempDir dir;
    // The disk and ROM are far too short on purpose: open must neither replace nor extend them.
    // The single file in files/ shows that no default files are added to an existing tree.
    write_file(dir.path() + "/df0.adf", pattern(100, 1));
    write_file(dir.path() + "/kick.rom", pattern(10, 2));
    write_file(dir.path() + "/files/mine", pattern(5, 3));
    SimState state;
    std::string error;
    ASSERT_TRUE(state.open(dir.path() + "/", error)) << error;
    EXPECT_EQ(read_file(state.disk_path()), pattern(100, 1));
    EXPECT_EQ(read_file(state.rom_path()), pattern(10, 2));
    EXPECT_EQ(tree(state.files_path(), false).size(), 1u);

    // Short images read as padded with zeros.
    Bytes track(sim::TRACK_SIZE);
    state.read_track(0, track.data());
    Bytes expected = pattern(100, 1);
    expected.resize(sim::TRACK_SIZE, 0);
    EXPECT_EQ(track, expected);
    Bytes rom(sim::ROM_SIZE);
    state.read_rom(rom.data());
    EXPECT_EQ(Bytes(rom.begin(), rom.begin() + 10), pattern(10, 2));
    EXPECT_EQ(rom[10], 0);
}

TEST(SimDisk, AStateThatIsAFileIsRefused)
{
    TempDir dir;
    write_file(dir.path() + "/plain", pattern(3, 1));
    SimState state;
    std::string error;
    EXPECT_FALSE(state.open(dir.path() + "/plain", error));
    EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
}

}  // namespace
