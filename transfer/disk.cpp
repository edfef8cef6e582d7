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

// The size of the tracks of the disk in hand: HD_TRACK_SIZE only when the
// extended link said so.
uint16_t trackSize = TRACK_SIZE;
inline constexpr uint32_t HD_IMAGE_SIZE = static_cast<uint32_t>(TRACK_COUNT) * HD_TRACK_SIZE;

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

int32_t offset_of(int16_t track, uint16_t size)
{
    return static_cast<int32_t>(track) * size;
}

int32_t track_offset(int16_t track)
{
    return offset_of(track, trackSize);
}

// A new image: TRACK_COUNT zero tracks of the disk's size, so that tracks
// outside the range stay zero. False when the file could not be written.
bool fill_new_image(FileHandle file)
{
    far_fill(trackBuffer, 0, trackSize);
    for (int16_t track = 0; track < TRACK_COUNT; ++track) {
        if (file_write(file, trackBuffer, trackSize) != trackSize) {
            return false;
        }
    }
    return true;
}

// The image's temporary copy, with an existing image's bytes; its size, 0
// for a new one.
bool prepare_image(FetchTarget& image, const char* name, uint32_t& existingSize)
{
    existingSize = 0;
    FileHandle existing = file_open(name, FileMode::READ);
    if (existing != FILE_NONE) {
        if (!file_seek(existing, 0, SeekFrom::END) || !file_tell(existing, &existingSize)) {
            existingSize = 0;
        }
        file_close(existing);
        if (!fetch_open(image, name, true)) {
            return false;
        }
        console_write("Overwriting .ADF file...\r\n");
        return true;
    }
    console_format("Creating file %s...\r\n", name);
    return fetch_open(image, name, false);
}

// The line that refuses an image made for tracks of imageTrackSize: a
// high-density one where the link does not carry it, or one of the other
// density than the disk's. False, saying nothing, when the disk takes it.
bool refuse_image(uint16_t imageTrackSize, bool writing)
{
    const char* nothing = writing ? "written" : "read";
    if (imageTrackSize == HD_TRACK_SIZE && !link_carries_hd()) {
        console_format(link_extended() ? "The AMIGA's server does not carry high-density disks: nothing was %s.\r\n"
                                       : "High-density images need the extended link: nothing was %s.\r\n",
                       nothing);
    } else if (imageTrackSize != trackSize) {
        console_format("The disk in DF%d: is %s-density, the image is not: nothing was %s.\r\n", driveUnit,
                       trackSize == HD_TRACK_SIZE ? "high" : "double", nothing);
    } else {
        return false;
    }
    return true;
}

// After disk_ready: zero tracks for a new image. An existing one made for
// the other density is made anew for the whole range and refused for part
// of it, as its other tracks would stay of the wrong size. False, after a
// line, with the temporary gone.
bool image_for_disk(FetchTarget& image, uint32_t existingSize, int16_t first, int16_t last)
{
    bool fresh = !image.existed;
    if (image.held && image_track_size(existingSize) != trackSize) {
        fetch_discard(image);
        if (first != 0 || last != TRACK_COUNT - 1) {
            refuse_image(image_track_size(existingSize), false);
            return false;
        }
        if (!fetch_open(image, image.name, false)) {
            return false;
        }
        fresh = true;
    }
    if (fresh && !fill_new_image(image.file)) {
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
    trackSize = TRACK_SIZE;
    if (!link_extended()) {
        if (driveUnit != 0) {
            console_write("Only DF0: without the extended link.\r\n");
            return false;
        }
        return true;
    }
    x_disk_begin();
    return x_select_drive(driveUnit, writing, trackSize);
}

uint16_t image_track_size(uint32_t imageSize)
{
    return imageSize == HD_IMAGE_SIZE ? HD_TRACK_SIZE : TRACK_SIZE;
}

bool disk_takes_image(uint16_t imageTrackSize, bool writing)
{
    if (!refuse_image(imageTrackSize, writing)) {
        return true;
    }
    disk_back_to_df0();
    return false;
}

uint16_t disk_track_size()
{
    return trackSize;
}

void disk_progress(int16_t track, int16_t first, int16_t last)
{
    console_progress(track_offset(track) - track_offset(first), track_offset(last) + trackSize - track_offset(first));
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
    exchange_left(trackSize);
    if (link_extended()) {
        return x_read_track(track, buffer, trackSize);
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
    exchange_left(trackSize);
    if (link_extended()) {
        // Whether the AMIGA wrote it is known only from its status.
        trackSent = true;
        return x_write_track(track, buffer, trackSize);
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
    uint32_t existingSize = 0;
    if (!prepare_image(image, name, existingSize)) {
        return false;
    }
    if (!command_begin(CommandKind::EXCHANGE) || !disk_ready(false)) {
        fetch_discard(image);
        return false;
    }
    if (!image_for_disk(image, existingSize, first, last)) {
        disk_back_to_df0();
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
            || file_write(image.file, trackBuffer, trackSize) != trackSize) {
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
    const uint16_t imageTrack = image_track_size(size);
    // An image that holds nothing of the range would wipe those tracks.
    if (first <= last && size <= static_cast<uint32_t>(offset_of(first, imageTrack))) {
        file_close(file);
        console_format("The image holds %ld bytes, nothing of tracks %d to %d: nothing was sent\r\n",
                       static_cast<int32_t>(size), first, last);
        return false;
    }
    if (first <= last && size < static_cast<uint32_t>(offset_of(last, imageTrack) + imageTrack)) {
        int16_t shortTrack = static_cast<int16_t>(size / imageTrack);
        console_format("The image holds %ld bytes: zeros go out from byte %ld of track %d on\r\n",
                       static_cast<int32_t>(size), static_cast<int32_t>(size % imageTrack), shortTrack);
    }
    if (!command_begin(CommandKind::EXCHANGE) || !disk_ready(true) || !disk_takes_image(imageTrack, true)) {
        file_close(file);
        return false;
    }

    bool readFailed = false;
    int16_t track = first;
    for (; track <= last && !stop_requested(); ++track) {
        disk_progress(track, first, last);
        console_format("Reading track %d from file\r", track);
        int32_t got = file_seek(file, track_offset(track), SeekFrom::START)
            ? file_read(file, trackBuffer, trackSize)
            : -1;
        if (got < 0) {
            console_format("Couldn't read track %d from file\r\n", track);
            readFailed = true;
            break;
        }
        // What the image does not hold goes out as zeros, never as bytes
        // left in the buffer by an earlier track.
        const uint16_t kept = static_cast<uint16_t>(got);
        far_fill(trackBuffer + kept, 0, static_cast<uint16_t>(trackSize - kept));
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
