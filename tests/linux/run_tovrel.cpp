#include "run_tovrel.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::string TOVREL = TOVREL_BINARY;

} // namespace

std::string scratch_directory(const std::string& name)
{
    const char* base = std::getenv("TMPDIR");
    const std::filesystem::path path = std::filesystem::path(base != nullptr ? base : "/tmp") /
                                       ("tovrel-linux-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path.string();
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// tovrel in a child, its input from `inputFd` (or the file `inPath`), its
// outputs into files in `place`.
pid_t start_child(const std::vector<std::string>& settings, const std::vector<std::string>& arguments, int inputFd,
                  const std::string& inPath, const std::string& place, const std::string& directory)
{
    const std::string outPath = place + "/out";
    const std::string errPath = place + "/err";
    const pid_t child = fork();
    if (child == 0) {
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        if (inputFd >= 0) {
            dup2(inputFd, STDIN_FILENO);
        } else if (!freopen(inPath.c_str(), "r", stdin)) {
            _exit(126);
        }
        if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(126);
        for (const std::string& setting : settings) putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv{const_cast<char*>(TOVREL.c_str())};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(TOVREL.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

TovrelRun wait_child(pid_t child, const std::string& place)
{
    int status = 0;
    waitpid(child, &status, 0);
    TovrelRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = file_text(place + "/out");
    run.errors = file_text(place + "/err");
    std::filesystem::remove_all(place);
    return run;
}

int runCount = 0;

std::string run_place()
{
    return scratch_directory("run" + std::to_string(++runCount));
}

} // namespace

TovrelRun run_tovrel(const std::vector<std::string>& settings, const std::vector<std::string>& arguments,
                     const std::string& input, const std::string& directory)
{
    const std::string place = run_place();
    const std::string inPath = place + "/in";
    std::ofstream(inPath, std::ios::binary) << input;
    return wait_child(start_child(settings, arguments, -1, inPath, place, directory), place);
}

RunningTovrel::RunningTovrel(const std::vector<std::string>& settings, const std::vector<std::string>& arguments)
    : place(run_place())
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    child = start_child(settings, arguments, ends[0], "", place, "");
    close(ends[0]);
    input = ends[1];
}

RunningTovrel::~RunningTovrel()
{
    if (child > 0) finish();
}

TovrelRun RunningTovrel::finish()
{
    if (input >= 0) close(input);
    input = -1;
    const pid_t ended = child;
    child = -1;
    return ended > 0 ? wait_child(ended, place) : TovrelRun{};
}
