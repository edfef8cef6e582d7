// make_boot_server: the AMIGA server in the form the bootstrap sends, an
// AmigaDOS program that no byte of is XON (0x11) or XOFF (0x13), which a
// serial port with software handshaking would take for itself:
//
//   HUNK_HEADER  no resident libraries, one hunk, its size in longwords
//   HUNK_CODE    the unpacker (stub.S), then the server packed: its
//                relocation offsets and its image, with those bytes escaped
//   HUNK_END
//
// The bootstrap sends more HUNK_END longwords after it, as padding; the
// loader passes over each, and stops at the end of the file, even one cut
// inside a longword.
//
// The server must be one code hunk, optionally with HUNK_RELOC32 for
// itself, as amiga/hunk_writer makes it.
//
// Usage: make_boot_server STUB.bin SERVER OUTPUT
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t HUNK_CODE = 0x3E9;
constexpr uint32_t HUNK_RELOC32 = 0x3EC;
constexpr uint32_t HUNK_END = 0x3F2;
constexpr uint32_t HUNK_HEADER = 0x3F3;
constexpr uint32_t HUNK_SIZE_MASK = 0x3FFFFFFF;

constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t ESCAPE = 0x10;
constexpr uint8_t FLIP = 0x80;
constexpr uint8_t STREAM_END = 0;

bool unsafe(uint8_t byte)
{
    return byte == XON || byte == XOFF;
}

std::vector<uint8_t> read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::string("cannot read ") + path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Reader {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    uint32_t u32()
    {
        if (at + 4 > bytes.size()) throw std::string("the server file ends inside a hunk");
        uint32_t value = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
        at += 4;
        return value;
    }
};

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

void pack(std::vector<uint8_t>& out, uint8_t byte)
{
    if (byte == ESCAPE || unsafe(byte)) {
        out.push_back(ESCAPE);
        out.push_back(uint8_t(byte ^ FLIP));
    } else {
        out.push_back(byte);
    }
}

// The server's image and its relocation offsets, from its hunk file.
void read_server(const std::vector<uint8_t>& file, std::vector<uint8_t>& image, std::vector<uint32_t>& relocations)
{
    Reader in{file};
    if (in.u32() != HUNK_HEADER || in.u32() != 0) throw std::string("the server is no plain AmigaDOS executable");
    const uint32_t hunks = in.u32();
    if (hunks != 1 || in.u32() != 0 || in.u32() != 0) throw std::string("the server must be one hunk");
    const uint32_t size = in.u32();
    if ((size & ~HUNK_SIZE_MASK) != 0) throw std::string("the server's hunk asks for a memory type");
    if (in.u32() != HUNK_CODE || in.u32() != size) throw std::string("the server's hunk is no code hunk of its size");
    if (in.at + size * 4 > file.size()) throw std::string("the server's code is cut short");
    image.assign(file.begin() + in.at, file.begin() + in.at + size * 4);
    in.at += size * 4;
    for (;;) {
        const uint32_t type = in.u32();
        if (type == HUNK_END) break;
        if (type != HUNK_RELOC32) throw "hunk type " + std::to_string(type) + " in the server is not handled";
        for (uint32_t count = in.u32(); count != 0; count = in.u32()) {
            if (in.u32() != 0) throw std::string("a relocation to another hunk");
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t offset = in.u32();
                if (offset % 2 != 0 || offset + 4 > image.size()) throw std::string("a relocation outside the code");
                relocations.push_back(offset);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_boot_server STUB.bin SERVER OUTPUT\n");
        return 2;
    }
    try {
        std::vector<uint8_t> code = read_file(argv[1]);
        std::vector<uint8_t> image;
        std::vector<uint32_t> relocations;
        read_server(read_file(argv[2]), image, relocations);

        std::vector<uint8_t> plain;
        put32(plain, uint32_t(relocations.size()));
        for (uint32_t offset : relocations) put32(plain, offset);
        plain.insert(plain.end(), image.begin(), image.end());
        for (uint8_t byte : plain) pack(code, byte);
        code.push_back(ESCAPE);
        code.push_back(STREAM_END);
        // Whole longwords, and a count of them that is no unsafe byte either.
        while (code.size() % 4 != 0) code.push_back(0);
        auto size_unsafe = [&] {
            const uint32_t longwords = uint32_t(code.size() / 4);
            for (int shift = 0; shift < 32; shift += 8) {
                if (unsafe(uint8_t(longwords >> shift))) return true;
            }
            return false;
        };
        while (size_unsafe()) put32(code, 0);

        std::vector<uint8_t> out;
        const uint32_t longwords = uint32_t(code.size() / 4);
        put32(out, HUNK_HEADER);
        put32(out, 0);  // no resident libraries
        put32(out, 1);  // hunk table size
        put32(out, 0);  // first hunk
        put32(out, 0);  // last hunk
        put32(out, longwords);
        put32(out, HUNK_CODE);
        put32(out, longwords);
        out.insert(out.end(), code.begin(), code.end());
        put32(out, HUNK_END);
        for (size_t i = 0; i < out.size(); ++i) {
            if (unsafe(out[i])) {
                throw "byte " + std::to_string(i) + " is XON or XOFF: the unpacker must be changed";
            }
        }
        std::ofstream file(argv[3], std::ios::binary);
        file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
        if (!file.flush()) throw std::string("cannot write ") + argv[3];
    } catch (const std::string& message) {
        std::fprintf(stderr, "make_boot_server: %s\n", message.c_str());
        return 1;
    }
    return 0;
}
