// The OFS writer on its own: what it refuses leaves the image as it was,
// and a disk filled to its last block reads back through unadf.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "adf/blocks.h"
#include "ofs_image.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr AdfDate DATE = {8035, 720, 0};
constexpr size_t DATA_BYTES = 488;      // per OFS data block
constexpr size_t MOST_BLOCKS = 72;      // a file header's table, without extension blocks
constexpr size_t BITMAP = 881 * 512;

uint16_t free_blocks(const Bytes& image)
{
    return adf_free_blocks(image.data() + BITMAP);
}

TEST(OfsWriter, RefusesWhatOfsCannotHoldAndLeavesTheImageAsItWas)
{
    const Bytes disk = ofs_image("Vol", {{"c/Tool", {1, 2}}, {"ReadMe", {3}}}, DATE);
    struct Case {
        std::string path;
        size_t size;
        OfsError error;
    };
    const Case cases[] = {
        {"a-name-of-thirty-one-characters", 1, OfsError::BAD_NAME},
        {"dir/a-name-of-thirty-one-characters", 1, OfsError::BAD_NAME},
        {"", 1, OfsError::BAD_NAME},
        {"df0:file", 1, OfsError::BAD_NAME},
        {"new/", 1, OfsError::BAD_NAME},
        {"new//file", 1, OfsError::BAD_NAME},
        {"/file", 1, OfsError::BAD_NAME},
        {"big", MOST_BLOCKS * DATA_BYTES + 1, OfsError::TOO_BIG},
        {"README", 1, OfsError::NAME_TAKEN},
        {"C/tool", 1, OfsError::NAME_TAKEN},
        {"c", 1, OfsError::NAME_TAKEN},
        {"ReadMe/file", 1, OfsError::NAME_TAKEN},
    };
    for (const Case& c : cases) {
        Bytes image = disk;
        Bytes data(c.size, 7);
        EXPECT_EQ(ofs_put_file(image.data(), c.path.c_str(), data.data(), uint32_t(data.size()), DATE), c.error)
            << "'" << c.path << "'";
        EXPECT_TRUE(image == disk) << "'" << c.path << "' changed the image";
    }

    for (const char* volume : {"", "a-name-of-thirty-one-characters", "df0:"}) {
        Bytes image(ADF_IMAGE_SIZE, 0x55);
        EXPECT_EQ(ofs_format(image.data(), volume, DATE), OfsError::BAD_NAME) << volume;
        EXPECT_EQ(image, Bytes(ADF_IMAGE_SIZE, 0x55)) << volume;
    }
    Bytes blank(ADF_IMAGE_SIZE, 0);
    EXPECT_EQ(ofs_put_file(blank.data(), "file", nullptr, 0, DATE), OfsError::NOT_OFS);

    Bytes image = disk;
    Bytes most(MOST_BLOCKS * DATA_BYTES, 1);
    EXPECT_EQ(ofs_put_file(image.data(), "c/most", most.data(), uint32_t(most.size()), DATE), OfsError::NONE);
    EXPECT_EQ(free_blocks(image), free_blocks(disk) - MOST_BLOCKS - 1);
}

// Blocks are taken from the root to the end of the disk, then from block 2
// up; the last free block goes, and then nothing more fits.
TEST(OfsWriter, FillsTheDiskToItsLastBlock)
{
    Bytes image = ofs_image("Full", {}, DATE);
    std::map<std::string, Bytes> files;
    for (int i = 0;; ++i) {
        std::string path = "d" + std::to_string(i % 3) + "/sub/f" + std::to_string(i);
        Bytes data = pattern_block(MOST_BLOCKS * DATA_BYTES - size_t(i), uint8_t(i));
        OfsError result = ofs_put_file(image.data(), path.c_str(), data.data(), uint32_t(data.size()), DATE);
        if (result == OfsError::DISK_FULL) {
            break;
        }
        ASSERT_EQ(result, OfsError::NONE) << path;
        files[path] = data;
    }
    uint16_t left = free_blocks(image);
    ASSERT_GE(left, 2u);
    Bytes last = pattern_block((left - 1) * DATA_BYTES, 99);
    ASSERT_EQ(ofs_put_file(image.data(), "last", last.data(), uint32_t(last.size()), DATE), OfsError::NONE);
    files["last"] = last;
    EXPECT_EQ(free_blocks(image), 0u);
    EXPECT_TRUE(adf_block_sum_right(image.data() + BITMAP));

    const Bytes full = image;
    EXPECT_EQ(ofs_put_file(image.data(), "empty", nullptr, 0, DATE), OfsError::DISK_FULL);
    EXPECT_TRUE(image == full) << "a refused file changed the image";

    if (std::system("command -v unadf >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "unadf is not installed";
    }
    TempDir dir;
    write_file(dir.path() + "/full.adf", image);
    std::string out = dir.path() + "/out";
    fs::create_directory(out);
    // unadf 0.7.11a warns "incorrect checksum" about a boot block whose sum
    // carries: its library sums in a 64-bit unsigned long and never folds
    // the carry back in. The writer stores AmigaDOS's sum; the fault is unadf's.
    ChildProcess::Options quiet;
    quiet.errors = ChildProcess::Errors::DISCARD;
    ChildProcess extract({"unadf", dir.path() + "/full.adf", "-d", out}, quiet);
    ASSERT_EQ(extract.finish(), 0);
    std::map<std::string, Bytes> extracted;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) {
            extracted[fs::relative(entry.path(), out).string()] = read_file(entry.path().string());
        }
    }
    EXPECT_EQ(extracted.size(), files.size());
    EXPECT_TRUE(extracted == files) << "extracted byte for byte";
}

} // namespace
