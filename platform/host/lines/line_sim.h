// The registry behind line_register_in_process_sim (line_open.h): the
// starter of the in-process simulated AMIGA, nullptr when the program has none.
#pragma once

#include "platform/host/lines/line_open.h"

InProcessSimStarter line_in_process_sim();
