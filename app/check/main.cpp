// The entry of core_freestanding_check: the whole program reached from
// here, linked against the stand-ins in platform/check. Nothing here ever runs.
#include "shell/startup.h"

extern "C" void check_entry()
{
    program_main(0, nullptr);
    for (;;) {}
}
