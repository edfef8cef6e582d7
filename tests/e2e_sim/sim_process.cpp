/*
 * Runs the simulator as a child process: the constructor puts SIM_BINARY before the arguments,
 * value() reads the output line by line, and wait_exit() or kill_now() ends the run.
 */
#include "sim_process.h"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace {

std::vector<std::string> sim_command(std::vector<std::string> args)
{
    args.insert(args.begin(), SIM_BINARY);
    return args;
}

} // namespace

SimProcess::SimProcess(std::vector<std::string> args) : child(sim_command(std::move(args))) {}

std::string SimProcess::value(const std::string& prefix)
{
    // An empty line stops the search just as silence does, and lines passed over are used up.
    for (std::string l = line(); !l.empty(); l = line()) {
        if (l.rfind(prefix, 0) == 0) {
            return l.substr(prefix.size());
        }
    }
    return "";
}

int SimProcess::wait_exit()
{
    int status = child.finish(std::chrono::minutes(3));
    return child.signalled() ? -1 : status;
}

void SimProcess::kill_now()
{
    child.signal_group(SIGKILL);
    child.finish();
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
