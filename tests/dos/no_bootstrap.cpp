// The DOS helpers start through TOVREL.COM's entry, whose /B calls the
// bootstrap; they have none, and say so.
#include "bootstrap/bootstrap.h"
#include "platform/system.h"

int16_t bootstrap_run(const char*, const char*, int16_t, const char* const*)
{
    system_print("No bootstrap in this program.\n");
    return 1;
}
