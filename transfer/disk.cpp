#include "transfer/disk.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "transfer/control.h"
#include "transfer/extension.h"
#include "transfer/extension_disk.h"
#include "transfer/fetch_target.h"
#include "transfer/protocol.h"

namespace {

inline constexpr uint8_t END_WRITE_AFTER_TRACK_0 = 80;
inline constexpr uint8_t END_WRITE_OTHERWISE = 0;

// Set by write_track once the track's bytes have gone out: the AMIGA may
// have written it even when its ACK never came.
bool trackSent = false;

// The drive of the disk command in hand: DF0: unless its last word named
// another.
int16_t driveUnit = 0;

// What a senddisk that ended before its range did leaves on DF0:: tracks
// first to before were written, track before as well perhaps.
void say_tracks_written(int16_t first, int16_t before, bool perhaps)
{
    if (before > first) {
        if (perhaps) {
            console_format("Tracks %d to %d were written, track %d may have been, the rest was not.\r\n", first,
                           static_cast<int16_t>(before - 1), before);
        } else {
            console_format("Tracks %d to %d were written, the rest of the range was not.\r\n", first,
                           static_cast<int16_t>(before - 1));
        }
    } else if (perhaps) {
        console_format("Track %d may have been written, the rest of the range was not.\r\n", before);
    } else {
        console_write("No track was written.\r\n");
    }
}

int32_t track_offset(int16_t track)
{
    return static_cast<int32_t>(track) * TRACK_SIZE;
}

// A new image: TRACK_COUNT zero tracks, so that tracks outside the range
// stay zero. False when the file could not be written.
bool fill_new_image(FileHandle file)
{
    far_fill(trackBuffer, 0, TRACK_SIZE);
    for (int16_t track = 0; track < TRACK_COUNT; ++track) {
        if (file_write(file, trackBuffer, TRACK_SIZE) != TRACK_SIZE) {
            return false;
        }
    }
    return true;
}

// The image's temporary copy: an existing image's bytes, or zero tracks.
bool prepare_image(FetchTarget& image, const char* name)
{
    FileHandle existing = file_open(name, FileMode::READ);
    if (existing != FILE_NONE) {
        file_close(existing);
        if (!fetch_open(image, name, true)) {
            return false;
        }
        console_write("Overwriting .ADF file...\r\n");
        return true;
    }
    console_format("Creating file %s...\r\n", name);
    if (!fetch_open(image, name, false)) {
        return false;
    }
    if (!fill_new_image(image.file)) {
        fetch_discard(image);
        fetch_write_failed();
        return false;
    }
    return true;
}

// Ends a disk transfer in step: the motor off, DF0: chosen again. A stop that came before
// says so once the AMIGA is back in its command loop.
bool end_disk_transfer(bool done)
{
    bool stopped = stop_requested();
    if (!set_motor(0) || !disk_back_to_df0()) {
        return false;
    }
    if (stopped) {
        stop_finished();
        return false;
    }
    return done;
}

} // namespace

bool disk_back_to_df0()
{
    if (driveUnit == 0 || !link_extended()) {
        return true;
    }
    driveUnit = 0;
    return x_choose_drive(0);
}

void disk_choose_drive(int16_t unit)
{
    driveUnit = unit;
}

bool disk_ready(bool writing)
{
    if (!link_extended()) {
        if (driveUnit != 0) {
            console_write("Only DF0: without the extended link.\r\n");
            return false;
        }
        return true;
    }
    x_disk_begin();
    return x_select_drive(driveUnit, writing);
}

void disk_progress(int16_t track, int16_t first, int16_t last)
{
    console_progress(track_offset(track) - track_offset(first), track_offset(last) + TRACK_SIZE - track_offset(first));
}

bool tracks_valid(int16_t first, int16_t last)
{
    if (first < 0 || first >= TRACK_COUNT || last < 0 || last >= TRACK_COUNT) {
        console_write("Tracks are numbered 0 to 159\r\n");
        return false;
    }
    return true;
}

bool read_track(int16_t track, FarBuffer buffer)
{
    exchange_left(TRACK_SIZE);
    if (link_extended()) {
        return x_read_track(track, buffer);
    }
    if (!open_exchange(OP_READ_TRACK, static_cast<uint8_t>(track))) {
        return false;
    }
    if (!receive_block(buffer, TRACK_SIZE)) {
        return false;
    }
    send_byte(ACK);
    return true;
}

bool write_track(int16_t track, FarBuffer buffer)
{
    trackSent = false;
    exchange_left(TRACK_SIZE);
    if (link_extended()) {
        // Whether the AMIGA wrote it is known only from its status.
        trackSent = true;
        return x_write_track(track, buffer);
    }
    if (!open_exchange(OP_WRITE_TRACK, static_cast<uint8_t>(track)) || !send_block(buffer, TRACK_SIZE)) {
        return false;
    }
    trackSent = true;
    return wait_ack();
}

bool get_disk(const char* name, int16_t first, int16_t last)
{
    if (!tracks_valid(first, last)) {
        return false;
    }
    FetchTarget image;
    if (!prepare_image(image, name)) {
        return false;
    }
    if (!command_begin(CommandKind::EXCHANGE) || !disk_ready(false)) {
        fetch_discard(image);
        return false;
    }

    // A stop ends the transfer after the track in hand.
    for (int16_t track = first; track <= last && !stop_requested(); ++track) {
        disk_progress(track, first, last);
        console_format("Reading track %d from DF0:\r", track);
        if (!read_track(track, trackBuffer)) {
            fetch_abandon(image);
            return false;
        }
        if (stop_requested()) {
            break;
        }
        console_format("Writing track %d on file  \r", track);
        if (!file_seek(image.file, track_offset(track), SeekFrom::START)
            || file_write(image.file, trackBuffer, TRACK_SIZE) != TRACK_SIZE) {
            fetch_discard(image);
            console_format("Couldn't write track %d on file: %s\r\n", track, DISK_FAILING_TEXT);
            end_disk_transfer(false);
            fetch_say_kept(image);
            return false;
        }
    }
    if (stop_requested()) {
        fetch_discard(image);
        end_disk_transfer(false);
        fetch_say_kept(image);
        return false;
    }
    if (!fetch_commit(image)) {
        end_disk_transfer(false);
        return false;
    }
    // What could not be read is named; the image holds the rest.
    if (link_extended() && !x_disk_report(DiskWork::FETCH)) {
        extension_say_resends();
        end_disk_transfer(false);
        return false;
    }
    console_write("Finished reading tracks.   \r\n");
    extension_say_resends();
    return end_disk_transfer(true);
}

bool send_disk(const char* name, int16_t first, int16_t last)
{
    if (!tracks_valid(first, last)) {
        return false;
    }
    FileHandle file = file_open(name, FileMode::READ);
    if (file == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return false;
    }
    uint32_t size = 0;
    if (!file_seek(file, 0, SeekFrom::END) || !file_tell(file, &size)) {
        file_close(file);
        console_write("Couldn't read the image's size\r\n");
        return false;
    }
    // An image that holds nothing of the range would wipe those tracks.
    if (first <= last && size <= static_cast<uint32_t>(track_offset(first))) {
        file_close(file);
        console_format("The image holds %ld bytes, nothing of tracks %d to %d: nothing was sent\r\n",
                       static_cast<int32_t>(size), first, last);
        return false;
    }
    if (first <= last && size < static_cast<uint32_t>(track_offset(last) + TRACK_SIZE)) {
        int16_t shortTrack = static_cast<int16_t>(size / TRACK_SIZE);
        console_format("The image holds %ld bytes: zeros go out from byte %ld of track %d on\r\n",
                       static_cast<int32_t>(size), static_cast<int32_t>(size % TRACK_SIZE), shortTrack);
    }
    if (!command_begin(CommandKind::EXCHANGE) || !disk_ready(true)) {
        file_close(file);
        return false;
    }

    bool readFailed = false;
    int16_t track = first;
    for (; track <= last && !stop_requested(); ++track) {
        disk_progress(track, first, last);
        console_format("Reading track %d from file\r", track);
        int32_t got = file_seek(file, track_offset(track), SeekFrom::START)
            ? file_read(file, trackBuffer, TRACK_SIZE)
            : -1;
        if (got < 0) {
            console_format("Couldn't read track %d from file\r\n", track);
            readFailed = true;
            break;
        }
        // What the image does not hold goes out as zeros, never as bytes
        // left in the buffer by an earlier track.
        const uint16_t kept = static_cast<uint16_t>(got);
        far_fill(trackBuffer + kept, 0, static_cast<uint16_t>(TRACK_SIZE - kept));
        console_format("Sending track %d from DF0: \r", track);
        if (!write_track(track, trackBuffer)) {
            file_close(file);
            say_tracks_written(first, track, trackSent);
            return false;
        }
    }
    file_close(file);
    bool stopped = stop_requested();
    bool whole = !readFailed && !stopped;
    if (link_extended() && !x_disk_report(DiskWork::SEND)) {
        whole = false;
    }
    if (whole) {
        console_write("Finished sending tracks.    \r\n");
    }
    extension_say_resends();
    uint8_t parameter = last == 0 ? END_WRITE_AFTER_TRACK_0 : END_WRITE_OTHERWISE;
    if (!open_exchange(OP_END_WRITE, parameter) || !set_motor(0) || !disk_back_to_df0()) {
        if (!whole) {
            say_tracks_written(first, track, false);
        }
        return false;
    }
    if (stopped) {
        stop_finished();
    }
    if (!whole) {
        say_tracks_written(first, track, false);
    }
    return whole;
}
