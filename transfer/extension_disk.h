// The disk exchanges of the extended link: checked tracks, the AMIGA's word
// on each, the drive's state before a write.
//
//   x_disk_begin    a disk command begins: no track has failed yet
//   x_select_drive  chooses the drive (unit 0..3) and asks its state and the
//                   size of its tracks; false, after a line, when it cannot be
//                   used or holds no disk, for a write when the disk is
//                   write-protected, or when its tracks are of a size the
//                   link does not carry
//   x_read_track    the track (trackSize bytes: one block, two for a
//                   high-density disk) into buffer: the sectors that could be
//                   read, zeros for the others, which are noted
//   x_write_track   the track written; a failure is noted
//   x_disk_report   names every noted track; false when there was one
// The exchange functions answer false when the exchange itself failed.
#pragma once

#include <cstdint>

#include "platform/far_buffer.h"

void x_disk_begin();
bool x_select_drive(int16_t unit, bool writing, uint16_t& trackSize);
// Chooses the drive without a word on its state.
bool x_choose_drive(int16_t unit);
bool x_read_track(int16_t track, FarBuffer buffer, uint16_t trackSize);
bool x_write_track(int16_t track, FarBuffer buffer, uint16_t trackSize);
enum class DiskWork : uint8_t { FETCH, SEND, VERIFY };
bool x_disk_report(DiskWork work);
