// hunk_writer: turns the server's linked ELF file (one section .text at
// address 0, linked with --emit-relocs) into an AmigaDOS executable:
//
//   HUNK_HEADER  no resident libraries, one hunk (0 to 0), its size in longwords
//   HUNK_CODE    the size again, then the section's bytes padded to a longword
//   HUNK_RELOC32 only when the code holds absolute addresses: their offsets,
//                to which the loader adds the hunk's address
//   HUNK_END
//
// Usage: hunk_writer INPUT.elf OUTPUT
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t HUNK_CODE = 0x3E9;
constexpr uint32_t HUNK_RELOC32 = 0x3EC;
constexpr uint32_t HUNK_END = 0x3F2;
constexpr uint32_t HUNK_HEADER = 0x3F3;

// ELF, 32-bit big-endian (m68k).
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHF_ALLOC = 2;
constexpr uint16_t SHN_ABS = 0xFFF1;
constexpr uint8_t R_68K_NONE = 0;
constexpr uint8_t R_68K_32 = 1;
constexpr uint8_t R_68K_PC32 = 4;
constexpr uint8_t R_68K_PC16 = 5;
constexpr uint8_t R_68K_PC8 = 6;
constexpr size_t SECTION_HEADER_SIZE = 40;
constexpr size_t SYMBOL_SIZE = 16;
constexpr size_t RELA_SIZE = 12;

// The fields follow the order of the first eight words of an ELF section header, and make_hunk
// fills them by position, so reordering them would silently mix up the values.
struct Section {
    uint32_t name, type, flags, address, offset, size, link, info;
};

class Elf {
public:
    explicit Elf(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // Puts the value together from its most significant byte down, so the result is the same
    // whatever the byte order of the machine that runs the tool. A read past the end throws.
    uint32_t u32(size_t at) const
    {
        check(at, 4);
        return uint32_t(bytes_[at]) << 24 | uint32_t(bytes_[at + 1]) << 16 | uint32_t(bytes_[at + 2]) << 8 |
               bytes_[at + 3];
    }
    uint16_t u16(size_t at) const
    {
        check(at, 2);
        return uint16_t(bytes_[at] << 8 | bytes_[at + 1]);
    }
    // The pointer leads into the Elf's own bytes and is good only while that object lives.
    const uint8_t* at(size_t offset, size_t size) const
    {
        check(offset, size);
        return bytes_.data() + offset;
    }
    void check(size_t at, size_t size) const
    {
        // A range that ends exactly at the last byte passes: in a 52-byte file, 2 bytes at offset
        // 50 are accepted, 4 are not.
        if (at + size > bytes_.size()) {
            throw std::string("the ELF file is truncated");
        }
    }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    // The shift is signed because the loop ends when it drops below 0. HUNK_HEADER goes out as 00
    // 00 03 F3.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(value >> shift));
    }
}

// Checks the ELF header, reads the section table, picks the one loaded section, collects the
// offsets of its absolute addresses and then writes the hunks. Whatever a single hunk can't
// express is refused with a thrown std::string, which main prints.
std::vector<uint8_t> make_hunk(const Elf& elf)
{
    static const uint8_t MAGIC[] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 2 /* big-endian */};
    // 52 bytes is the size of a 32-bit ELF header, so the three header fields read below lie
    // inside the file.
    if (elf.size() < 52 || std::memcmp(elf.at(0, sizeof(MAGIC)), MAGIC, sizeof(MAGIC)) != 0) {
        throw std::string("not a 32-bit big-endian ELF file");
    }
    uint32_t sectionTable = elf.u32(32);
    uint16_t sectionCount = elf.u16(48);
    uint16_t namesIndex = elf.u16(50);
    std::vector<Section> sections;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        size_t h = sectionTable + i * SECTION_HEADER_SIZE;
        sections.push_back({elf.u32(h), elf.u32(h + 4), elf.u32(h + 8), elf.u32(h + 12), elf.u32(h + 16),
                            elf.u32(h + 20), elf.u32(h + 24), elf.u32(h + 28)});
    }
    // A section's name is an offset into the string table section that namesIndex selects.
    auto name_of = [&](const Section& s) {
        const Section& names = sections.at(namesIndex);
        const char* text = reinterpret_cast<const char*>(elf.at(names.offset + s.name, 1));
        return std::string(text);
    };

    int textIndex = -1;
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        // Symbol tables, debug data and relocation tables don't carry SHF_ALLOC, so they are
        // passed over here, as are empty sections.
        if ((s.flags & SHF_ALLOC) == 0 || s.size == 0) {
            continue;
        }
        if (name_of(s) != ".text" || textIndex >= 0) {
            throw "unexpected loaded section " + name_of(s) + ": the linker script must put everything in .text";
        }
        textIndex = int(i);
    }
    if (textIndex < 0) {
        throw std::string("no .text section");
    }
    const Section& text = sections[textIndex];
    // With the section at 0, each absolute address in the code equals its offset from the start of
    // the hunk, which is what the loader's addition relies on.
    if (text.address != 0) {
        throw std::string(".text must be linked at address 0");
    }
    std::vector<uint8_t> code(elf.at(text.offset, text.size), elf.at(text.offset, text.size) + text.size);
    // Hunk sizes are counted in longwords: 10 bytes of code become 12, written as 3.
    while (code.size() % 4 != 0) {
        code.push_back(0);
    }

    std::vector<uint32_t> relocations;
    for (const Section& s : sections) {
        // For a relocation table, info is the index of the section it applies to and link, used
        // below, that of its symbol table.
        if (s.type != SHT_RELA || int(s.info) != textIndex) {
            continue;
        }
        const Section& symbols = sections.at(s.link);
        if (symbols.type != SHT_SYMTAB) {
            throw std::string("relocations without a symbol table");
        }
        for (uint32_t r = 0; r < s.size / RELA_SIZE; ++r) {
            size_t at = s.offset + r * RELA_SIZE;
            uint32_t offset = elf.u32(at);
            uint32_t info = elf.u32(at + 4);
            // The low byte of info is the type and the upper 24 bits the symbol's index:
            // 0x00000501 is type 1 against symbol 5.
            uint8_t type = uint8_t(info);
            uint32_t symbol = info >> 8;
            switch (type) {
            case R_68K_NONE:
            case R_68K_PC32:
            case R_68K_PC16:
            case R_68K_PC8:
                break;   // position-independent already
            case R_68K_32: {
                // The index of the symbol's section is the last halfword, at offset 14, of its
                // 16-byte entry.
                uint16_t shndx = elf.u16(symbols.offset + symbol * SYMBOL_SIZE + 14);
                // No symbol, or one with a fixed value such as a hardware address, means that the
                // longword must stay as it is wherever the hunk is loaded. The entry's addend
                // isn't needed, as the linker has already stored the final value in the code.
                if (symbol != 0 && shndx != SHN_ABS) {
                    if (offset + 4 > code.size() || offset % 2 != 0) {
                        throw std::string("a 32-bit relocation outside the code or at an odd offset");
                    }
                    relocations.push_back(offset);
                }
                break;
            }
            // An absolute 16-bit address, for example, ends here, because HUNK_RELOC32 adjusts
            // whole longwords.
            default:
                throw "relocation type " + std::to_string(type) + " cannot be expressed in a hunk file";
            }
        }
    }

    uint32_t longwords = uint32_t(code.size() / 4);
    std::vector<uint8_t> out;
    put32(out, HUNK_HEADER);
    put32(out, 0);   // the (empty) list of resident library names
    put32(out, 1);   // hunk table size
    put32(out, 0);   // first hunk
    put32(out, 0);   // last hunk
    put32(out, longwords);
    put32(out, HUNK_CODE);
    put32(out, longwords);
    out.insert(out.end(), code.begin(), code.end());
    if (!relocations.empty()) {
        put32(out, HUNK_RELOC32);
        put32(out, uint32_t(relocations.size()));
        put32(out, 0);   // in hunk 0
        for (uint32_t offset : relocations) {
            put32(out, offset);
        }
        // A count of 0 ends the list of relocation groups.
        put32(out, 0);
    }
    put32(out, HUNK_END);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: hunk_writer INPUT.elf OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "hunk_writer: cannot read " << argv[1] << "\n";
        return 1;
    }
    try {
        Elf elf(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
        // The hunk is complete before the output is opened, so a refused input doesn't truncate an
        // existing file.
        std::vector<uint8_t> hunk = make_hunk(elf);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(hunk.data()), std::streamsize(hunk.size()));
        if (!out) {
            std::cerr << "hunk_writer: cannot write " << argv[2] << "\n";
            return 1;
        }
    } catch (const std::string& message) {
        std::cerr << "hunk_writer: " << argv[1] << ": " << message << "\n";
        return 1;
    }
    return 0;
}
