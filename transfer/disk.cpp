#include "transfer/disk.h"

#include "platform/console.h"
#include "platform/files.h"
#include "shell/messages.h"
#include "transfer/control.h"
#include "transfer/protocol.h"

namespace {

inline constexpr uint8_t END_WRITE_AFTER_TRACK_0 = 80;
inline constexpr uint8_t END_WRITE_OTHERWISE = 0;
inline constexpr int16_t NO_SHORT_TRACK = -1;

bool tracks_valid(int16_t first, int16_t last)
{
    if (first < 0 || first >= TRACK_COUNT || last < 0 || last >= TRACK_COUNT) {
        console_write("Tracks are numbered 0 to 159\r\n");
        return false;
    }
    return true;
}

int32_t track_offset(int16_t track)
{
    return static_cast<int32_t>(track) * TRACK_SIZE;
}

// A new image: TRACK_COUNT zero tracks, so that tracks outside the range
// stay zero. False when the file could not be written.
bool fill_new_image(FileHandle file)
{
    for (uint16_t i = 0; i < TRACK_SIZE; ++i) {
        trackBuffer[i] = 0;
    }
    for (int16_t track = 0; track < TRACK_COUNT; ++track) {
        if (file_write(file, trackBuffer, TRACK_SIZE) != TRACK_SIZE) {
            return false;
        }
    }
    return true;
}

} // namespace

bool read_track(int16_t track, uint8_t* buffer)
{
    if (!open_exchange(OP_READ_TRACK, static_cast<uint8_t>(track))) {
        return false;
    }
    if (!receive_block(buffer, TRACK_SIZE)) {
        return false;
    }
    send_byte(ACK);
    return true;
}

bool write_track(int16_t track, const uint8_t* buffer)
{
    if (!open_exchange(OP_WRITE_TRACK, static_cast<uint8_t>(track))) {
        return false;
    }
    send_block(buffer, TRACK_SIZE);
    return wait_ack();
}

void get_disk(const char* name, int16_t first, int16_t last)
{
    if (!tracks_valid(first, last)) {
        return;
    }
    FileHandle file = file_open(name, FileMode::FILE_READ);
    if (file != FILE_NONE) {
        file_close(file);
        file = file_open(name, FileMode::FILE_UPDATE);
        if (file == FILE_NONE) {
            print_message(MSG_OPEN_FAILED);
            return;
        }
        console_write("Overwriting .ADF file...\r\n");
    } else {
        console_format("Creating file %s...\r\n", name);
        file = file_open(name, FileMode::FILE_CREATE);
        if (file == FILE_NONE) {
            print_message(MSG_OPEN_FAILED);
            return;
        }
        if (!fill_new_image(file)) {
            file_close(file);
            file_delete(name);
            console_write("Couldn't write file: the disk is full or failing\r\n");
            return;
        }
    }

    for (int16_t track = first; track <= last; ++track) {
        console_format("Reading track %d from DF0:\r", track);
        if (!read_track(track, trackBuffer)) {
            file_close(file);
            return;
        }
        console_format("Writing track %d on file  \r", track);
        if (!file_seek(file, track_offset(track), SeekFrom::START)
            || file_write(file, trackBuffer, TRACK_SIZE) != TRACK_SIZE) {
            file_close(file);
            console_format("Couldn't write track %d on file: the disk is full or failing\r\n", track);
            set_motor(0);
            return;
        }
    }
    if (!file_close(file)) {
        console_write("Couldn't write file: the disk is full or failing\r\n");
        set_motor(0);
        return;
    }
    console_write("Finished reading tracks.   \r\n");
    set_motor(0);
}

void send_disk(const char* name, int16_t first, int16_t last)
{
    if (!tracks_valid(first, last)) {
        return;
    }
    FileHandle file = file_open(name, FileMode::FILE_READ);
    if (file == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return;
    }

    int16_t firstShortTrack = NO_SHORT_TRACK;
    bool readFailed = false;
    for (int16_t track = first; track <= last; ++track) {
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
        if (got < TRACK_SIZE) {
            for (uint16_t i = static_cast<uint16_t>(got); i < TRACK_SIZE; ++i) {
                trackBuffer[i] = 0;
            }
            if (firstShortTrack == NO_SHORT_TRACK) {
                firstShortTrack = track;
            }
        }
        console_format("Sending track %d from DF0: \r", track);
        if (!write_track(track, trackBuffer)) {
            file_close(file);
            return;
        }
    }
    file_close(file);
    if (!readFailed) {
        console_write("Finished sending tracks.    \r\n");
        if (firstShortTrack != NO_SHORT_TRACK) {
            console_format("The image is shorter than the tracks sent: zeros were sent from track %d on\r\n",
                           firstShortTrack);
        }
    }
    uint8_t parameter = last == 0 ? END_WRITE_AFTER_TRACK_0 : END_WRITE_OTHERWISE;
    if (!open_exchange(OP_END_WRITE, parameter)) {
        return;
    }
    set_motor(0);
}
