// The shell's command loop fed the fuzz bytes as typed keys, with the PC's
// files in memory and the model AMIGA on a healthy line. It must not crash,
// must end when the keys do, and must write a bounded amount.
#include <string>

#include "harness/amiga_model.h"
#include "harness/harness.h"
#include "shell/startup.h"

namespace {

constexpr std::size_t KEYS_MAX = 2048;
// The longest answer to one command is a full getdisk's or senddisk's
// progress, some 160 tracks of two short lines; a typed key redraws at most
// one line.
constexpr std::size_t OUTPUT_PER_COMMAND = 160 * 2 * 40 + 4096;
constexpr std::size_t OUTPUT_PER_KEY = 2 * 80;

Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return bytes;
}

int16_t programStatus = 0;

// The program as it starts: banner, settings, the command loop.
void program()
{
    programStatus = program_main(0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string keys(reinterpret_cast<const char*>(data), size < KEYS_MAX ? size : KEYS_MAX);
    static const Bytes disk = pattern(MODEL_TRACK_SIZE * MODEL_TRACKS, 1);
    static const Bytes rom = pattern(MODEL_ROM_SIZE, 2);

    harness_start(keys);
    console_state().breaksFromKeys = true;
    MemoryFiles& pc = memory_files();
    pc.files["t.bin"] = Bytes{'o', 'l', 'd'};
    pc.files["img.adf"] = pattern(MODEL_TRACK_SIZE + 10, 3);
    pc.dirs.insert("sub");
    pc.dirs.insert("sub\\deeper");
    pc.files["sub\\a.txt"] = pattern(5, 4);
    line_start(LineFaults{}, disk, rom, {{"small", pattern(10, 5)}, {"df0:s/x", pattern(6000, 6)}});

    int status = 0;
    harness_run(program, status);
    harness_show();

    std::size_t lines = 1;
    for (char key : keys) {
        lines += key == '\r';
    }
    std::size_t bound = lines * OUTPUT_PER_COMMAND + keys.size() * OUTPUT_PER_KEY;
    if (console_state().output.size() > bound) {
        harness_fail("the output ran to " + std::to_string(console_state().output.size()) + " bytes, more than " +
                     std::to_string(bound));
    }
    return 0;
}
