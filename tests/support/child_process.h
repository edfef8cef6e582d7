// A program run by a test: its arguments, environment and directory; its
// standard input from /dev/null, a pipe, keys typed after pauses, or a
// pseudo-terminal that becomes its controlling terminal; its standard output
// (and, when asked, its standard error) collected. It runs in a process group
// of its own, which is ended with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Keys typed after a pause.
struct KeyStep {
    std::chrono::milliseconds after;
    std::string keys;
};

class ChildProcess {
public:
    enum class Input {
        NOTHING,  // /dev/null
        PIPE,     // write_input(), close_input(); the keys, when given, then end of input
        TERMINAL, // a pseudo-terminal: write_input() types, terminal_text() is what it showed
    };
    enum class Errors { INHERIT, COLLECT, MERGE, DISCARD };

    struct Options {
        std::vector<std::string> env;   // "NAME=value", added or replacing
        std::vector<std::string> unset; // names; "PREFIX*" removes every name with the prefix
        std::string directory;          // "" for the test's own
        Input input = Input::NOTHING;
        std::vector<KeyStep> keys;      // typed in order on the pipe or terminal
        Errors errors = Errors::INHERIT;
    };

    // command[0] is a path, or a name looked up on PATH. Throws when it
    // cannot be started.
    explicit ChildProcess(const std::vector<std::string>& command);
    ChildProcess(const std::vector<std::string>& command, Options options);
    // Asks the group to end (SIGTERM), then kills it after a few seconds.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void write_input(const std::string& bytes);
    void close_input();

    // The next line of standard output without its '\n'; "" at its end or
    // after patience without one.
    std::string line(std::chrono::milliseconds patience = std::chrono::seconds(20));
    // Reads until check holds or patience is over; whether it held.
    bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds patience = std::chrono::seconds(20));
    bool wait_for_terminal(const std::string& text, std::chrono::milliseconds patience = std::chrono::seconds(20));

    // Collected so far.
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }
    const std::string& terminal_text() const { return terminal_; }

    // Waits for the program's end and the end of its output; after patience
    // the group is killed. The exit status, or 128 + the signal.
    int finish(std::chrono::milliseconds patience = std::chrono::seconds(30));
    bool finished() const { return finished_; }
    bool timed_out() const { return timedOut_; }
    bool signalled() const { return signal_ != 0; }
    int exit_signal() const { return signal_; }

    // A signal to the program alone, or to its whole group.
    void signal(int number) const;
    void signal_group(int number) const;

private:
    void start(const std::vector<std::string>& command, const Options& options);
    // Reads what is ready within wait; false once nothing more can come.
    bool pump(std::chrono::milliseconds wait);
    void reap(bool block);

    pid_t pid_ = -1;
    int inFd_ = -1;       // pipe or terminal master
    int outFd_ = -1;
    int errFd_ = -1;
    int terminalFd_ = -1; // the master, while it reads
    bool terminalInput_ = false;
    std::thread typist_;
    std::string output_;
    size_t lineStart_ = 0;
    std::string errors_;
    std::string terminal_;
    bool finished_ = false;
    bool timedOut_ = false;
    int status_ = -1;
    int signal_ = 0;
};
