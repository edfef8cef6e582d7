#include "shell/adf_info.h"

#include "adf/blocks.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/text.h"

namespace {

inline constexpr char PRINTABLE_FIRST = ' ';
inline constexpr char PRINTABLE_LAST = '~';
inline constexpr uint32_t LARGEST_SIZE = 0x7FFFFFFFu;   // what the formatter shows

// The blocks read. The boot block is done with before anything else is
// read, so its place serves the scan and the bitmap too.
uint8_t blocks[ADF_BOOT_SIZE + ADF_BLOCK_SIZE];
uint8_t* const bootBlock = blocks;
uint8_t* const rootBlock = blocks + ADF_BOOT_SIZE;
uint8_t* const scratchBlock = blocks;

// The image being described.
struct ImageFile {
    FileHandle handle;
    uint32_t size;
    bool readFailed;
    uint16_t blocks;   // of a high-density disk when its size is one's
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

uint32_t block_offset(uint32_t block)
{
    return block * ADF_BLOCK_SIZE;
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

const char* sum_text(bool right)
{
    return right ? "checksum right" : "checksum wrong";
}

void describe_size()
{
    if (image.size > LARGEST_SIZE) {
        say(SIZE_LABEL, "over 2 GiB, longer than a disk image (901120 bytes)");
        return;
    }
    const char* verdict = image.size == ADF_IMAGE_SIZE  ? "a whole disk image"
        : image.size == ADF_HD_IMAGE_SIZE               ? "a whole high-density disk image"
        : image.size < ADF_IMAGE_SIZE                   ? "short of a whole disk image (901120 bytes)"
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
        uint16_t size = left < ADF_BLOCK_SIZE ? static_cast<uint16_t>(left) : ADF_BLOCK_SIZE;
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

// DOS type and boot block. Bootable means what the Kickstart asks of a
// boot block before it runs it: a DOS type and a right checksum.
void describe_boot()
{
    int16_t flags = ADF_NOT_DOS;
    if (read_part(DOS_TYPE_LABEL, ADF_BOOT_DOS_TYPE, bootBlock, ADF_LONG_SIZE)) {
        flags = adf_dos_flags(bootBlock);
        if (flags == ADF_NOT_DOS) {
            say(DOS_TYPE_LABEL, "not a DOS disk (NDOS)");
        } else {
            console_format("%sDOS\\%d, %s\r\n", DOS_TYPE_LABEL, flags,
                           adf_dos_type_name(static_cast<uint8_t>(flags)));
        }
    }
    if (image.readFailed || !read_part(BOOT_LABEL, 0, bootBlock, ADF_BOOT_SIZE)) {
        return;
    }
    bool right = adf_boot_sum_right(bootBlock);
    const char* verdict = !right ? ", not bootable" : flags == ADF_NOT_DOS ? ", not bootable: not a DOS disk" : ", bootable";
    console_format("%s%s%s\r\n", BOOT_LABEL, sum_text(right), verdict);
}

void describe_volume_name(const AdfRoot& root)
{
    if (root.nameLength > ADF_NAME_MAX) {
        console_format("%sdamaged name (length %d, at most 30)\r\n", VOLUME_LABEL, root.nameLength);
        return;
    }
    char name[ADF_NAME_MAX + 1];
    for (uint8_t i = 0; i < root.nameLength; ++i) {
        char c = static_cast<char>(root.name[i]);
        name[i] = c >= PRINTABLE_FIRST && c <= PRINTABLE_LAST ? c : '?';
    }
    name[root.nameLength] = '\0';
    console_format("%s\"%s\"\r\n", VOLUME_LABEL, name);
}

void describe_created(const AdfRoot& root)
{
    char text[ADF_DATE_TEXT_SIZE];
    say(CREATED_LABEL, adf_date_text(root.created, text) ? text : "not a date");
}

// Free and used blocks by the bitmap block that the root names; the two
// boot blocks, outside the bitmap, count as used.
void describe_bitmap(const AdfRoot& root)
{
    uint32_t block = root.bitmapBlock;
    if (block < ADF_BOOT_BLOCKS || block >= image.blocks) {
        say(BITMAP_LABEL, "cannot be read: the root names no block of the disk");
        return;
    }
    if (!read_part(BITMAP_LABEL, block_offset(block), scratchBlock, ADF_BLOCK_SIZE)) {
        return;
    }
    uint16_t freeBlocks = adf_free_blocks(scratchBlock, static_cast<uint16_t>(image.blocks - ADF_BOOT_BLOCKS));
    console_format("%s%d free, %d used of %d blocks (block %d, %s)\r\n", BITMAP_LABEL, freeBlocks,
                   image.blocks - freeBlocks, image.blocks, static_cast<int16_t>(block),
                   sum_text(adf_block_sum_right(scratchBlock)));
    if (!root.bitmapValid) {
        console_write("Bitmap flag: invalid, the disk needs validating\r\n");
    }
}

void describe_root()
{
    const uint16_t rootAt = static_cast<uint16_t>(image.blocks / 2);
    if (!read_part(ROOT_LABEL, block_offset(rootAt), rootBlock, ADF_BLOCK_SIZE)) {
        return;
    }
    AdfRoot root;
    if (!adf_read_root(rootBlock, &root)) {
        console_format("%sblock %d is not a root block\r\n", ROOT_LABEL, static_cast<int16_t>(rootAt));
        return;
    }
    say(ROOT_LABEL, sum_text(root.sumRight));
    describe_volume_name(root);
    describe_created(root);
    describe_bitmap(root);
}

} // namespace

bool adf_describe(const char* name)
{
    image.handle = file_open(name, FileMode::READ);
    if (image.handle == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return false;
    }
    image.readFailed = false;
    if (!file_seek(image.handle, 0, SeekFrom::END) || !file_tell(image.handle, &image.size)) {
        say_read_failed();
    } else {
        image.blocks = image.size == ADF_HD_IMAGE_SIZE ? ADF_HD_BLOCK_COUNT : ADF_BLOCK_COUNT;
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
