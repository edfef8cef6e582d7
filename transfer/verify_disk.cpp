/*
 * Compares a range of tracks on the disk in DF0: with an image file and tells which differ. Each
 * track is read whole into trackBuffer and then held against the image in small parts on the
 * stack, so no second track-sized buffer is needed. The loop collects its findings in a
 * Differences, from which the summary line is made. A stop or a failed file read leaves the loop
 * but still goes through the closing steps with the AMIGA, while a failed track read returns at
 * once.
 */
#include "transfer/verify_disk.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/text.h"
#include "transfer/control.h"
#include "transfer/disk.h"
#include "transfer/extension.h"
#include "transfer/extension_disk.h"
#include "transfer/protocol.h"

namespace {

// The image's track is read in parts of this size, beside the track from
// DF0: in trackBuffer.
inline constexpr uint16_t PART_SIZE = 256;
// compare_track steps by whole parts and has no shorter last one: 5632 / 256 is 22 parts, 11264 /
// 256 is 44.
static_assert(TRACK_SIZE % PART_SIZE == 0 && HD_TRACK_SIZE % PART_SIZE == 0);
// How many differing tracks the last line names.
inline constexpr uint16_t NAMED_TRACKS = 8;
inline constexpr uint16_t SUMMARY_SIZE = 120;

enum class Comparison : uint8_t { SAME, DIFFERENT, READ_FAILED };

// count goes on past NAMED_TRACKS while named keeps only the first ones: with 11 differing tracks
// count is 11 and named holds the first 8.
struct Differences {
    int16_t count;
    int16_t named[NAMED_TRACKS];
};

// Widened before multiplying: track 159 of a high-density image starts at 159 * 11264 = 1790976.
int32_t track_offset(int16_t track, uint16_t trackSize)
{
    return static_cast<int32_t>(track) * trackSize;
}

// trackBuffer against the image's track; bytes that the image does not
// hold count as different.
Comparison compare_track(FileHandle file, int16_t track)
{
    const uint16_t trackSize = disk_track_size();
    // Seeking afresh for each track matters because a difference returns early and leaves the file
    // position somewhere inside the previous track.
    if (!file_seek(file, track_offset(track, trackSize), SeekFrom::START)) {
        return Comparison::READ_FAILED;
    }
    uint8_t part[PART_SIZE];
    for (uint16_t done = 0; done < trackSize; done += PART_SIZE) {
        int32_t got = file_read(file, part, PART_SIZE);
        if (got < 0) {
            return Comparison::READ_FAILED;
        }
        if (got < PART_SIZE) {
            return Comparison::DIFFERENT;
        }
        for (uint16_t i = 0; i < PART_SIZE; ++i) {
            if (part[i] != far_get(trackBuffer, static_cast<uint16_t>(done + i))) {
                return Comparison::DIFFERENT;
            }
        }
    }
    return Comparison::SAME;
}

// "Tracks 0 to 159: all match the image." or how many differ and which.
void write_summary(int16_t first, int16_t last, const Differences& differences)
{
    // Happens when a stop came before the first track was compared: for a range from 5,
    // verify_disk then passes 4 as last.
    if (last < first) {
        write_final_line("No track was compared.");
        return;
    }
    char text[SUMMARY_SIZE];
    uint16_t length = text_print(text, SUMMARY_SIZE, "Tracks %d to %d: ", first, last);
    if (differences.count == 0) {
        text_print(text + length, SUMMARY_SIZE - length, "all match the image.");
    } else {
        // length is where the next piece goes. Even with three-digit numbers throughout and eight
        // tracks named, the line takes 83 characters, within SUMMARY_SIZE.
        length += text_print(text + length, SUMMARY_SIZE - length, "%d differ from the image%s", differences.count,
                             differences.count > NAMED_TRACKS ? ", first" : ":");
        for (int16_t i = 0; i < differences.count && i < NAMED_TRACKS; ++i) {
            length += text_print(text + length, SUMMARY_SIZE - length, " %d", differences.named[i]);
        }
    }
    write_final_line(text);
}

} // namespace

VerifyOutcome verify_disk(const char* name, int16_t first, int16_t last)
{
    if (!tracks_valid(first, last)) {
        return VerifyOutcome::NOT_ALL_MATCHED;
    }
    FileHandle file = file_open(name, FileMode::READ);
    if (file == FILE_NONE) {
        return VerifyOutcome::OPEN_FAILED;
    }
    uint32_t size = 0;
    if (!file_seek(file, 0, SeekFrom::END) || !file_tell(file, &size)) {
        file_close(file);
        console_write("Couldn't read the image's size\r\n");
        return VerifyOutcome::NOT_ALL_MATCHED;
    }
    const uint16_t imageTrack = image_track_size(size);
    // Only a notice; the run goes on. With tracks of 5632 bytes, an image of 450660 bytes gives
    // 80: tracks 0 to 79 are whole, and track 80, with 100 bytes present, already counts as
    // different.
    if (first <= last && size < static_cast<uint32_t>(track_offset(last, imageTrack) + imageTrack)) {
        console_format("The image holds %ld bytes: from track %d on the tracks count as different\r\n",
                       static_cast<int32_t>(size), static_cast<int16_t>(size / imageTrack));
    }
    if (!command_begin(CommandKind::EXCHANGE) || !disk_ready(false) || !disk_takes_image(imageTrack, false)) {
        file_close(file);
        return VerifyOutcome::NOT_ALL_MATCHED;
    }

    Differences differences{};
    bool readFailed = false;
    int16_t track = first;
    // A stop ends the comparison after the track in hand.
    for (; track <= last && !stop_requested(); ++track) {
        disk_progress(track, first, last);
        console_format("Reading track %d from DF0:\r", track);
        if (!read_track(track, trackBuffer)) {
            file_close(file);
            return VerifyOutcome::NOT_ALL_MATCHED;
        }
        // Leaving here skips the increment, so track - 1 is the last track compared. A stop during
        // the comparison lets the increment run first, and the same holds: stopped while reading
        // 12, the summary ends at 11; stopped while comparing 12, it ends at 12.
        if (stop_requested()) {
            break;
        }
        console_format("Comparing track %d to file\r", track);
        Comparison comparison = compare_track(file, track);
        if (comparison == Comparison::READ_FAILED) {
            console_format("Couldn't read track %d from file\r\n", track);
            readFailed = true;
            break;
        }
        if (comparison == Comparison::DIFFERENT) {
            if (differences.count < NAMED_TRACKS) {
                differences.named[differences.count] = track;
            }
            ++differences.count;
        }
    }
    file_close(file);
    // Taken once, so that a stop arriving during the closing steps cannot bring a second summary
    // or change the outcome.
    bool stopped = stop_requested();
    if (!readFailed && !stopped) {
        write_summary(first, last, differences);
    }
    // A failed report rules out ALL_MATCHED, even when the summary above found no difference.
    if (link_extended() && !x_disk_report(DiskWork::VERIFY)) {
        readFailed = true;
    }
    extension_say_resends();
    if (!set_motor(0) || !disk_back_to_df0()) {
        return VerifyOutcome::NOT_ALL_MATCHED;
    }
    // After a stop the summary waits until the motor and drive steps have succeeded, and covers
    // only the tracks really compared.
    if (stopped) {
        stop_finished();
        write_summary(first, static_cast<int16_t>(track - 1), differences);
        return VerifyOutcome::NOT_ALL_MATCHED;
    }
    return !readFailed && differences.count == 0 ? VerifyOutcome::ALL_MATCHED : VerifyOutcome::NOT_ALL_MATCHED;
}
