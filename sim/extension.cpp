/*
 * Builds and decodes the binary records of the extended link. A block is cut into segments, those
 * that shrink are run-length coded, and a burst carries a header followed by the chosen segments,
 * each with its CRC. That CRC also covers the exchange's tag and the segment's index, which are
 * not sent, so a segment taken for another one fails the check. Multi-byte numbers go out high
 * byte first. The CRC table, built on first use, is the only thing worked out once and shared
 * between calls.
 */
#include "sim/extension.h"

#include <algorithm>
#include <array>

namespace sim {

const std::string QUESTION_NAME = std::string("\x01") + "tovrel.link";

namespace {

// The CRC-32 polynomial in reflected form, which is why the code shifts right and tests the low
// bit.
constexpr std::uint32_t POLYNOMIAL = 0xEDB88320u;
constexpr std::uint8_t RECORD_VERSION = 2;
constexpr std::uint32_t SERVER_VERSION = 1;
// A control byte below this announces literals, their count less 1; from here up it announces a
// run, its length less RUN_MIN.
constexpr std::uint8_t RUN_FLAG = 0x80;
// A run costs two bytes, so two equal bytes would save nothing.
constexpr std::size_t RUN_MIN = 3;
constexpr std::size_t RUN_MAX = 0x7f + RUN_MIN;
constexpr std::size_t LITERAL_MAX = 0x80;

const std::array<std::uint32_t, 256>& crc_table()
{
    // Entry n is the CRC state of the single byte n after its eight bit steps, so crc32 can take a
    // whole byte at a time.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? (c >> 1) ^ POLYNOMIAL : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    return table;
}

void put_number(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// 300 bytes go out as pieces of 128, 128 and 44 with control bytes 0x7F, 0x7F and 0x2B. A count of
// 0 writes nothing, so callers need not check.
void put_literals(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t count)
{
    while (count > 0) {
        std::size_t piece = std::min(count, LITERAL_MAX);
        out.push_back(static_cast<std::uint8_t>(piece - 1));
        out.insert(out.end(), data, data + piece);
        data += piece;
        count -= piece;
    }
}

// Bytes from literalStart to i are waiting to be written as literals. A long enough run flushes
// them first, which keeps the order: A B B B B becomes 00 A 81 B.
std::vector<std::uint8_t> encode_runs(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> out;
    std::size_t literalStart = 0;
    std::size_t i = 0;
    while (i < size) {
        std::size_t run = 1;
        while (i + run < size && run < RUN_MAX && data[i + run] == data[i]) {
            ++run;
        }
        if (run < RUN_MIN) {
            // Too short for a run: literalStart stays, so these bytes join the waiting literals.
            i += run;
            continue;
        }
        put_literals(out, data + literalStart, i - literalStart);
        // The longest run, 130, gives 0x80 + 130 - 3 = 0xFF, which still fits the byte.
        out.push_back(static_cast<std::uint8_t>(RUN_FLAG + run - RUN_MIN));
        out.push_back(data[i]);
        i += run;
        literalStart = i;
    }
    put_literals(out, data + literalStart, size - literalStart);
    return out;
}

void put_crc(std::vector<std::uint8_t>& record)
{
    // The CRC is worked out before it is appended, so it covers just the bytes already there.
    put_number(record, crc32(record.data(), record.size()), CRC_SIZE);
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc)
{
    const auto& table = crc_table();
    // Inverted on entry and on return, so an earlier result passed as crc continues that
    // calculation as if both pieces were one.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

std::vector<std::uint8_t> capability_record(bool hd)
{
    const std::uint8_t features = FEATURE_BURSTS | FEATURE_RLE | FEATURE_READ_BACK | (hd ? FEATURE_HD : 0);
    std::vector<std::uint8_t> record = {'T', 'V', 'X', 'L', RECORD_VERSION, features, 0x01, 0};
    put_number(record, SERVER_VERSION, 4);
    put_crc(record);
    return record;
}

std::size_t segment_count(std::size_t size)
{
    // An empty block still has one segment, so its burst carries a CRC. 1152 bytes make one
    // segment, 1153 make two.
    return size == 0 ? 1 : (size + SEGMENT_MAX - 1) / SEGMENT_MAX;
}

std::size_t segment_size(std::size_t size, std::size_t segment)
{
    // segment must be below segment_count(size), or the subtraction wraps. Of 5632 bytes, segment
    // 4 gets 5632 - 4608 = 1024.
    return std::min(SEGMENT_MAX, size - segment * SEGMENT_MAX);
}

std::uint32_t segment_crc(const BurstTag& tag, const std::uint8_t* header, std::size_t headerSize, std::size_t segment)
{
    const std::uint8_t start[] = {tag.opcode, tag.parameter, tag.block};
    const auto index = static_cast<std::uint8_t>(segment);
    // Reads from the inside out: tag, then header, then index. A receiver has to feed them in the
    // same order.
    return crc32(&index, 1, crc32(header, headerSize, crc32(start, sizeof start)));
}

// Bit s of present selects segment s, so a burst can carry just some of them. The block may have
// at most SEGMENTS_MAX segments, as the bits above those are flags.
std::vector<std::uint8_t> make_burst(const BurstTag& tag, const std::uint8_t* data, std::size_t size, std::uint8_t present,
                                     const std::vector<std::uint8_t>& status)
{
    std::vector<std::vector<std::uint8_t>> coded(segment_count(size));
    std::uint8_t codedMask = 0;
    for (std::size_t s = 0; s < coded.size(); ++s) {
        const std::size_t part = segment_size(size, s);
        coded[s] = encode_runs(data + s * SEGMENT_MAX, part);
        // Coding must be strictly shorter; on a tie the plain bytes go out. Segments not sent get
        // no bit.
        if ((present >> s & 1u) != 0 && coded[s].size() < part) {
            codedMask = static_cast<std::uint8_t>(codedMask | 1u << s);
        }
    }
    // all_of is true for an empty list, hence the first test. A status of zeros travels as the
    // form byte alone.
    const bool allWell = !status.empty() && std::all_of(status.begin(), status.end(), [](std::uint8_t b) { return b == 0; });
    const std::uint8_t form = status.empty() ? FORM_NONE : allWell ? FORM_ALL_WELL : FORM_GIVEN;
    std::vector<std::uint8_t> burst;
    burst.reserve(HEADER_SIZE + STATUS_SIZE + size + SEGMENTS_MAX * (LENGTH_SIZE + CRC_SIZE));
    burst.push_back(static_cast<std::uint8_t>(BURST_FLAG | present));
    burst.push_back(codedMask);
    burst.push_back(form);
    if (form == FORM_GIVEN) {
        for (std::uint8_t b : status) {
            burst.push_back(b);
        }
    }
    // Copied before the segments are added, so each CRC covers the flags and any status bytes but
    // no other segment.
    const std::vector<std::uint8_t> header = burst;
    for (std::size_t s = 0; s < coded.size(); ++s) {
        if ((present >> s & 1u) == 0) {
            continue;
        }
        // Marks the start of the length prefix too, so the CRC protects it along with the coded
        // bytes.
        const std::size_t at = burst.size();
        if (codedMask >> s & 1u) {
            put_number(burst, static_cast<std::uint32_t>(coded[s].size()), LENGTH_SIZE);
            burst.insert(burst.end(), coded[s].begin(), coded[s].end());
        } else {
            burst.insert(burst.end(), data + s * SEGMENT_MAX, data + s * SEGMENT_MAX + segment_size(size, s));
        }
        const std::uint32_t crc =
            crc32(burst.data() + at, burst.size() - at, segment_crc(tag, header.data(), header.size(), s));
        put_number(burst, crc, CRC_SIZE);
    }
    return burst;
}

// Lengths are checked before each copy, so a damaged payload neither reads past its end nor grows
// out beyond size. After false, out may hold a partial result.
bool decode_runs(const std::uint8_t* payload, std::size_t length, std::size_t size, std::vector<std::uint8_t>& out)
{
    out.clear();
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t control = payload[i++];
        if (control < RUN_FLAG) {
            const std::size_t count = control + 1u;
            if (i + count > length || out.size() + count > size) {
                return false;
            }
            out.insert(out.end(), payload + i, payload + i + count);
            i += count;
        } else {
            const std::size_t count = control - RUN_FLAG + RUN_MIN;
            // Catches a run control byte that ends the payload without the byte to repeat.
            if (i >= length || out.size() + count > size) {
                return false;
            }
            out.insert(out.end(), count, payload[i++]);
        }
    }
    // A payload that ends early is refused as well.
    return out.size() == size;
}

std::vector<std::uint8_t> status_record(std::uint8_t source, std::uint16_t code, std::uint32_t value)
{
    std::vector<std::uint8_t> record = {source, 0};
    put_number(record, code, 2);
    put_number(record, value, 4);
    return record;
}

}  // namespace sim
