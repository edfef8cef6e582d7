// The host program tovrel: the console set up around the shared program
// entry; the simulated AMIGA wired in as the far side of sim[:DIR], and the
// hint for a port that would not open.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/host/hints.h"
#include "platform/console.h"
#include "platform/host/console/console_host.h"
#include "platform/host/lines/line_open.h"
#include "platform/host/lines/ports_list.h"
#include "platform/host/machine/pc_emulator.h"
#include "platform/system.h"
#include "shell/startup.h"
#include "sim/in_process.h"

#ifndef TOVREL_VERSION
#define TOVREL_VERSION "0"
#endif

namespace {

const char USAGE[] =
    "Usage: tovrel [port [rate]]\n"
    "       tovrel --help | --version | --ports\n"
    "The PC end of a serial link to an AMIGA: disks, files and the ROM.\n"
    "\n"
    "  port   COM port 1 to 4 (default 1)\n"
    "  rate   0 = 110, 1 = 300, 2 = 1200, 3 = 2400, 4 = 4800, 5 = 9600,\n"
    "         6 = 19200 (default), 7 = 38400, 8 = 57600, 9 = 115200 bit/s\n"
    "\n"
    "Environment:\n"
    "  TOVREL_COM1 .. TOVREL_COM4   where each port leads (default /dev/ttyS0 ..):\n"
    "      /dev/ttyUSB0 (a device or pseudo-terminal), tcp:HOST:PORT,\n"
    "      tcp-listen:[HOST:]PORT, sim[:DIR] (the simulated AMIGA), loopback;\n"
    "      ending in ,paced moves no faster than the rate\n"
    "  TOVREL_PACE=1         pace every line\n"
    "  TOVREL_TIMEOUT=SECS   give up waiting for the AMIGA (default 30; 0 never)\n"
    "  TOVREL_SIM_OPTIONS    misbehaviour flags of the simulated AMIGA\n"
    "  TOVREL_TRACE=FILE     record every byte of the link, timed, in FILE\n"
    "\n"
    "Type \"help\" at the prompt for the commands. Exit status: 0 all commands\n"
    "did what they were asked, 1 a refused setting, 2 a command failed.\n"
    "See man tovrel.\n";

const char VERSION_TEXT[] = "tovrel " TOVREL_VERSION "\n";

constexpr int16_t EXIT_COMMAND_FAILED = 2;
// The last bytes of a session may take a while on a slow line: after this
// long the user hears what the program waits for.
constexpr auto FINISH_NOTICE = std::chrono::seconds(1);

// The text that --help, -h or --version asks for (the first of them among
// the arguments wins), answered before the banner; nullptr when none is
// given, and the arguments go to the program as they stand.
const char* information_asked(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return USAGE;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            return VERSION_TEXT;
        }
    }
    return nullptr;
}

// Text goes on a row of its own, not after the last prompt.
void print_on_own_row(const char* text)
{
    if (console_column() != 1) system_print("\n");
    system_print(text);
}

// Asked at each check while the last bytes are waited for: Escape or
// Ctrl-C stops the wait.
bool finish_stopped()
{
    static const auto start = std::chrono::steady_clock::now();
    static bool told = false;
    if (!told && std::chrono::steady_clock::now() - start >= FINISH_NOTICE) {
        told = true;
        print_on_own_row("Sending the last bytes (Escape stops the wait)...\n");
    }
    return console_take_break();
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* text = information_asked(argc, argv)) {
        bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
        return written ? 0 : 1;
    }
    if (int status = ports_list_main(argc, argv); status >= 0) return status;
    line_register_in_process_sim(sim_in_process_start);
    line_register_refusal_handler(hint_line_refused);
    console_listen_prints(hint_printed);
    // A reader or a line peer that goes away is an error to report, not a
    // reason to die: writes fail with EPIPE instead. (Windows has no such
    // signal.)
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    console_start();
    int16_t count = static_cast<int16_t>(argc > INT16_MAX ? INT16_MAX : argc - 1);
    const int16_t status = program_main(count, argv + 1);
    // Every byte handed to a line reaches the far side before the end, or
    // the user hears what did not; Escape or Ctrl-C stops the wait.
    const std::string unsent = pc_emulator_finish(finish_stopped);
    if (!unsent.empty()) {
        print_on_own_row(unsent.c_str());
        system_exit(EXIT_COMMAND_FAILED);
    }
    system_exit(status);
}
