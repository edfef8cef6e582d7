// make_adf: floppy images for the AMIGA server, made with the
// OFS writer (adf/ofs_writer.h).
//
//   make_adf server HUNK_FILE OUT.adf   the bootable server disk: C/TovrelServer
//                                       and S/Startup-Sequence, which starts it
//   make_adf sample OUT.adf             the simulator's fresh disk, made
//                                       unbootable, so that an emulated AMIGA
//                                       with a hard drive boots from that
//   make_adf random OUT.adf SEED        160 tracks of pseudo-random bytes (no
//                                       file system), the same for one SEED
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/default_content.h"
#include "adf/ofs_writer.h"

namespace {

constexpr std::size_t IMAGE_SIZE = OFS_BLOCK_SIZE * OFS_BLOCK_COUNT;
constexpr std::size_t BOOT_BLOCK_BYTES = 1024;
constexpr std::size_t BOOT_CHECKSUM_OFFSET = 4;

const char* const VOLUME_NAME = "TovrelServer";
const char* const STARTUP_SEQUENCE =
    "; Tovrel Transfer: the AMIGA's end of the link, at 19200 bit/s (the PC's default).\n"
    "; For another rate press Ctrl-C and start it again with a rate number, as on\n"
    "; the PC: TovrelServer 9 for 115200 (tovrel 1 9), TovrelServer 8 for 57600.\n"
    "TovrelServer\n";

uint32_t get32(const std::vector<uint8_t>& image, std::size_t at)
{
    return uint32_t(image[at]) << 24 | uint32_t(image[at + 1]) << 16 | uint32_t(image[at + 2]) << 8 | image[at + 3];
}

// The boot block's sum: the 256 longwords added with end-around carry. A
// Kickstart boots the disk only when it is 0xFFFFFFFF.
uint32_t boot_sum(const std::vector<uint8_t>& image)
{
    uint32_t sum = 0;
    for (std::size_t at = 0; at < BOOT_BLOCK_BYTES; at += 4) {
        uint32_t before = sum;
        sum += get32(image, at);
        if (sum < before) {
            ++sum;
        }
    }
    return sum;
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
    std::string error;
    if (!ofs_build_disk(VOLUME_NAME, files, sim_default_date(), image, error)) {
        std::cerr << "make_adf: " << error << "\n";
        return 1;
    }
    // The OFS writer writes a bootable boot block; a Kickstart would refuse
    // anything else, so check it here rather than on an AMIGA.
    if (image.size() != IMAGE_SIZE || boot_sum(image) != 0xFFFFFFFFu || get32(image, 0) != 0x444F5300u) {
        std::cerr << "make_adf: the OFS writer's boot block is not bootable\n";
        return 1;
    }
    return write_file(outPath, image) ? 0 : 1;
}

int make_sample_disk(const std::string& outPath)
{
    std::vector<uint8_t> image;
    std::string error;
    if (!ofs_build_disk(SIM_VOLUME_NAME, sim_default_files(), sim_default_date(), image, error)) {
        std::cerr << "make_adf: " << error << "\n";
        return 1;
    }
    // A wrong boot block sum: the disk still mounts, but nothing boots from it.
    for (std::size_t i = 0; i < 4; ++i) {
        image[BOOT_CHECKSUM_OFFSET + i] = 0;
    }
    if (boot_sum(image) == 0xFFFFFFFFu) {
        image[BOOT_CHECKSUM_OFFSET + 3] = 1;
    }
    return write_file(outPath, image) ? 0 : 1;
}

int make_random_disk(const std::string& outPath, uint32_t seed)
{
    std::vector<uint8_t> image(IMAGE_SIZE);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : image) {
        state ^= state << 13;   // xorshift32
        state ^= state >> 17;
        state ^= state << 5;
        byte = uint8_t(state >> 24);
    }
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
    if (args.size() == 2 && args[0] == "sample") {
        return make_sample_disk(args[1]);
    }
    if (args.size() == 3 && args[0] == "random") {
        return make_random_disk(args[1], uint32_t(std::strtoul(args[2].c_str(), nullptr, 0)));
    }
    std::cerr << "usage: make_adf server HUNK_FILE OUT.adf | sample OUT.adf | random OUT.adf SEED\n";
    return 2;
}
