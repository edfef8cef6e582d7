// Program entry shared by both targets: the banner, the link settings from
// the arguments (port, rate number), the command loop, the link's release.
#pragma once

#include <cstdint>

// args holds the command-line arguments without the program's name.
int16_t program_main(int16_t count, const char* const* args);
