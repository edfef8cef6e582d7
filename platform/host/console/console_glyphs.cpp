/*
 * Translates between bytes of the PC's character set and Unicode, in both directions, over
 * constant tables indexed by code. Outward, a byte picks a code point and put_utf8 encodes it;
 * inward, decode_utf8 checks and reads a sequence and high_byte_of searches HIGH_GLYPHS for it, so
 * the place in the table is the byte. No state is kept between calls. console_glyph and put_utf8
 * append to the caller's string, while console_pc_name clears its output first.
 */
#include "platform/host/console/console_glyphs.h"

#include <initializer_list>

namespace {

// What the PC's text screen shows for the codes below 32.
constexpr uint16_t LOW_GLYPHS[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

// The upper half of the PC's character set.
constexpr uint16_t HIGH_GLYPHS[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr uint16_t HOUSE_GLYPH = 0x2302; // code 127

// Three bytes are the longest form needed because point has 16 bits. The house glyph 0x2302
// becomes E2 8C 82: the top 4 bits, then 6, then 6.
void put_utf8(uint16_t point, std::string& out)
{
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

} // namespace

uint16_t console_glyph_point(uint8_t byte)
{
    if (byte < 32) {
        return LOW_GLYPHS[byte];
    }
    if (byte < 127) {
        return byte;
    }
    if (byte == 127) {
        return HOUSE_GLYPH;
    }
    return HIGH_GLYPHS[byte - 128];
}

void console_glyph(uint8_t byte, bool utf8, std::string& out)
{
    // 127 is left out of the plain range because it is a control code, although it lies below 128.
    if (byte >= 32 && byte < 127) {
        out += static_cast<char>(byte);
    } else if (utf8) {
        put_utf8(console_glyph_point(byte), out);
    } else {
        // Byte 0 is a space here too, as LOW_GLYPHS[0] makes it in UTF-8, so empty cells don't
        // fill with question marks.
        out += byte == 0 ? ' ' : GLYPH_UNSHOWN;
    }
}

bool console_locale_is_utf8(const char* lcAll, const char* lcCtype, const char* lang)
{
    const char* chosen = nullptr;
    // The first value that isn't empty decides alone, even when it names no UTF-8: "C" in lcAll
    // gives false whatever lang holds.
    for (const char* value : {lcAll, lcCtype, lang}) {
        if (value != nullptr && *value != '\0') {
            chosen = value;
            break;
        }
    }
    if (chosen == nullptr) {
        return false;
    }
    std::string lowered;
    for (const char* p = chosen; *p != '\0'; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        // Dropping hyphens after lowering the case lets one search match both "en_US.UTF-8" and
        // "en_US.utf8".
        if (c != '-') {
            lowered += c;
        }
    }
    return lowered.find("utf8") != std::string::npos;
}

namespace {

constexpr uint8_t HIGH_FIRST = 128;

// The code point of the UTF-8 sequence at text, and its length; 0 when the
// bytes there are no well-formed sequence.
int decode_utf8(const unsigned char* text, uint32_t& point)
{
    unsigned char lead = text[0];
    int length = console_utf8_length(lead);
    if (length == 0) {
        return 0;
    }
    // The shift leaves just the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    point = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        // The closing zero byte fails this test as well, so a sequence cut short by the end of the
        // text is never read past it.
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (text[i] & 0x3F);
    }
    // The smallest point that needs each length, indexed by length. It turns down overlong forms:
    // E0 80 80 decodes to 0, below 0x800. The next line also refuses surrogates and points past
    // the Unicode range, such as F4 90 80 80 (0x110000). By then point has been written, so
    // callers must go by the returned length.
    const uint32_t shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
    bool valid = point >= shortest[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    return valid ? length : 0;
}

// byte is left untouched when nothing matches. The glyphs of codes below 32 aren't searched, so a
// point found only in LOW_GLYPHS gives false.
bool high_byte_of(uint32_t point, uint8_t& byte)
{
    for (int i = 0; i < 128; ++i) {
        if (HIGH_GLYPHS[i] == point) {
            byte = static_cast<uint8_t>(HIGH_FIRST + i);
            return true;
        }
    }
    return false;
}

} // namespace

// C0 and C1 could only begin overlong forms, and F5 upward only points beyond Unicode, so they
// give 0. ASCII gives 0 too, which is why console_pc_name takes it out before decoding.
int console_utf8_length(uint8_t lead)
{
    if (lead >= 0xF0 && lead < 0xF5) {
        return 4;
    }
    if (lead >= 0xE0 && lead < 0xF0) {
        return 3;
    }
    return lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
}

int console_utf8_point(const char* text, uint32_t& point)
{
    return decode_utf8(reinterpret_cast<const unsigned char*>(text), point);
}

bool console_pc_byte(uint32_t point, uint8_t& byte)
{
    // Code 127 sits outside HIGH_GLYPHS, so the search below would miss it.
    if (point == HOUSE_GLYPH) {
        byte = 127;
        return true;
    }
    return high_byte_of(point, byte);
}

bool console_pc_name(const char* host, std::string& pc)
{
    pc.clear();
    bool whole = true;
    const auto* at = reinterpret_cast<const unsigned char*>(host);
    while (*at != 0) {
        if (*at < HIGH_FIRST) {
            pc += static_cast<char>(*at++);
            continue;
        }
        uint32_t point = 0;
        uint8_t byte = 0;
        int length = decode_utf8(at, point);
        // high_byte_of doesn't know the house, so that character counts as having no byte here;
        // console_host_name likewise passes byte 127 through unchanged.
        if (length > 0 && high_byte_of(point, byte)) {
            pc += static_cast<char>(byte);
        } else {
            pc += GLYPH_UNSHOWN;
            whole = false;
        }
        // A well-formed character without a byte is skipped whole and leaves one mark: the euro
        // sign's three bytes give a single '?'. After a malformed byte only that byte is skipped,
        // so decoding picks up again at the next good lead.
        at += length > 0 ? length : 1;
    }
    return whole;
}

std::string console_host_name(const std::string& pc)
{
    std::string host;
    for (char c : pc) {
        // char may be signed, and a negative value would fail the comparison with HIGH_FIRST.
        auto byte = static_cast<uint8_t>(c);
        if (byte >= HIGH_FIRST) {
            put_utf8(HIGH_GLYPHS[byte - HIGH_FIRST], host);
        } else {
            host += c;
        }
    }
    return host;
}
