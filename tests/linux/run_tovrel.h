// Runs the built tovrel for the tests: settings, arguments and typed input
// given; standard output, standard error and the exit status taken.
#pragma once

#include <memory>
#include <string>
#include <vector>

class ChildProcess;

struct TovrelRun {
    std::string output;
    std::string errors;
    int status = -1;  // exit status, or 128 + signal
};

// `settings` are NAME=VALUE pairs added to the environment; input is piped
// in and then closed.
TovrelRun run_tovrel(const std::vector<std::string>& settings, const std::vector<std::string>& arguments,
                     const std::string& input, const std::string& directory = {});

// tovrel started with its standard input a pipe, for tests that look at
// it while it runs; finish closes that input and waits for the end.
class RunningTovrel {
public:
    RunningTovrel(const std::vector<std::string>& settings, const std::vector<std::string>& arguments);
    ~RunningTovrel();
    RunningTovrel(const RunningTovrel&) = delete;
    RunningTovrel& operator=(const RunningTovrel&) = delete;
    int pid() const;
    TovrelRun finish();

private:
    std::unique_ptr<ChildProcess> child;
};

std::string file_text(const std::string& path);
