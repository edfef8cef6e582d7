// Reading, writing and positioning host files through the handle table,
// and what the files refuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/files/host_tree.h"

namespace {

using FileIo = HostTree;

constexpr uint16_t ALL_BYTES = 256;

TEST_F(FileIo, BytesPassUnchangedAndPositionsHold)
{
    // Every byte value, CR, LF and ^Z among them.
    uint8_t bytes[ALL_BYTES];
    for (int i = 0; i < ALL_BYTES; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    FileHandle out = file_open("bytes.bin", FileMode::CREATE);
    ASSERT_NE(out, FILE_NONE);
    EXPECT_EQ(file_write(out, bytes, ALL_BYTES), ALL_BYTES);
    EXPECT_EQ(file_read(out, bytes, 1), -1) << "a file opened for writing is not read";
    EXPECT_TRUE(file_close(out));
    EXPECT_EQ(std::filesystem::file_size(host("bytes.bin")), ALL_BYTES);

    // Made as bytes.bin and found as BYTES.BIN: the lookup ignores case even where the host's file
    // system does not.
    FileHandle in = file_open("BYTES.BIN", FileMode::READ);
    ASSERT_NE(in, FILE_NONE);
    // 300 bytes, more than the file has, so the first read comes back short with 256 and the next
    // gives 0; -1 marks a refused read, not the end.
    uint8_t back[ALL_BYTES + 44] = {};
    EXPECT_EQ(file_read(in, back, sizeof back), ALL_BYTES);
    EXPECT_EQ(memcmp(back, bytes, ALL_BYTES), 0);
    EXPECT_EQ(file_read(in, back, sizeof back), 0) << "at the end";
    EXPECT_EQ(file_write(in, bytes, 1), -1) << "a file opened for reading is not written";

    uint32_t position = 0;
    EXPECT_TRUE(file_seek(in, 0, SeekFrom::END));
    EXPECT_TRUE(file_tell(in, &position));
    EXPECT_EQ(position, ALL_BYTES);
    EXPECT_TRUE(file_seek(in, -6, SeekFrom::END));
    EXPECT_TRUE(file_tell(in, &position));
    EXPECT_EQ(position, ALL_BYTES - 6u);
    // Each byte equals its offset, so reading 13 at offset 13 shows that the seek moved the real
    // read position and not just the number file_tell gives.
    EXPECT_TRUE(file_seek(in, 13, SeekFrom::START));
    ASSERT_EQ(file_read(in, back, 1), 1);
    EXPECT_EQ(back[0], 13);
    EXPECT_FALSE(file_seek(in, -1, SeekFrom::START));
    EXPECT_TRUE(file_close(in));
}

TEST_F(FileIo, UpdateWritesInPlaceAndBeyondTheEnd)
{
    make_file("Image.ADF", "0123456789");
    FileHandle file = file_open("image.adf", FileMode::UPDATE);
    ASSERT_NE(file, FILE_NONE);
    ASSERT_TRUE(file_seek(file, 4, SeekFrom::START));
    EXPECT_EQ(file_write(file, "ab", 2), 2);
    // Two past the end of the ten bytes: the write at 12 leaves offsets 10 and 11 as a gap that
    // reads as zeros, and the file grows to 13.
    ASSERT_TRUE(file_seek(file, 12, SeekFrom::START));
    EXPECT_EQ(file_write(file, "z", 1), 1);
    EXPECT_TRUE(file_close(file));
    EXPECT_EQ(content("Image.ADF"), std::string("0123ab6789\0\0z", 13));
}

TEST_F(FileIo, TellRefusesPositionsBeyond32Bits)
{
    // 4294967306, ten more than 2^32. From this end, -5 gives 2^32 + 5, still too large, and -11
    // gives 2^32 - 1, the largest uint32_t.
    constexpr uintmax_t BEYOND = (uintmax_t{1} << 32) + 10;
    make_file("huge.bin", "");
    std::error_code error;
    // Extending the file this way need not write 4 GiB of data. The error_code form does not
    // throw, so a host that refuses skips the test instead of failing it.
    std::filesystem::resize_file(host("huge.bin"), BEYOND, error);
    if (error) {
        GTEST_SKIP() << "this file system does not hold a sparse file of 4 GiB: " << error.message();
    }
    FileHandle file = file_open("huge.bin", FileMode::READ);
    ASSERT_NE(file, FILE_NONE);
    uint32_t position = 0;
    EXPECT_TRUE(file_seek(file, 0, SeekFrom::END));
    EXPECT_FALSE(file_tell(file, &position));
    EXPECT_TRUE(file_seek(file, -5, SeekFrom::END));
    EXPECT_FALSE(file_tell(file, &position));
    EXPECT_TRUE(file_seek(file, -11, SeekFrom::END));
    EXPECT_TRUE(file_tell(file, &position));
    EXPECT_EQ(position, 0xffffffffu) << "the last position that fits";
    EXPECT_TRUE(file_seek(file, 0x7fffffff, SeekFrom::START));
    EXPECT_TRUE(file_tell(file, &position));
    EXPECT_EQ(position, 0x7fffffffu);
    EXPECT_TRUE(file_close(file));
}

TEST_F(FileIo, FullDiskWritesShortAndCloseSaysSo)
{
    uint8_t block[4096] = {};
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }

    // /dev/full takes nothing at all.
    FileHandle full = file_open("c:\\dev\\full", FileMode::CREATE);
    ASSERT_NE(full, FILE_NONE);
    EXPECT_EQ(file_write(full, block, sizeof block), -1);
    EXPECT_FALSE(file_close(full));

    // A file size limit stands in for a disk that fills up part way through
    // a block: the kernel writes what fits, then refuses.
    constexpr rlim_t ROOM = 1000;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ by default ends a process that writes past the limit; ignored, the write fails with
    // an error that file_write can report.
    auto savedSignal = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit drops. The hard limit stays, so an ordinary user may raise the soft one
    // again afterwards.
    limited.rlim_cur = ROOM;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // No assertion until limit and signal are restored: an ASSERT that returned here would leave
    // the 1000-byte limit on for the tests that follow. The results wait in locals.
    FileHandle file = file_open("filling.adf", FileMode::CREATE);
    int32_t first = file_write(file, block, sizeof block);
    int32_t second = file_write(file, block, sizeof block);
    bool closed = file_close(file);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);

    ASSERT_NE(file, FILE_NONE);
    // 1000 of the 4096 bytes fit and count as a short write; the second call has no room left and
    // gives -1, not 0.
    EXPECT_EQ(first, static_cast<int32_t>(ROOM));
    EXPECT_EQ(second, -1);
    EXPECT_FALSE(closed);
    EXPECT_EQ(std::filesystem::file_size(host("filling.adf")), ROOM);
}

// A file without any write permission is read-only as on DOS: refused for
// writing and deleting by this layer itself, so the check holds for root too,
// whom the kernel would let write it.
TEST_F(FileIo, ReadOnlyFileIsRefusedForUpdateCreateAndDelete)
{
    make_file("Locked.ADF", "keep me");
    ASSERT_EQ(chmod(host("Locked.ADF").c_str(), 0444), 0);
    FileHandle reader = file_open("locked.adf", FileMode::READ);
    EXPECT_NE(reader, FILE_NONE);
    EXPECT_TRUE(file_close(reader));
    EXPECT_EQ(file_open("locked.adf", FileMode::UPDATE), FILE_NONE);
    // CREATE would otherwise empty an existing file, so the refusal has to come before that; the
    // content check below would show the lost text.
    EXPECT_EQ(file_open("locked.adf", FileMode::CREATE), FILE_NONE);
    EXPECT_FALSE(file_delete("locked.adf"));
    EXPECT_EQ(content("Locked.ADF"), "keep me");

    // Writable by its owner only is not read-only.
    ASSERT_EQ(chmod(host("Locked.ADF").c_str(), 0644), 0);
    FileHandle writer = file_open("locked.adf", FileMode::UPDATE);
    EXPECT_NE(writer, FILE_NONE);
    EXPECT_TRUE(file_close(writer));
}

TEST_F(FileIo, DirectoriesAndFifosAreNotFiles)
{
    make_dir("Games");
    ASSERT_EQ(mkfifo(host("Pipe.bin").c_str(), 0644), 0);
    // The last two are directories as well: the tree's root, which is current, and the host's
    // root. A blocking open of a FIFO for reading waits for a writer, so a layer that tried one on
    // pipe.bin would hang here rather than fail.
    for (const char* name : {"games", "pipe.bin", ".", "c:\\"}) {
        for (FileMode mode : {FileMode::READ, FileMode::UPDATE, FileMode::CREATE}) {
            EXPECT_EQ(file_open(name, mode), FILE_NONE) << name << " mode " << static_cast<int>(mode);
        }
        EXPECT_FALSE(file_delete(name)) << name;
    }
    EXPECT_TRUE(is_dir("Games"));
    EXPECT_TRUE(std::filesystem::is_fifo(host("Pipe.bin")));
    // Devices open, and are not deleted either.
    FileHandle null = file_open("c:/DEV/NULL", FileMode::READ);
    ASSERT_NE(null, FILE_NONE);
    uint8_t byte;
    EXPECT_EQ(file_read(null, &byte, 1), 0);
    EXPECT_TRUE(file_close(null));
    EXPECT_FALSE(file_delete("c:\\dev\\null"));
}

// A device is no transfer's file, unless a user plainly means it: the
// null device and /dev/full for any use, standard output for writing. A
// terminal such as the link's own is neither opened nor written.
TEST_F(FileIo, DevicesOtherThanThePlainOnesAreRefused)
{
    int master = -1;
    int slave = -1;
    char terminal[128];
    ASSERT_EQ(openpty(&master, &slave, terminal, nullptr, nullptr), 0);
    // The terminal's host path with a drive in front, such as c:/dev/pts/3, so the name does lead
    // to the device and is refused for what it is, not as missing.
    const std::string dosTerminal = "c:" + std::string(terminal);
    for (const std::string& name : {dosTerminal, std::string("c:\\dev\\zero")}) {
        for (FileMode mode : {FileMode::READ, FileMode::UPDATE, FileMode::CREATE}) {
            EXPECT_EQ(file_open(name.c_str(), mode), FILE_NONE) << name << " mode " << static_cast<int>(mode);
        }
        for (bool keep : {false, true}) {
            EXPECT_EQ(file_open_fetch(name.c_str(), keep), FILE_NONE) << name;
        }
    }
    // Without O_NONBLOCK the read below would wait forever when, as wanted, nothing was written;
    // with it the empty terminal gives -1 at once.
    EXPECT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char byte;
    EXPECT_EQ(read(master, &byte, 1), -1) << "nothing reached the terminal";
    close(slave);
    close(master);
    EXPECT_TRUE(listing().empty()) << "no temporary file left";

    // The null device takes a fetch as it is.
    FileHandle null = file_open_fetch("c:\\dev\\null", false);
    ASSERT_NE(null, FILE_NONE);
    EXPECT_EQ(file_write(null, "abc", 3), 3);
    EXPECT_TRUE(file_commit(null));

    // Standard output, here a pipe, for writing only.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const int savedOutput = dup(STDOUT_FILENO);
    ASSERT_GE(savedOutput, 0);
    ASSERT_EQ(dup2(pipeEnds[1], STDOUT_FILENO), STDOUT_FILENO);
    // Until standard output is back, results are only stored: a failed check would print its
    // message into the pipe, among the bytes looked for.
    const FileHandle reader = file_open("c:\\dev\\stdout", FileMode::READ);
    const FileHandle output = file_open_fetch("c:\\dev\\stdout", false);
    const int32_t written = file_write(output, "out", 3);
    const bool committed = file_commit(output);
    dup2(savedOutput, STDOUT_FILENO);
    close(savedOutput);
    // Descriptor 1 has left the pipe already, so this drops the test's own last write end; if
    // nothing had been written, the read could then see the end instead of waiting.
    close(pipeEnds[1]);
    char got[8] = {};
    EXPECT_EQ(read(pipeEnds[0], got, sizeof got), 3);
    close(pipeEnds[0]);
    EXPECT_EQ(reader, FILE_NONE);
    EXPECT_NE(output, FILE_NONE);
    EXPECT_EQ(written, 3);
    EXPECT_TRUE(committed);
    EXPECT_STREQ(got, "out");
}

TEST_F(FileIo, HandleTableFillsWithoutLosingFiles)
{
    constexpr int TABLE = 8;
    make_file("Keep.txt", "still here");
    std::vector<FileHandle> handles;
    for (int i = 0; i < TABLE; ++i) {
        FileHandle file = file_open("keep.txt", FileMode::READ);
        ASSERT_NE(file, FILE_NONE) << "handle " << i;
        handles.push_back(file);
    }
    EXPECT_EQ(file_open("keep.txt", FileMode::READ), FILE_NONE);
    EXPECT_EQ(file_open("keep.txt", FileMode::CREATE), FILE_NONE);
    EXPECT_EQ(content("Keep.txt"), "still here") << "a refused create empties nothing";
    EXPECT_FALSE(exists("keep.txt"));

    ASSERT_TRUE(file_close(handles.back()));
    EXPECT_FALSE(file_close(handles.back())) << "closed twice";
    // The freed place can be used again. The second close above must not have closed another
    // handle's file, or the loop below would fail on it.
    handles.back() = file_open("keep.txt", FileMode::READ);
    EXPECT_NE(handles.back(), FILE_NONE);
    for (FileHandle file : handles) {
        EXPECT_TRUE(file_close(file));
    }

    uint8_t byte = 0;
    uint32_t position = 0;
    // No handle is open any more, so 0 is as invalid as the far-off 1000, and TABLE tries the
    // value just past indexes 0 to 7. Each function answers with its own failure value, -1 or
    // false.
    for (FileHandle bad : {FILE_NONE, FileHandle{0}, FileHandle{TABLE}, FileHandle{1000}}) {
        EXPECT_EQ(file_read(bad, &byte, 1), -1) << bad;
        EXPECT_EQ(file_write(bad, &byte, 1), -1) << bad;
        EXPECT_FALSE(file_seek(bad, 0, SeekFrom::START)) << bad;
        EXPECT_FALSE(file_tell(bad, &position)) << bad;
        EXPECT_FALSE(file_close(bad)) << bad;
    }
}

}  // namespace
