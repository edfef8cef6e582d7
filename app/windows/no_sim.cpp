// tovrel.exe has no simulated AMIGA in process: sim/ serves a POSIX socket
// pair's descriptor. tovrel-amiga-sim on another machine, over tcp:, is the
// way to try it without an AMIGA.
#include "sim/in_process.h"

bool sim_in_process_start(int /*fd*/, const std::string& /*stateDir*/, std::string& error)
{
    error = "this program has no simulated AMIGA built in";
    return false;
}
