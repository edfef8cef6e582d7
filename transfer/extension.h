// The extended link that this project's own AMIGA servers offer
// (docs/link-extension.md): asked for once a session with a get-file
// exchange of a reserved name, used only when offered.
//
//   extension_load_setting  TOVREL_LINK (auto, seed, extended); false after
//                           a line on standard output for any other value
//   extension_begin         asks the question when not asked since the line
//                           was opened or fell out of step; false, after a
//                           line, when the command must not go ahead
//   extension_forget        the line was opened again or fell out of step
//   link_extended           the AMIGA offered the extension this session
//   link_carries_hd         ... and it carries high-density disks
//   crc32_update            the CRC-32 of IEEE 802.3 over more bytes; start
//                           with CRC32_START, end with crc32_end
//   frames_begin            an exchange opens: its opcode and parameter
//                           begin every CRC of its bursts
//   frame_receive/send      one checked block as a burst of segments,
//                           answered once; the damaged ones sent again
//   status_receive          the status that ends every extended exchange:
//                           the one the last burst or answer brought, or a
//                           status burst of its own
//   status_text             its words: "checksum error (trackdisk 25)"
//   extension_say_resends   the blocks sent again, told once at the end
#pragma once

#include <cstdint>

#include "platform/far_buffer.h"

inline constexpr uint8_t OP_X_DRIVE = 9;
inline constexpr uint8_t OP_X_READ_TRACK = 10;
inline constexpr uint8_t OP_X_WRITE_TRACK = 11;
inline constexpr uint8_t OP_X_GET_FILE = 12;
inline constexpr uint8_t OP_X_PUT_FILE = 13;
inline constexpr uint8_t OP_X_GET_ROM = 14;

inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t CAN = 0x18;

inline constexpr uint32_t CRC32_START = 0xFFFFFFFFu;
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint16_t size);
inline uint32_t crc32_end(uint32_t crc)
{
    return crc ^ 0xFFFFFFFFu;
}

bool extension_load_setting();
// quit goes ahead without the extension even where it is required.
bool extension_begin(bool required);
void extension_forget();
bool link_extended();
bool link_carries_hd();

void frames_begin(uint8_t opcode, uint8_t parameter);

enum class FrameEnd : uint8_t { GOOD, GAVE_UP, FAILED };

// A block of size decoded bytes into buffer; the block's number within its
// exchange.
FrameEnd frame_send(const uint8_t* buffer, uint16_t size, uint8_t sequence);
FrameEnd frame_receive(FarBuffer buffer, uint16_t size, uint8_t sequence);
FrameEnd frame_send(FarBuffer buffer, uint16_t size, uint8_t sequence);

enum class StatusSource : uint8_t { NONE = 0, TRACKDISK = 1, DOS = 2, SERVER = 3 };

struct LinkStatus {
    StatusSource source;
    uint16_t code;
    uint32_t value;
};

inline constexpr uint16_t STATUS_TEXT_SIZE = 64;

bool status_receive(LinkStatus& status);
void status_text(const LinkStatus& status, char (&text)[STATUS_TEXT_SIZE]);

// The count of blocks sent again since the command began: one line when
// there were any; and none counted yet, as a command begins.
void extension_say_resends();
void extension_say_resends_reset();
