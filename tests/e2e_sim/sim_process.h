// tovrel-amiga-sim as a child process, for whole sessions with the client.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// tovrel-amiga-sim with a transport, its first lines of standard output read.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    // The next line of its standard output ("" after 20 s of nothing).
    std::string line();
    // The line that starts with prefix, the prefix removed.
    std::string value(const std::string& prefix);
    // Waits for its end: the exit status, -1 after a signal.
    int wait_exit();
    // Ends it at once, as a crash or a pulled plug would.
    void kill_now();

private:
    pid_t pid = -1;
    int outFd = -1;
    std::string pending;
};

std::string read_text(const std::string& path);
