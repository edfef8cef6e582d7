// Run-length coding of the extended link's segments (section 5): a control
// byte c, then for c 00-7F c + 1 bytes as they are, for c 80-FF one byte
// repeated c - 0x80 + 3 times.
//
//   runs_encode  codes size bytes into out; the coded length when it is
//                below limit, else 0 (out then holds no more than limit - 1
//                bytes)
//   runs_decode  decodes length bytes into exactly size bytes; false for a
//                payload that gives more or fewer, or ends inside a run
#pragma once

#include "amiga/os.h"

uint32_t runs_encode(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t limit);
bool runs_decode(const uint8_t* payload, uint32_t length, uint8_t* out, uint32_t size);
