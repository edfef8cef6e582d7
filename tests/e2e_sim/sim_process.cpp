#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

SimProcess::SimProcess(std::vector<std::string> args)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe");
    }
    args.insert(args.begin(), SIM_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid, SIM_BINARY, &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start the simulator");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    outFd = out[0];
}

SimProcess::~SimProcess()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(outFd);
}

std::string SimProcess::line()
{
    while (pending.find('\n') == std::string::npos) {
        pollfd p{outFd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) {
            return "";
        }
        char buffer[512];
        ssize_t n = read(outFd, buffer, sizeof buffer);
        if (n <= 0) {
            return "";
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
    std::string first = pending.substr(0, pending.find('\n'));
    pending.erase(0, first.size() + 1);
    return first;
}

std::string SimProcess::value(const std::string& prefix)
{
    for (std::string l = line(); !l.empty(); l = line()) {
        if (l.rfind(prefix, 0) == 0) {
            return l.substr(prefix.size());
        }
    }
    return "";
}

int SimProcess::wait_exit()
{
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SimProcess::kill_now()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
