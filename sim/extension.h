// The AMIGA's side of the extended link (docs/link-extension.md): the
// capability record, bursts of checked segments (CRC-32, run-length coding)
// and status records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr std::uint8_t OP_X_DRIVE = 9;
constexpr std::uint8_t OP_X_READ_TRACK = 10;
constexpr std::uint8_t OP_X_WRITE_TRACK = 11;
constexpr std::uint8_t OP_X_GET_FILE = 12;
constexpr std::uint8_t OP_X_PUT_FILE = 13;
constexpr std::uint8_t OP_X_GET_ROM = 14;
constexpr std::uint8_t OP_X_LAST = OP_X_GET_ROM;

constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t CAN = 0x18;

// The question's name: a get file of it asks for the record.
extern const std::string QUESTION_NAME;

constexpr std::uint8_t FEATURE_CHECKED = 0x01;   // version 1's form: not offered
constexpr std::uint8_t FEATURE_BURSTS = 0x20;
constexpr std::uint8_t FEATURE_RLE = 0x02;
constexpr std::uint8_t FEATURE_DRIVES = 0x04;
constexpr std::uint8_t FEATURE_HD = 0x08;
constexpr std::uint8_t FEATURE_READ_BACK = 0x10;

constexpr std::size_t CRC_SIZE = 4;
constexpr int SENDS_MAX = 5;
// A block travels as segments of at most SEGMENT_MAX bytes, all of them in
// one burst, answered once.
constexpr std::size_t SEGMENT_MAX = 1152;
constexpr std::size_t SEGMENTS_MAX = 6;
constexpr std::uint8_t BURST_FLAG = 0x80;
constexpr std::uint8_t NAK_FLAG = 0x40;
constexpr std::uint8_t KIND_BITS = 0xC0;
constexpr std::uint8_t MASK_BITS = 0x3F;
constexpr std::size_t HEADER_SIZE = 3;
constexpr std::uint8_t FORM_NONE = 0;
constexpr std::uint8_t FORM_ALL_WELL = 1;
constexpr std::uint8_t FORM_GIVEN = 2;
constexpr std::size_t LENGTH_SIZE = 2;
constexpr std::uint8_t STATUS_BLOCK = 255;
constexpr std::size_t STATUS_SIZE = 8;

// Status sources and the codes the simulator gives.
constexpr std::uint8_t SOURCE_NONE = 0;
constexpr std::uint8_t SOURCE_TRACKDISK = 1;
constexpr std::uint8_t SOURCE_DOS = 2;
constexpr std::uint8_t SOURCE_SERVER = 3;
constexpr std::uint16_t TDERR_BAD_SEC_SUM = 25;
constexpr std::uint16_t TDERR_WRITE_PROT = 28;
constexpr std::uint16_t TDERR_DISK_CHANGED = 29;
constexpr std::uint16_t TDERR_BAD_UNIT_NUM = 32;
constexpr std::uint16_t ERROR_OBJECT_NOT_FOUND = 205;
constexpr std::uint16_t ERROR_DISK_FULL = 221;
constexpr std::uint16_t SERVER_RANGE = 3;
constexpr std::uint16_t SERVER_REFUSED = 4;

// The drive flags of OP_X_DRIVE's status value (byte 5).
constexpr std::uint8_t DRIVE_DISK_IN = 0x01;
constexpr std::uint8_t DRIVE_PROTECTED = 0x02;

constexpr std::size_t SECTOR_SIZE = 512;
constexpr int SECTORS = 11;
constexpr int HD_SECTORS = 22;

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

// The answer to the question: the capability record, version 2; with hd,
// FEATURE_HD.
std::vector<std::uint8_t> capability_record(bool hd = true);

std::size_t segment_count(std::size_t size);
std::size_t segment_size(std::size_t size, std::size_t segment);

// What every CRC of a burst starts from: the exchange's opcode and
// parameter, the block's number.
struct BurstTag {
    std::uint8_t opcode;
    std::uint8_t parameter;
    std::uint8_t block;
};

// The CRC a segment's bytes continue: the tag, the header, the segment's index.
std::uint32_t segment_crc(const BurstTag& tag, const std::uint8_t* header, std::size_t headerSize, std::size_t segment);

// The burst of a block's segments in present, each run-length coded when
// that is shorter; status: none (empty) or its 8 bytes.
std::vector<std::uint8_t> make_burst(const BurstTag& tag, const std::uint8_t* data, std::size_t size, std::uint8_t present,
                                     const std::vector<std::uint8_t>& status);

// Decodes a run-length payload into exactly size bytes; false otherwise.
bool decode_runs(const std::uint8_t* payload, std::size_t length, std::size_t size, std::vector<std::uint8_t>& out);

// A status's 8 bytes: source, 0, code, value.
std::vector<std::uint8_t> status_record(std::uint8_t source, std::uint16_t code, std::uint32_t value);

}  // namespace sim
