// adfinfo typed into the built client: a table of images, each with the
// lines it must print. The images come from the OFS writer and the
// simulator's fresh disk, and are damaged by hand; the checksums here are
// this test's own reading of the AmigaDOS rules. unadf checks the volume
// name and the count of used blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "ofs_image.h"
#include "peer.h"
#include "sim/default_content.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Sizes and offsets in bytes. The image is 1760 blocks of 512 bytes, 901120 in all, so the root
// starts at byte 450560 and the bitmap at 451072.
constexpr size_t BLOCK = 512;
constexpr size_t IMAGE = 1760 * BLOCK;
constexpr size_t ROOT = 880 * BLOCK;
constexpr size_t BITMAP = 881 * BLOCK;    // where the OFS writer puts it
// The ROOT_ offsets count from the start of the image, so they fit only a disk whose root is block
// 880; BM_PAGE below counts from the root block itself.
constexpr size_t ROOT_CHECKSUM = ROOT + 20;
constexpr size_t ROOT_BM_FLAG = ROOT + 312;
constexpr size_t ROOT_BM_PAGE = ROOT + 316;
constexpr size_t ROOT_NAME = ROOT + 432;
constexpr size_t ROOT_CREATED = ROOT + 484;
constexpr size_t HD_ROOT = 1760 * BLOCK;    // a high-density disk's root: its middle block too
constexpr size_t HD_BITMAP = 1761 * BLOCK;
constexpr size_t BM_PAGE = 316;           // in a root block

// Reads a big-endian long. The bytes are widened to uint32_t before the shift, as a byte of 0x80
// or more shifted by 24 would not fit an int. The caller keeps at + 3 inside the image.
uint32_t get_long(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The reverse of get_long: the top byte goes first, so 1760 (0x6e0) is stored as 00 00 06 e0.
void put_long(Bytes& b, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(value >> (24 - 8 * i));
    }
}

// Boot block: the 256 longs but the checksum's, carries folded back in, complemented.
uint32_t boot_sum(const Bytes& image)
{
    // 64 bits wide, so the carries of the 256 longs gather in the upper half until they are
    // folded.
    uint64_t sum = 0;
    for (size_t at = 0; at < 2 * BLOCK; at += 4) {
        // The stored checksum at byte 4 counts as zero, so an image that is already sealed can be
        // sealed again after a change.
        sum += at == 4 ? 0 : get_long(image, at);
    }
    // One fold can carry again, hence the loop: 0x1ffffffff folds to 0x100000000, and that to 1.
    while (sum >> 32) {
        sum = (sum & 0xffffffffu) + (sum >> 32);
    }
    return ~uint32_t(sum);
}

// Must come after the last change to the first 1024 bytes, or the stored sum no longer fits them.
void seal_boot(Bytes& image)
{
    put_long(image, 4, boot_sum(image));
}

// Unlike the boot sum, this one drops its carries: the 32-bit sum wraps, and its negative is
// stored so that the block's 128 longs add up to zero. The root argument lets hd_disk seal block
// 1760 instead of 880.
void seal_root(Bytes& image, size_t root = ROOT)
{
    uint32_t sum = 0;
    for (size_t at = root; at < root + BLOCK; at += 4) {
        sum += at == root + 20 ? 0 : get_long(image, at);
    }
    put_long(image, root + 20, 0u - sum);
}

// Runs while the globals below are being built, before any test body, so a failure is recorded
// there and the image is returned as it stands.
Bytes sim_disk()
{
    Bytes image;
    std::string error;
    if (!sim_default_disk(image, error)) {
        ADD_FAILURE() << error;
    }
    return image;
}

// Exactly 30 characters, the longest name a root block may hold. It stands above FULL_DISK because
// globals of one file are built in the order they are declared.
const std::string THIRTY = "A Volume Name Of Thirty Chars.";

// 12 files of 71 data blocks each: every block from the root on used,
// across many bitmap longs.
std::vector<ImageFile> many_files()
{
    std::vector<ImageFile> files;
    for (int i = 0; i < 12; ++i) {
        // 71 * 488 - 7 is 34641 bytes, which leaves the last data block 7 bytes short of full.
        // With its header a file takes 72 blocks, so the disk uses 12 * 72, plus dir, root, bitmap
        // and two boot blocks: 869. The seed i gives each file its own contents.
        files.push_back({"dir/file" + std::to_string(i), pattern_block(71 * 488 - 7, uint8_t(i))});
    }
    return files;
}

// Built once and shared by the tests; being const, they are damaged only through copies, see
// changed().
const Bytes SIM_DISK = sim_disk();
const Bytes EMPTY_DISK = ofs_image("Empty", {}, {0, 0, 0});
// The date is days since 1978-01-01, minutes of the day and ticks of 1/50 second. Day 16860 is
// 2024-02-29, minute 825 is 13:45, and 1549 ticks are 30 seconds with 49 ticks over, which must be
// dropped and not rounded up to 31.
const Bytes FULL_DISK = ofs_image(THIRTY, many_files(), {16860, 13 * 60 + 45, 30 * 50 + 49});

// The empty volume on a high-density disk: 3520 blocks, all free but the
// boot blocks, the root (1760) and the bitmap (1761).
Bytes hd_disk()
{
    Bytes image(2 * IMAGE, 0);
    std::copy_n(EMPTY_DISK.begin(), 2 * BLOCK, image.begin());
    // The boot block's third long names the root block. Changing it spoils the copied sum, so the
    // boot block is sealed after it.
    put_long(image, 8, 1760);
    seal_boot(image);
    std::copy_n(EMPTY_DISK.begin() + ROOT, BLOCK, image.begin() + HD_ROOT);
    // The copied root still names 881 as its bitmap block; it has to name 1761 before the root is
    // sealed.
    put_long(image, HD_ROOT + BM_PAGE, 1761);
    seal_root(image, HD_ROOT);
    // The bitmap starts at block 2, since the boot blocks are not mapped. Bit 0 stands for block
    // 2, so 3520 blocks need 3518 bits, and the skipped 1758 and 1759 are blocks 1760 and 1761.
    for (size_t mapped = 0; mapped < 3518; ++mapped) {
        if (mapped != 1758 && mapped != 1759) {
            // A set bit means free. Each long maps 32 blocks from its lowest bit up, but is stored
            // big-endian, so the byte is counted back from the long's end: mapped 0 is bit 0 of
            // byte 7, mapped 40 is bit 0 of byte 10.
            image[HD_BITMAP + 4 + mapped / 32 * 4 + 3 - mapped % 32 / 8] |= uint8_t(1u << (mapped % 8));
        }
    }
    // A bitmap block keeps its checksum in its first long, not at byte 20, so the sum starts
    // behind it.
    uint32_t sum = 0;
    for (size_t at = HD_BITMAP + 4; at < HD_BITMAP + BLOCK; at += 4) {
        sum += get_long(image, at);
    }
    put_long(image, HD_BITMAP, 0u - sum);
    return image;
}

// The image is taken by value, so the shared disk stays as it was. The change itself must seal the
// block again when its checksum is meant to stay right.
Bytes changed(Bytes image, const std::function<void(Bytes&)>& change)
{
    change(image);
    return image;
}

// The first size bytes, as a file cut off there; size must not exceed the image's.
Bytes cut(const Bytes& image, size_t size)
{
    return Bytes(image.begin(), image.begin() + static_cast<long>(size));
}

using Lines = std::vector<std::string>;

const std::string WHOLE = "Size:        901120 bytes, a whole disk image";
std::string short_of(size_t size)
{
    return "Size:        " + std::to_string(size) + " bytes, short of a whole disk image (901120 bytes)";
}
const std::string OFS = "DOS type:    DOS\\0, OFS";
const std::string BOOTABLE = "Boot block:  checksum right, bootable";
const std::string ROOT_RIGHT = "Root block:  checksum right";

// What the empty disk shows from its root block on.
const Lines EMPTY_ROOT = {
    ROOT_RIGHT,
    "Volume:      \"Empty\"",
    "Created:     1978-01-01 00:00:00",
    "Bitmap:      1756 free, 4 used of 1760 blocks (block 881, checksum right)",
};

Lines join(Lines head, const Lines& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The expected lines must match in text, number and order; the title only names the case when it
// fails.
struct Case {
    std::string title;
    Bytes image;
    Lines expected;
};

std::vector<Case> cases()
{
    std::vector<Case> table = {
        {"the simulator's disk", SIM_DISK,
         {WHOLE, OFS, BOOTABLE, ROOT_RIGHT, "Volume:      \"Workbench\"", "Created:     2000-01-01 12:00:00",
          "Bitmap:      1714 free, 46 used of 1760 blocks (block 881, checksum right)"}},
        {"an empty volume dated at the epoch", EMPTY_DISK, join({WHOLE, OFS, BOOTABLE}, EMPTY_ROOT)},
        {"an empty volume on a high-density disk", hd_disk(),
         {"Size:        1802240 bytes, a whole high-density disk image", OFS, BOOTABLE, ROOT_RIGHT,
          EMPTY_ROOT[1], EMPTY_ROOT[2], "Bitmap:      3516 free, 4 used of 3520 blocks (block 1761, checksum right)"}},
        {"a nearly full volume, a 30-character name, a leap day", FULL_DISK,
         {WHOLE, OFS, BOOTABLE, ROOT_RIGHT, "Volume:      \"" + THIRTY + "\"", "Created:     2024-02-29 13:45:30",
          "Bitmap:      891 free, 869 used of 1760 blocks (block 881, checksum right)"}},
    };
    // Indexed by the flags byte less one, as type 0, plain OFS, is covered by the cases above.
    const char* const TYPE_NAMES[] = {"FFS", "OFS international", "FFS international", "OFS dir-cache",
                                      "FFS dir-cache"};
    for (uint8_t flags = 1; flags <= 5; ++flags) {
        // Byte 3, after the letters DOS, holds the type. Sealing again keeps the boot line at
        // "checksum right", so only the type line differs from the empty disk's.
        table.push_back({std::string("DOS\\") + char('0' + flags),
                         changed(EMPTY_DISK, [&](Bytes& b) { b[3] = flags; seal_boot(b); }),
                         join({WHOLE, std::string("DOS type:    DOS\\") + char('0' + flags) + ", " + TYPE_NAMES[flags - 1],
                               BOOTABLE},
                              EMPTY_ROOT)});
    }
    const std::string BOOT_WRONG = "Boot block:  checksum wrong, not bootable";
    // Clears bytes 4 to 1023, the sum and the boot code, then puts the root's number back. "DOS"
    // and the type byte stay, so the type still reads as OFS while a stored sum of 0 is wrong.
    Bytes unsealed = changed(EMPTY_DISK, [](Bytes& b) {
        std::fill(b.begin() + 4, b.begin() + 2 * BLOCK, 0);
        put_long(b, 8, 880);
    });
    Bytes noise = pattern_block(IMAGE, 99);
    // One fault for each image where possible. Those that seal again show the damaged field under
    // a right checksum; those that do not must show "checksum wrong" and still print what follows.
    // Clearing bit 0 of the first bitmap long marks block 2 used, so 1756 free becomes 1755. The
    // cuts end inside or just before a block: ROOT + 100 is byte 450660, so the boot lines still
    // print and the root cannot be read.
    std::vector<Case> damaged = {
        {"DOS\\6, an unknown type", changed(EMPTY_DISK, [](Bytes& b) { b[3] = 6; seal_boot(b); }),
         join({WHOLE, "DOS type:    not a DOS disk (NDOS)",
               "Boot block:  checksum right, not bootable: not a DOS disk"},
              EMPTY_ROOT)},
        {"a wrong boot sum", changed(EMPTY_DISK, [](Bytes& b) { b[7] ^= 1; }),
         join({WHOLE, OFS, BOOT_WRONG}, EMPTY_ROOT)},
        {"a boot block changed without its sum", changed(EMPTY_DISK, [](Bytes& b) { b[2 * BLOCK - 1] ^= 0x10; }),
         join({WHOLE, OFS, BOOT_WRONG}, EMPTY_ROOT)},
        {"formatted, no boot code, no boot sum", unsealed, join({WHOLE, OFS, BOOT_WRONG}, EMPTY_ROOT)},
        {"a wrong root sum", changed(EMPTY_DISK, [](Bytes& b) { b[ROOT_CHECKSUM + 3] ^= 1; }),
         join({WHOLE, OFS, BOOTABLE, "Root block:  checksum wrong"}, Lines(EMPTY_ROOT.begin() + 1, EMPTY_ROOT.end()))},
        {"a root block changed without its sum", changed(EMPTY_DISK, [](Bytes& b) { b[ROOT + 400] = 1; }),
         join({WHOLE, OFS, BOOTABLE, "Root block:  checksum wrong"}, Lines(EMPTY_ROOT.begin() + 1, EMPTY_ROOT.end()))},
        {"a bitmap marked invalid",
         changed(EMPTY_DISK, [](Bytes& b) { put_long(b, ROOT_BM_FLAG, 0); seal_root(b); }),
         {WHOLE, OFS, BOOTABLE, ROOT_RIGHT, EMPTY_ROOT[1], EMPTY_ROOT[2],
          EMPTY_ROOT[3], "Bitmap flag: invalid, the disk needs validating"}},
        {"a bitmap block changed without its sum",
         changed(EMPTY_DISK, [](Bytes& b) { b[BITMAP + 4 + 3] &= 0xfe; }),
         {WHOLE, OFS, BOOTABLE, ROOT_RIGHT, EMPTY_ROOT[1], EMPTY_ROOT[2],
          "Bitmap:      1755 free, 5 used of 1760 blocks (block 881, checksum wrong)"}},
        {"no bitmap block named", changed(EMPTY_DISK, [](Bytes& b) { put_long(b, ROOT_BM_PAGE, 0); seal_root(b); }),
         {WHOLE, OFS, BOOTABLE, ROOT_RIGHT, EMPTY_ROOT[1], EMPTY_ROOT[2],
          "Bitmap:      cannot be read: the root names no block of the disk"}},
        {"a name too long and a date out of range", changed(EMPTY_DISK, [](Bytes& b) {
             // Both values are one past their limit: a name length of 31 where 30 is the most, and
             // minute 1440 where a day ends at 1439. The root is sealed again, so its checksum
             // line stays right.
             b[ROOT_NAME] = 31;
             put_long(b, ROOT_CREATED + 4, 1440);
             seal_root(b);
         }),
         {WHOLE, OFS, BOOTABLE, ROOT_RIGHT, "Volume:      damaged name (length 31, at most 30)",
          "Created:     not a date", EMPTY_ROOT[3]}},
        {"noise", noise,
         {WHOLE, "DOS type:    not a DOS disk (NDOS)", BOOT_WRONG, "Root block:  block 880 is not a root block"}},
        {"all zero", Bytes(IMAGE, 0), {WHOLE, "Contents:    empty (all zero)"}},
        {"no bytes", {}, {short_of(0), "Contents:    none, the file is empty"}},
        {"3 bytes", cut(EMPTY_DISK, 3),
         {short_of(3), "DOS type:    cannot be read: the file ends at byte 3",
          "Boot block:  cannot be read: the file ends at byte 3", "Root block:  cannot be read: the file ends at byte 3"}},
        {"1000 bytes", cut(EMPTY_DISK, 1000),
         {short_of(1000), OFS, "Boot block:  cannot be read: the file ends at byte 1000",
          "Root block:  cannot be read: the file ends at byte 1000"}},
        {"ending inside the root block", cut(EMPTY_DISK, ROOT + 100),
         {short_of(ROOT + 100), OFS, BOOTABLE, "Root block:  cannot be read: the file ends at byte 450660"}},
        {"ending before the bitmap", cut(EMPTY_DISK, BITMAP),
         {short_of(BITMAP), OFS, BOOTABLE, ROOT_RIGHT, EMPTY_ROOT[1], EMPTY_ROOT[2],
          "Bitmap:      cannot be read: the file ends at byte 451072"}},
        {"longer than a disk", changed(EMPTY_DISK, [](Bytes& b) { b.resize(IMAGE + 100, 0xff); }),
         join({"Size:        901220 bytes, longer than a disk image (901120 bytes)", OFS, BOOTABLE}, EMPTY_ROOT)},
    };
    table.insert(table.end(), damaged.begin(), damaged.end());
    return table;
}

// The lines that each "adfinfo" line of the session printed, in order.
std::vector<Lines> command_outputs(const std::string& transcript)
{
    std::vector<Lines> outputs;
    std::istringstream in(transcript);
    std::string line;
    // False at first, so whatever the client prints before its first prompt is dropped.
    bool inCommand = false;
    while (std::getline(in, line)) {
        if (line.rfind("->", 0) == 0) {
            // Any prompt ends the output before it, but only an adfinfo prompt opens a new entry.
            // The entry is added before any line arrives, so a command that prints nothing still
            // keeps its place, and outputs line up with the names.
            inCommand = line.rfind("-> adfinfo", 0) == 0;
            if (inCommand) {
                outputs.emplace_back();
            }
        } else if (inCommand) {
            outputs.back().push_back(line);
        }
    }
    return outputs;
}

class AdfInfo : public ::testing::Test {
protected:
    // The folder must exist before a test writes images into it or starts the client there.
    void SetUp() override { fs::create_directory(pc); }

    // One session: adfinfo on each name; what each printed.
    std::vector<Lines> describe(const std::vector<std::string>& names)
    {
        std::string keys;
        for (const std::string& name : names) {
            keys += "adfinfo " + name + "\r\n";
        }
        ClientRun client(pc, {"TOVREL_COM1=sim:" + work + "/amiga"}, keys);
        // An EXPECT, so the transcript is still split up and returned after a failed run; callers
        // check the number of outputs before they index them.
        EXPECT_GE(client.finish(), 0) << client.transcript();
        return command_outputs(client.transcript());
    }

    // The order matters: members are built as declared, work takes its path from scratch, and pc
    // from work.
    TempDir scratch;
    std::string work = scratch.path();
    std::string pc = work + "/pc";
};

TEST_F(AdfInfo, DescribesEachImageOfTheTable)
{
    std::vector<Case> table = cases();
    std::vector<std::string> names;
    for (size_t i = 0; i < table.size(); ++i) {
        // Files are named by index, so outputs[i], names[i] and table[i] belong to the same case.
        names.push_back("case" + std::to_string(i) + ".adf");
        write_file(pc + "/" + names.back(), table[i].image);
    }
    std::vector<Lines> outputs = describe(names);
    ASSERT_EQ(outputs.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(outputs[i], table[i].expected) << table[i].title;
        // Compares the whole file with the bytes written, since adfinfo may only read it.
        EXPECT_EQ(read_file(pc + "/" + names[i]), table[i].image) << table[i].title << ": the file is left as it was";
    }
}

TEST_F(AdfInfo, RefusesAMissingNameAndAFileThatCannotBeOpened)
{
    fs::create_directory(pc + "/folder");
    // The empty name makes a command line of "adfinfo " with nothing after it; the folder exists
    // but is no file to open.
    std::vector<Lines> outputs = describe({"", "absent.adf", "folder"});
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0], Lines{"You must specify a filename"});
    EXPECT_EQ(outputs[1], Lines{"Couldn't open file"});
    EXPECT_EQ(outputs[2], Lines{"Couldn't open file"});
}

// unadf's volume line names the volume and how full it is: the same name,
// and a share of used blocks that matches the count adfinfo gives.
TEST_F(AdfInfo, AgreesWithUnadfOnTheWritersImages)
{
    // The shell's command -v fails when the program is not on the path; the test is then skipped,
    // not failed.
    if (std::system("command -v unadf >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "unadf is not installed";
    }
    const std::vector<std::pair<std::string, const Bytes*>> images = {
        {"Workbench", &SIM_DISK}, {"Empty", &EMPTY_DISK}, {THIRTY, &FULL_DISK}};
    std::vector<std::string> names;
    for (size_t i = 0; i < images.size(); ++i) {
        names.push_back("ofs" + std::to_string(i) + ".adf");
        write_file(pc + "/" + names.back(), *images[i].second);
    }
    std::vector<Lines> outputs = describe(names);
    ASSERT_EQ(outputs.size(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const Lines& lines = outputs[i];
        // Size, type, boot, root, volume, created and bitmap: the fixed indexes 4 and 6 below rest
        // on these seven lines.
        ASSERT_EQ(lines.size(), 7u) << images[i].first;
        unsigned freeBlocks = 0;
        // One blank in the format matches the whole run of spaces that pads the label.
        ASSERT_EQ(std::sscanf(lines[6].c_str(), "Bitmap: %u free", &freeBlocks), 1) << lines[6];
        char filled[32];
        // The used share to one decimal: 1714 free of 1760 gives "Filled at 2.6%", and 891 free
        // gives 49.4%.
        std::snprintf(filled, sizeof filled, "Filled at %.1f%%", 100.0 - freeBlocks * 100.0 / 1760);

        ChildProcess::Options quiet;
        quiet.errors = ChildProcess::Errors::DISCARD;
        ChildProcess unadf({"unadf", "-l", pc + "/" + names[i]}, quiet);
        unadf.finish();
        std::string listing = unadf.output();
        ASSERT_NE(listing.find("Volume :"), std::string::npos) << listing;
        // Cut down to the one line, so that the name and the share must both stand there and not
        // elsewhere in the listing.
        std::string volume = listing.substr(listing.find("Volume :"));
        volume = volume.substr(0, volume.find('\n'));
        EXPECT_NE(volume.find("\"" + images[i].first + "\""), std::string::npos) << volume;
        EXPECT_EQ(lines[4], "Volume:      \"" + images[i].first + "\"");
        EXPECT_NE(volume.find(filled), std::string::npos) << volume << "\n" << lines[6];
    }
}

}  // namespace
