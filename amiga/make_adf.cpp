// make_adf: floppy images for the AMIGA server, made with the OFS writer
// of adf/.
//
//   make_adf server HUNK_FILE OUT.adf   the bootable server disk: C/TovrelServer
//                                       and S/Startup-Sequence, which starts it
//   make_adf sample OUT.adf [SEED]      a disk with a few files that does not
//                                       boot, so that an emulated AMIGA with a
//                                       hard drive boots from that; another
//                                       SEED, other bytes in data/noise.bin
//   make_adf random OUT.adf SEED        160 tracks of pseudo-random bytes (no
//                                       file system), the same for one SEED
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "adf/blocks.h"
#include "adf/ofs_writer.h"

namespace {

// Every entry of both disks bears 1 January 2000, 12:00.
constexpr AdfDate DISK_DATE = {8035, 720, 0};

const char* const VOLUME_NAME = "TovrelServer";
const char* const STARTUP_SEQUENCE =
    "; Tovrel Transfer: the AMIGA's end of the link, at 19200 bit/s (the PC's default).\n"
    "; For another rate press Ctrl-C and start it again with a rate number, as on\n"
    "; the PC: TovrelServer 9 for 115200 (tovrel 1 9), TovrelServer 8 for 57600.\n"
    "TovrelServer\n";

const char* const SAMPLE_VOLUME_NAME = "Sample";
const char* const SAMPLE_README =
    "A disk made by make_adf of Tovrel Transfer for the AMIGA server's tests.\n"
    "It does not boot: its boot block's checksum is wrong.\n";
constexpr std::size_t SAMPLE_DATA_SIZE = 5 * ADF_OFS_DATA_SIZE + 100;   // five whole data blocks and a part
constexpr std::uint32_t SAMPLE_SEED = 0x53414d50;   // "SAMP"

struct DiskFile {
    std::string path;
    std::vector<uint8_t> data;
};

// xorshift32: the same bytes for one seed.
std::vector<uint8_t> noise(std::size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = uint8_t(state >> 24);
    }
    return bytes;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        std::cerr << "make_adf: cannot write " << path << "\n";
        return false;
    }
    return true;
}

std::vector<uint8_t> text_bytes(const char* text)
{
    return std::vector<uint8_t>(text, text + std::char_traits<char>::length(text));
}

// An OFS volume holding the files, with a bootable boot block.
bool build_disk(const char* volume, const std::vector<DiskFile>& files, std::vector<uint8_t>& image)
{
    image.assign(ADF_IMAGE_SIZE, 0);
    OfsError result = ofs_format(image.data(), volume, DISK_DATE);
    if (result != OfsError::NONE) {
        std::cerr << "make_adf: '" << volume << "' " << ofs_error_text(result) << "\n";
        return false;
    }
    for (const DiskFile& file : files) {
        result = ofs_put_file(image.data(), file.path.c_str(), file.data.data(), uint32_t(file.data.size()), DISK_DATE);
        if (result != OfsError::NONE) {
            std::cerr << "make_adf: '" << file.path << "' " << ofs_error_text(result) << "\n";
            return false;
        }
    }
    return true;
}

int make_server_disk(const std::string& hunkPath, const std::string& outPath)
{
    std::ifstream in(hunkPath, std::ios::binary);
    if (!in) {
        std::cerr << "make_adf: cannot read " << hunkPath << "\n";
        return 1;
    }
    std::vector<uint8_t> server((std::istreambuf_iterator<char>(in)), {});
    std::vector<DiskFile> files = {
        {"C/TovrelServer", server},
        {"S/Startup-Sequence", text_bytes(STARTUP_SEQUENCE)},
    };
    std::vector<uint8_t> image;
    if (!build_disk(VOLUME_NAME, files, image)) {
        return 1;
    }
    // A Kickstart boots nothing else, so check it here rather than on an AMIGA.
    if (adf_dos_flags(image.data()) != ADF_DOS_OFS || !adf_boot_sum_right(image.data())) {
        std::cerr << "make_adf: the OFS writer's boot block is not bootable\n";
        return 1;
    }
    return write_file(outPath, image) ? 0 : 1;
}

int make_sample_disk(const std::string& outPath, uint32_t seed)
{
    std::vector<DiskFile> files = {
        {"ReadMe", text_bytes(SAMPLE_README)},
        {"data/noise.bin", noise(SAMPLE_DATA_SIZE, seed)},
    };
    std::vector<uint8_t> image;
    if (!build_disk(SAMPLE_VOLUME_NAME, files, image)) {
        return 1;
    }
    // A wrong boot block sum: the disk still mounts, but nothing boots from it.
    image[ADF_BOOT_CHECKSUM + ADF_LONG_SIZE - 1] ^= 1;
    return write_file(outPath, image) ? 0 : 1;
}

int make_random_disk(const std::string& outPath, uint32_t seed)
{
    std::vector<uint8_t> image = noise(ADF_IMAGE_SIZE, seed);
    image[0] = 'R';   // never "DOS": no file system will take this disk for its own
    return write_file(outPath, image) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "server") {
        return make_server_disk(args[1], args[2]);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "sample") {
        uint32_t seed = args.size() == 3 ? uint32_t(std::strtoul(args[2].c_str(), nullptr, 0)) : SAMPLE_SEED;
        return make_sample_disk(args[1], seed);
    }
    if (args.size() == 3 && args[0] == "random") {
        return make_random_disk(args[1], uint32_t(std::strtoul(args[2].c_str(), nullptr, 0)));
    }
    std::cerr << "usage: make_adf server HUNK_FILE OUT.adf | sample OUT.adf [SEED] | random OUT.adf SEED\n";
    return 2;
}
