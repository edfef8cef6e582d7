// The registry behind platform/host/lines/sim_hook.h: the starter of the
// in-process simulated AMIGA, nullptr when the program has none.
#pragma once

#include "platform/host/lines/sim_hook.h"

InProcessSimStarter line_in_process_sim();
