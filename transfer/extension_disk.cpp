/*
 * Runs the disk side of the extended link: it chooses a drive, moves tracks as blocks of
 * TRACK_SIZE and gathers the failed ones for one report at the end. A command calls x_disk_begin,
 * then x_select_drive, then reads or writes its tracks, then calls x_disk_report. The list of
 * failures and the sector count of the chosen disk are shared between these calls. A track that
 * failed on the disk still makes the track functions answer true, since it only goes into the
 * list; false means that the exchange itself broke off.
 */
#include "transfer/extension_disk.h"

#include "platform/console.h"
#include "platform/text.h"
#include "transfer/extension.h"
#include "transfer/protocol.h"

namespace {

inline constexpr uint16_t SECTOR_SIZE = 512;
inline constexpr uint16_t SECTORS = TRACK_SIZE / SECTOR_SIZE;
inline constexpr uint16_t HD_SECTORS = HD_TRACK_SIZE / SECTOR_SIZE;
// How many failed tracks the end of a command names one by one.
inline constexpr uint16_t NAMED_MAX = 12;
inline constexpr uint16_t LINE_SIZE = 120;

// Goes with StatusSource::SERVER when the blocks of a track were given up on this side, so that
// status_text has words for it.
inline constexpr uint16_t DAMAGED_ON_LINE = 1;
// OP_X_DRIVE's value: sectors a track, drive flags, tracks.
inline constexpr uint16_t SECTORS_SHIFT = 24;
inline constexpr uint32_t SECTORS_MASK = 0xFF;
inline constexpr uint16_t FLAGS_SHIFT = 16;
inline constexpr uint32_t FLAGS_MASK = 0xFF;
inline constexpr uint32_t FLAG_DISK_IN = 0x01;
inline constexpr uint32_t FLAG_PROTECTED = 0x02;

struct FailedTrack {
    int16_t track;
    uint32_t sectors;   // the mask of what could not be read; all for a write
    LinkStatus status;
};

FailedTrack failed[NAMED_MAX];
uint16_t failedCount = 0;
// The sectors of a track of the disk in hand, and the mask of them all.
uint16_t trackSectors = SECTORS;

uint32_t all_sectors()
{
    // One bit a sector, sector 0 lowest: 11 sectors give (1 << 11) - 1 = 0x7FF.
    return (1ul << trackSectors) - 1;
}

void note_failed(int16_t track, uint32_t sectors, const LinkStatus& status)
{
    if (failedCount < NAMED_MAX) {
        failed[failedCount] = {track, sectors, status};
    }
    // Counts on when the list is full, so the report can tell how many went unnamed: 15 failures
    // leave 12 named and "... and 3 tracks more."
    ++failedCount;
}

// "sector 4", "sectors 4 and 5", "sectors 1, 4 and 5"
uint16_t sectors_text(char* text, uint16_t size, uint32_t mask)
{
    // The number of sectors must be known before the first is printed: it decides the plural and
    // where " and " goes.
    uint16_t count = 0;
    for (uint16_t s = 0; s < trackSectors; ++s) {
        count = static_cast<uint16_t>(count + ((mask >> s) & 1u));
    }
    uint16_t length = text_print(text, size, count == 1 ? "sector" : "sectors");
    uint16_t shown = 0;
    for (uint16_t s = 0; s < trackSectors; ++s) {
        if ((mask >> s) & 1u) {
            ++shown;
            // Mask 0x32 holds sectors 1, 4 and 5: the first gets " ", the second ", ", the third "
            // and ". The test for the first comes before that for the last, as a single sector is
            // both.
            const char* before = shown == 1 ? " " : shown == count ? " and " : ", ";
            length = static_cast<uint16_t>(length + text_print(text + length, static_cast<uint16_t>(size - length), "%s%d",
                                                               before, static_cast<int16_t>(s)));
        }
    }
    return length;
}

} // namespace

void x_disk_begin()
{
    // The old entries may stay: the report reads no further than failedCount.
    failedCount = 0;
}

// Sets trackSize, and the sector count behind the masks, only when it answers true; after false
// the caller's trackSize is as it was.
bool x_select_drive(int16_t unit, bool writing, uint16_t& trackSize)
{
    if (!open_exchange(OP_X_DRIVE, static_cast<uint8_t>(unit))) {
        return false;
    }
    LinkStatus status;
    if (!status_receive(status)) {
        return false;
    }
    char words[STATUS_TEXT_SIZE];
    // A value of 0x0B010050 gives 11 sectors and flags 0x01: a disk is in and it is not
    // write-protected. The low 16 bits, the tracks, are not used here.
    const uint32_t flags = (status.value >> FLAGS_SHIFT) & FLAGS_MASK;
    const uint16_t sectors = static_cast<uint16_t>((status.value >> SECTORS_SHIFT) & SECTORS_MASK);
    const char* nothing = writing ? "written" : "read";
    bool usable = false;
    // The order matters: the value is looked at only when the status reports no error, and
    // protection and track size only when a disk is in.
    if (status.source != StatusSource::NONE) {
        status_text(status, words);
        console_format("DF%d: cannot be used: %s\r\n", unit, words);
    } else if ((flags & FLAG_DISK_IN) == 0) {
        console_format("There is no disk in DF%d: (trackdisk 29): nothing was %s.\r\n", unit, nothing);
    } else if (writing && (flags & FLAG_PROTECTED) != 0) {
        console_format("The disk in DF%d: is write-protected (trackdisk 28): nothing was written.\r\n", unit);
    } else if (sectors != SECTORS && (sectors != HD_SECTORS || !link_carries_hd())) {
        console_format("The disk in DF%d: has %d sectors a track, which the link does not carry: nothing was %s.\r\n",
                       unit, static_cast<int16_t>(sectors), nothing);
    } else {
        usable = true;
        trackSectors = sectors;
        trackSize = static_cast<uint16_t>(sectors * SECTOR_SIZE);
    }
    // A refused drive is left as any other but DF0: is: DF0: chosen again.
    if (!usable && unit != 0) {
        x_choose_drive(0);
    }
    return usable;
}

bool x_choose_drive(int16_t unit)
{
    LinkStatus status;
    return open_exchange(OP_X_DRIVE, static_cast<uint8_t>(unit)) && status_receive(status);
}

bool x_read_track(int16_t track, FarBuffer buffer, uint16_t trackSize)
{
    if (!open_exchange(OP_X_READ_TRACK, static_cast<uint8_t>(track))) {
        return false;
    }
    // Blocks of TRACK_SIZE: one, or two for a high-density disk.
    FrameEnd end = FrameEnd::GOOD;
    // Blocks are numbered from 0 within the track, and the first that is not GOOD ends the loop,
    // so a second block is not asked for after a failed one.
    for (uint16_t done = 0; done < trackSize && end == FrameEnd::GOOD; done += TRACK_SIZE) {
        end = frame_receive(buffer + done, TRACK_SIZE, static_cast<uint8_t>(done / TRACK_SIZE));
    }
    LinkStatus status;
    // After GAVE_UP the AMIGA still sends a status burst. It has to be taken off the line here,
    // although its content is replaced below, or the next exchange would meet it.
    if (end == FrameEnd::FAILED || !status_receive(status)) {
        return false;
    }
    if (end == FrameEnd::GAVE_UP) {
        // Nothing of it can be trusted.
        far_fill(buffer, 0, trackSize);
        status = {StatusSource::SERVER, DAMAGED_ON_LINE, 0};
        note_failed(track, all_sectors(), status);
    } else if (status.source != StatusSource::NONE) {
        const uint32_t mask = status.value & all_sectors();
        // An error that names no sector of this track counts against the whole track, so a noted
        // failure never has an empty mask.
        note_failed(track, mask != 0 ? mask : all_sectors(), status);
    }
    return true;
}

bool x_write_track(int16_t track, FarBuffer buffer, uint16_t trackSize)
{
    if (!open_exchange(OP_X_WRITE_TRACK, static_cast<uint8_t>(track))) {
        return false;
    }
    FrameEnd end = FrameEnd::GOOD;
    for (uint16_t done = 0; done < trackSize && end == FrameEnd::GOOD; done += TRACK_SIZE) {
        end = frame_send(buffer + done, TRACK_SIZE, static_cast<uint8_t>(done / TRACK_SIZE));
    }
    LinkStatus status;
    // When the last block was answered with ACK, frame_send has already set down a status without
    // error, and status_receive hands that over without waiting for more bytes.
    if (end == FrameEnd::FAILED || !status_receive(status)) {
        return false;
    }
    if (end == FrameEnd::GAVE_UP) {
        status = {StatusSource::SERVER, DAMAGED_ON_LINE, 0};
    }
    if (status.source != StatusSource::NONE) {
        note_failed(track, all_sectors(), status);
    }
    return true;
}

// Compares the noted masks with all_sectors(), so it must run before a disk with another sector
// count is selected.
bool x_disk_report(DiskWork work)
{
    const bool writing = work == DiskWork::SEND;
    char line[LINE_SIZE];
    for (uint16_t i = 0; i < failedCount && i < NAMED_MAX; ++i) {
        const FailedTrack& one = failed[i];
        char words[STATUS_TEXT_SIZE];
        status_text(one.status, words);
        uint16_t length = text_print(line, LINE_SIZE, "Track %d", one.track);
        if (writing) {
            text_print(line + length, static_cast<uint16_t>(LINE_SIZE - length), " was not written: %s", words);
        } else if (one.sectors == all_sectors()) {
            text_print(line + length, static_cast<uint16_t>(LINE_SIZE - length), ": no sector could be read: %s", words);
        } else {
            // Builds, for example, "Track 12, sectors 4 and 5: checksum error (trackdisk 25)",
            // each part starting where the last one ended.
            length = static_cast<uint16_t>(length + text_print(line + length, static_cast<uint16_t>(LINE_SIZE - length), ", "));
            length = static_cast<uint16_t>(length + sectors_text(line + length, static_cast<uint16_t>(LINE_SIZE - length), one.sectors));
            text_print(line + length, static_cast<uint16_t>(LINE_SIZE - length), ": %s", words);
        }
        write_final_line(line);
    }
    if (failedCount > NAMED_MAX) {
        console_format("... and %d tracks more.\r\n", static_cast<int16_t>(failedCount - NAMED_MAX));
    }
    // VERIFY shares the wording of a read above but not this line, which speaks of an image.
    if (failedCount != 0 && work == DiskWork::FETCH) {
        console_write("The image holds what could be read, zeros where nothing could.\r\n");
    }
    return failedCount == 0;
}
