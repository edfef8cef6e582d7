// The host program: the console set up around the shared program entry.
#include <csignal>
#include <cstdint>

#include "platform/host/console_host.h"
#include "platform/system.h"
#include "shell/startup.h"

int main(int argc, char** argv)
{
    // A reader or a line peer that goes away is an error to report, not a
    // reason to die: writes fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    console_start();
    int16_t count = static_cast<int16_t>(argc > INT16_MAX ? INT16_MAX : argc - 1);
    system_exit(program_main(count, argv + 1));
}
