// verifydisk: the disk in DF0: compared with an .ADF image, track by track.
//
//   verify_disk  reads tracks first..last from DF0: as get_disk does and
//                compares each with the same track of the image; writes no
//                file. Ends with a line naming how many tracks differ and
//                the first few of them, or that all matched, then switches
//                the motor off. A track that the image lacks, wholly or in
//                part, differs. The same track range rule as get_disk; a
//                stop ends it after the track in hand. ALL_MATCHED only
//                when every track of the range was compared and matched;
//                OPEN_FAILED, with nothing written, when the image cannot
//                be opened (the caller shows the standard message).
#pragma once

#include <cstdint>

enum class VerifyOutcome : uint8_t { ALL_MATCHED, NOT_ALL_MATCHED, OPEN_FAILED };

VerifyOutcome verify_disk(const char* name, int16_t first, int16_t last);
