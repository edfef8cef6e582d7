/*
 * Builds what a fresh simulated machine starts with: a list of sample files, a disk image
 * formatted and then filled from that same list, and a ROM image. Contents are fixed text or noise
 * from constant seeds, and the disk is given a constant date, so nothing depends on the clock or
 * on earlier calls. Results are built in memory; writing them anywhere is left to the caller.
 */
#include "sim/default_content.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "adf/ofs_writer.h"
#include "sim/protocol.h"

namespace {

// Copies up to the closing zero, which is not part of the file.
std::vector<std::uint8_t> text(const char* s)
{
    return std::vector<std::uint8_t>(s, s + std::strlen(s));
}

// xorshift32: cheap, deterministic and never zero for a non-zero seed.
struct Noise {
    // Must start non-zero: shifting and XORing zero gives zero again, so the output would be
    // nothing but zero bytes.
    std::uint32_t state;
    std::uint8_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return std::uint8_t(state >> 24);
    }
};

constexpr std::uint32_t DATA_SEED = 0x41444630;   // "ADF0"
constexpr std::uint32_t ROM_SEED = 0x4b49434b;    // "KICK"
constexpr std::size_t DATA_FILE_SIZE = 2 * sim::TRACK_SIZE + 736;  // two whole blocks and a final part

// 1 January 2000, 12:00, as days since 1 January 1978.
constexpr AdfDate DEFAULT_DATE = {8035, 720, 0};

// A 512K Kickstart begins with this word and a jump into the ROM at 0xF80000.
constexpr std::uint8_t ROM_HEADER[] = {0x11, 0x14, 0x4e, 0xf9, 0x00, 0xf8, 0x00, 0xd2};
// Lies past the 8 bytes of ROM_HEADER, so the text does not overwrite the jump.
constexpr std::size_t ROM_TEXT_OFFSET = 0x18;
constexpr const char* ROM_TEXT = "Tovrel simulated AMIGA ROM, 524288 bytes";

std::vector<std::uint8_t> readme_lines()
{
    std::string body = "This disk was made by the simulated AMIGA of Tovrel Transfer.\n"
                       "Its files are small, but they span several data blocks.\n\n";
    // The 24 lines bring the text to about 1,740 bytes, which takes four OFS data blocks of 488
    // bytes.
    for (int line = 1; line <= 24; ++line) {
        body += "Line " + std::to_string(line) + " of the readme: the quick brown fox jumps over the lazy dog.\n";
    }
    return std::vector<std::uint8_t>(body.begin(), body.end());
}

std::vector<std::uint8_t> data_file()
{
    std::vector<std::uint8_t> data(DATA_FILE_SIZE);
    // A new generator on each call, so the file has the same bytes however often it is asked for.
    Noise noise{DATA_SEED};
    for (auto& byte : data) {
        byte = noise.next();
    }
    return data;
}

}  // namespace

std::vector<DiskFile> sim_default_files()
{
    // No separate step makes the directories s, c and devs: sim_default_disk hands these full
    // paths to ofs_put_file.
    return {
        {"ReadMe", text("Welcome to the simulated AMIGA.\n"
                        "Try: getfile s/startup-sequence\n")},
        {"s/startup-sequence", text("; Startup-sequence of the simulated AMIGA\n"
                                    "SetPatch >NIL:\n"
                                    "Assign T: RAM:\n"
                                    "Path C: S: ADD\n"
                                    "Echo \"Tovrel Transfer: simulated AMIGA ready.\"\n"
                                    "EndCLI >NIL:\n")},
        {"s/shell-startup", text("Prompt \"%N.%S> \"\n"
                                 "Alias dir list\n")},
        {"c/readme", readme_lines()},
        {"c/data.bin", data_file()},
        {"devs/mountlist", text("/* Mountlist of the simulated AMIGA */\n"
                                "RAD:\n"
                                "    Device = ramdrive.device\n"
                                "    Unit = 0\n"
                                "#\n")},
    };
}

bool sim_default_disk(std::vector<std::uint8_t>& image, std::string& error)
{
    // Drops whatever the caller's image held and sets the full size, which must be there before
    // ofs_format writes through the raw pointer.
    image.assign(ADF_IMAGE_SIZE, 0);
    OfsError result = ofs_format(image.data(), SIM_VOLUME_NAME, DEFAULT_DATE);
    if (result != OfsError::NONE) {
        error = std::string("'") + SIM_VOLUME_NAME + "' " + ofs_error_text(result);
        return false;
    }
    // Formatting has to come first, as the files go into the volume it made. The first file that
    // fails ends the loop and is named in the error; image then holds an incomplete disk.
    for (const DiskFile& file : sim_default_files()) {
        result = ofs_put_file(image.data(), file.path.c_str(), file.data.data(), std::uint32_t(file.data.size()),
                              DEFAULT_DATE);
        if (result != OfsError::NONE) {
            error = "'" + file.path + "' " + ofs_error_text(result);
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> sim_default_rom()
{
    std::vector<std::uint8_t> rom(sim::ROM_SIZE);
    Noise noise{ROM_SEED};
    for (auto& byte : rom) {
        byte = noise.next();
    }
    // Header and text are laid over the noise, so they must come after the fill. The text is
    // copied without its closing zero and runs straight into noise.
    std::copy(std::begin(ROM_HEADER), std::end(ROM_HEADER), rom.begin());
    std::memcpy(rom.data() + ROM_TEXT_OFFSET, ROM_TEXT, std::strlen(ROM_TEXT));
    return rom;
}
