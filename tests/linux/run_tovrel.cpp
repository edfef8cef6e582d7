/*
 * Starts the built tovrel as a child process and collects what it leaves behind. Both ways of
 * starting share the same options: the caller's settings as environment, a pipe for standard
 * input, standard error kept apart from the output. run_tovrel goes from start to exit in one
 * call; RunningTovrel starts in its constructor and leaves the end to finish, so a test can act in
 * between.
 */
#include "run_tovrel.h"

#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"

namespace {

const std::string TOVREL = TOVREL_BINARY;

ChildProcess::Options options_for(const std::vector<std::string>& settings, const std::string& directory)
{
    ChildProcess::Options options;
    options.env = settings;
    // Settings inherited from the shell that runs the tests would change the results.
    options.unset = {"TOVREL_*"};
    options.directory = directory;
    options.input = ChildProcess::Input::PIPE;
    options.errors = ChildProcess::Errors::COLLECT;
    return options;
}

std::vector<std::string> command_for(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command{TOVREL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

TovrelRun ended(ChildProcess& child)
{
    TovrelRun run;
    run.status = child.finish();
    run.output = child.output();
    run.errors = child.errors();
    return run;
}

} // namespace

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
    ChildProcess::Options options = options_for(settings, directory);
    options.keys = {{std::chrono::milliseconds(0), input}};
    ChildProcess child(command_for(arguments), options);
    return ended(child);
}

RunningTovrel::RunningTovrel(const std::vector<std::string>& settings, const std::vector<std::string>& arguments)
    : child(std::make_unique<ChildProcess>(command_for(arguments), options_for(settings, "")))
{
}

RunningTovrel::~RunningTovrel() = default;

int RunningTovrel::pid() const
{
    return child->pid();
}

TovrelRun RunningTovrel::finish()
{
    // tovrel reads commands until its input ends, so waiting with the pipe open could hang.
    child->close_input();
    return ended(*child);
}
