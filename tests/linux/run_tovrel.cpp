#include "run_tovrel.h"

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

TovrelRun run_tovrel(const std::vector<std::string>& settings, const std::vector<std::string>& arguments,
                     const std::string& input, const std::string& directory)
{
    const std::string place = scratch_directory("run");
    const std::string inPath = place + "/in";
    const std::string outPath = place + "/out";
    const std::string errPath = place + "/err";
    std::ofstream(inPath, std::ios::binary) << input;
    const pid_t child = fork();
    if (child == 0) {
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        if (!freopen(inPath.c_str(), "r", stdin) || !freopen(outPath.c_str(), "w", stdout) ||
            !freopen(errPath.c_str(), "w", stderr)) {
            _exit(126);
        }
        for (const std::string& setting : settings) putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv{const_cast<char*>(TOVREL.c_str())};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(TOVREL.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    TovrelRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = file_text(outPath);
    run.errors = file_text(errPath);
    std::filesystem::remove_all(place);
    return run;
}
