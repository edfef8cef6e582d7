// adfinfo: what an .ADF image holds, read from the file alone (no AMIGA).
//
//   adf_describe  writes one line each for the file's size, the DOS type,
//                 the boot block, the root block (block 880) and what the
//                 root names: the volume, its creation date and the
//                 bitmap's count of free and used blocks. A part that the
//                 file is too short to hold is named as missing. False only
//                 when the file could not be opened or read.
#pragma once

bool adf_describe(const char* name);
