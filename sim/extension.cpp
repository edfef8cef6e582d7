#include "sim/extension.h"

#include <algorithm>
#include <array>

namespace sim {

const std::string QUESTION_NAME = std::string("\x01") + "tovrel.link";

namespace {

constexpr std::uint32_t POLYNOMIAL = 0xEDB88320u;
constexpr std::uint8_t RECORD_VERSION = 1;
constexpr std::uint32_t SERVER_VERSION = 1;
constexpr std::uint8_t RUN_FLAG = 0x80;
constexpr std::size_t RUN_MIN = 3;
constexpr std::size_t RUN_MAX = 0x7f + RUN_MIN;
constexpr std::size_t LITERAL_MAX = 0x80;

const std::array<std::uint32_t, 256>& crc_table()
{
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
            i += run;
            continue;
        }
        put_literals(out, data + literalStart, i - literalStart);
        out.push_back(static_cast<std::uint8_t>(RUN_FLAG + run - RUN_MIN));
        out.push_back(data[i]);
        i += run;
        literalStart = i;
    }
    put_literals(out, data + literalStart, size - literalStart);
    return out;
}

void put_crc(std::vector<std::uint8_t>& frame)
{
    put_number(frame, crc32(frame.data(), frame.size()), CRC_SIZE);
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc)
{
    const auto& table = crc_table();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

std::vector<std::uint8_t> capability_record(bool hd)
{
    const std::uint8_t features = FEATURE_CHECKED | FEATURE_RLE | FEATURE_READ_BACK | (hd ? FEATURE_HD : 0);
    std::vector<std::uint8_t> record = {'T', 'V', 'X', 'L', RECORD_VERSION, features, 0x01, 0};
    put_number(record, SERVER_VERSION, 4);
    put_crc(record);
    return record;
}

std::vector<std::uint8_t> make_frame(std::uint8_t sequence, const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> runs = encode_runs(data, size);
    const bool coded = runs.size() < size;
    const std::size_t length = coded ? runs.size() : size;
    std::vector<std::uint8_t> frame = {sequence, coded ? CODING_RUNS : CODING_RAW};
    put_number(frame, static_cast<std::uint32_t>(length), 2);
    if (coded) {
        frame.insert(frame.end(), runs.begin(), runs.end());
    } else {
        frame.insert(frame.end(), data, data + size);
    }
    put_crc(frame);
    return frame;
}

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
            if (i >= length || out.size() + count > size) {
                return false;
            }
            out.insert(out.end(), count, payload[i++]);
        }
    }
    return out.size() == size;
}

std::vector<std::uint8_t> status_record(std::uint8_t source, std::uint16_t code, std::uint32_t value)
{
    std::vector<std::uint8_t> record = {source, 0};
    put_number(record, code, 2);
    put_number(record, value, 4);
    // Raw: eight bytes gain nothing by coding.
    std::vector<std::uint8_t> frame = {STATUS_SEQUENCE, CODING_RAW, 0, static_cast<std::uint8_t>(STATUS_SIZE)};
    frame.insert(frame.end(), record.begin(), record.end());
    put_crc(frame);
    return frame;
}

}  // namespace sim
