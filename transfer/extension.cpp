#include "transfer/extension.h"

#include "platform/console.h"
#include "platform/pc.h"
#include "platform/system.h"
#include "platform/text.h"
#include "serial/link.h"
#include "transfer/protocol.h"

namespace {

const char* const LINK_SETTING = "TOVREL_LINK";

enum class LinkChoice : uint8_t { AUTO, SEED, EXTENDED };
const char* const CHOICE_NAMES[] = {"auto", "seed", "extended"};
inline constexpr uint8_t CHOICE_COUNT = 3;
LinkChoice choice = LinkChoice::AUTO;

// Whether the question was asked since the line was opened or fell out of
// step, and what the answer was.
bool asked = false;
bool offered = false;
uint8_t features = 0;

// The question: a get-file exchange of a name no AMIGA file bears.
inline constexpr uint8_t QUESTION_NAME[] = {0x01, 't', 'o', 'v', 'r', 'e', 'l', '.', 'l', 'i', 'n', 'k'};
inline constexpr uint16_t QUESTION_NAME_SIZE = sizeof QUESTION_NAME;
inline constexpr uint16_t SIZE_BYTES = 4;

// The capability record.
inline constexpr uint32_t RECORD_MAGIC = 0x5456584Cu;  // "TVXL"
inline constexpr uint16_t RECORD_MAGIC_SIZE = 4;
inline constexpr uint16_t RECORD_VERSION_AT = 4;
inline constexpr uint16_t RECORD_FEATURES_AT = 5;
inline constexpr uint16_t RECORD_SIZE_MIN = 16;
inline constexpr uint16_t RECORD_SIZE_MAX = 64;
inline constexpr uint16_t CRC_SIZE = 4;
inline constexpr uint16_t CHUNK_SIZE = 64;
// The exchanges in bursts answered once (version 2); a server that sets only
// bit 0, the form of version 1 with an answer to every frame, is spoken to
// in the seed protocol.
inline constexpr uint8_t FEATURE_BURSTS = 0x20;
inline constexpr uint8_t RECORD_VERSION_BURSTS = 2;
inline constexpr uint8_t FEATURE_HD = 0x08;

inline constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;
inline constexpr uint16_t BITS_PER_BYTE = 8;


uint32_t bytes_to_number(const uint8_t* bytes, uint16_t count)
{
    uint32_t value = 0;
    for (uint16_t i = 0; i < count; ++i) {
        value = (value << BITS_PER_BYTE) | bytes[i];
    }
    return value;
}

// The record is valid when it is ours, of a version we read, and whole.
bool record_valid(const uint8_t* record, uint16_t size)
{
    if (size < RECORD_SIZE_MIN || size > RECORD_SIZE_MAX) {
        return false;
    }
    if (bytes_to_number(record, RECORD_MAGIC_SIZE) != RECORD_MAGIC) {
        return false;
    }
    const uint32_t crc = crc32_end(crc32_update(CRC32_START, record, static_cast<uint16_t>(size - CRC_SIZE)));
    return record[RECORD_VERSION_AT] >= RECORD_VERSION_BURSTS && (record[RECORD_FEATURES_AT] & FEATURE_BURSTS) != 0
        && bytes_to_number(record + size - CRC_SIZE, CRC_SIZE) == crc;
}

// Takes an answer that is no record, block by block as any file, so that
// the server ends its exchange in step.
bool take_other_answer(uint32_t size)
{
    uint8_t chunk[CHUNK_SIZE];
    while (size != 0) {
        uint16_t block = size < TRACK_SIZE ? static_cast<uint16_t>(size) : TRACK_SIZE;
        size -= block;
        while (block != 0) {
            const uint16_t piece = block < CHUNK_SIZE ? block : CHUNK_SIZE;
            if (!receive_block(chunk, piece)) {
                return false;
            }
            block = static_cast<uint16_t>(block - piece);
        }
        send_byte(ACK);
    }
    return true;
}

// The question; false when an exchange of it failed.
bool ask()
{
    offered = false;
    if (!open_exchange(OP_GET_FILE, static_cast<uint8_t>(QUESTION_NAME_SIZE))) {
        return false;
    }
    reset_input();
    uint8_t answer[RECORD_SIZE_MAX];
    if (!send_block(QUESTION_NAME, QUESTION_NAME_SIZE) || !wait_ack() || !receive_block(answer, SIZE_BYTES)) {
        return false;
    }
    send_byte(ACK);
    const uint32_t size = bytes_to_number(answer, SIZE_BYTES);
    if (size < RECORD_SIZE_MIN || size > RECORD_SIZE_MAX) {
        return take_other_answer(size);
    }
    if (!receive_block(answer, static_cast<uint16_t>(size))) {
        return false;
    }
    send_byte(ACK);
    offered = record_valid(answer, static_cast<uint16_t>(size));
    features = offered ? answer[RECORD_FEATURES_AT] : 0;
    return true;
}

} // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint16_t size)
{
    // Bit by bit: TOVREL.COM has no room for a table.
    for (uint16_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (uint16_t bit = 0; bit < BITS_PER_BYTE; ++bit) {
            crc = (crc >> 1) ^ (CRC32_POLYNOMIAL & (0u - (crc & 1u)));
        }
    }
    return crc;
}

bool extension_load_setting()
{
    asked = false;
    offered = false;
    const char* setting = system_setting(LINK_SETTING);
    choice = LinkChoice::AUTO;
    if (setting == nullptr || setting[0] == '\0') {
        return true;
    }
    for (uint8_t i = 0; i < CHOICE_COUNT; ++i) {
        if (text_equal(setting, CHOICE_NAMES[i])) {
            choice = static_cast<LinkChoice>(i);
            return true;
        }
    }
    // A long value is cut by the buffer.
    char text[FORMAT_BUFFER_SIZE];
    text_print(text, FORMAT_BUFFER_SIZE, "%s must be auto, seed or extended: \"%s\"\n", LINK_SETTING, setting);
    system_print(text);
    return false;
}

bool extension_begin(bool required)
{
    extension_say_resends_reset();
    if (choice == LinkChoice::SEED) {
        return true;
    }
    if (!asked) {
        if (!ask()) {
            return false;
        }
        asked = true;
    }
    if (!offered && required && choice == LinkChoice::EXTENDED) {
        write_final_line("No extended link from the AMIGA (TOVREL_LINK=extended).");
        return false;
    }
    return true;
}

void extension_forget()
{
    asked = false;
    offered = false;
}

bool link_extended()
{
    return offered;
}

bool link_carries_hd()
{
    return offered && (features & FEATURE_HD) != 0;
}

