// Tracks between the disk in DF0: and an .ADF image: TRACK_COUNT tracks of
// TRACK_SIZE bytes, track t at offset t * TRACK_SIZE, no header. A
// high-density disk (only through the extended link) has tracks of
// HD_TRACK_SIZE bytes; an image of exactly TRACK_COUNT of them is its.
//
//   read_track   fetch track t into buffer
//   write_track  have buffer written as track t
//   get_disk     tracks first..last of DF0: into the image (a new image is
//                made as TRACK_COUNT zero tracks first)
//   send_disk    tracks first..last of the image onto DF0:; an image that
//                holds nothing of the range is refused, one short of it is
//                announced before the first track goes out
//   tracks_valid false, after a line saying so, for tracks outside
//                0..TRACK_COUNT-1
//   disk_ready   with the extended link: chooses the drive and checks it
//                (for writing: a disk in it, not write-protected), and
//                takes the size of its tracks; false, after a line, when
//                the command must not go on
//   image_track_size  the track size an image of that many bytes is made
//                for
//   disk_takes_image  after disk_ready: false, after a line, when an image
//                made for tracks of that size cannot go to or be compared
//                with the disk (the other density, or a high-density image
//                on a link that does not carry one)
//   disk_track_size   the size of the tracks of the disk in hand
//   disk_progress  how far a transfer of first..last is before track
//   (a senddisk or verifydisk refused on the image's density sends no
//   track; a getdisk with part of the range into an image of the other
//   density is refused, with the whole range it makes the image anew)
// Both refuse tracks outside 0..TRACK_COUNT-1 before opening anything; an
// empty range (first above last) moves no track. A stop ends them after the
// track in hand, with the motor switched off. Each answers whether it did
// all it was asked.
#pragma once

#include <cstdint>

#include "platform/far_buffer.h"

bool read_track(int16_t track, FarBuffer buffer);
bool write_track(int16_t track, FarBuffer buffer);
bool get_disk(const char* name, int16_t first, int16_t last);
bool send_disk(const char* name, int16_t first, int16_t last);
bool tracks_valid(int16_t first, int16_t last);
// The drive of the next disk command (unit 0..3, DF0: to DF3:).
void disk_choose_drive(int16_t unit);
// After a command on another drive: DF0: again for what follows.
bool disk_back_to_df0();
bool disk_ready(bool writing);
uint16_t image_track_size(uint32_t imageSize);
bool disk_takes_image(uint16_t imageTrackSize, bool writing);
uint16_t disk_track_size();
void disk_progress(int16_t track, int16_t first, int16_t last);
