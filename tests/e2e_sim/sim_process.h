// tovrel-amiga-sim as a child process, for whole sessions with the client.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"

// tovrel-amiga-sim with a transport, its first lines of standard output read.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args);
    // The next line of its standard output ("" after 20 s of nothing).
    std::string line() { return child.line(); }
    // The line that starts with prefix, the prefix removed.
    std::string value(const std::string& prefix);
    // Waits for its end: the exit status, -1 after a signal.
    int wait_exit();
    // Ends it at once, as a crash or a pulled plug would.
    void kill_now();

private:
    ChildProcess child;
};

std::string read_text(const std::string& path);
