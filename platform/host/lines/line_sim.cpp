#include "platform/host/lines/line_sim.h"

namespace {
// Constant-initialised, so a starter registered from another file's static
// initialiser is never overwritten.
InProcessSimStarter registeredStarter = nullptr;
}

void line_register_in_process_sim(InProcessSimStarter starter) { registeredStarter = starter; }

InProcessSimStarter line_in_process_sim() { return registeredStarter; }
