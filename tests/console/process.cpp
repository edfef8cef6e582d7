/*
 * Runs programs for the tests in two ways: run_piped feeds a child through a pipe and collects
 * what it prints, while a TmuxSession starts a command under a tmux server and drives it with tmux
 * commands. Each of those goes through tmux() and run_capture() as one shell line, so text from a
 * caller passes through shell_quote first. A program in a terminal answers at its own pace, so the
 * waiting functions poll the screen or a file until a condition holds or the deadline passes.
 */
#include "process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace {

constexpr auto POLL_STEP = std::chrono::milliseconds(25);

std::string run_capture(const std::string& command)
{
    ChildProcess shell({"/bin/sh", "-c", command});
    shell.finish(std::chrono::minutes(2));
    return shell.output();
}

// With the process id this gives each session its own socket name, so two sessions alive in one
// test do not share a server.
int counter = 0;

} // namespace

std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes in sh, so close them, add an escaped
            // quote and open them again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

PipedRun run_piped(const std::vector<std::string>& command, const std::string& input, const std::string& directory)
{
    ChildProcess::Options options;
    options.directory = directory;
    options.input = ChildProcess::Input::PIPE;
    options.keys = {{std::chrono::milliseconds(0), input}};
    ChildProcess child(command, options);
    PipedRun run;
    run.status = child.finish(std::chrono::minutes(2));
    run.output = child.output();
    return run;
}

TmuxSession::TmuxSession(int width, int height, const std::string& command, const std::string& directory)
{
    const char* base = std::getenv("TMPDIR");
    socket = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tovrel-tmux-" + std::to_string(getpid())
        + "-" + std::to_string(++counter);
    target = "main";
    std::string start = "new-session -d -s " + target + " -x " + std::to_string(width) + " -y "
        + std::to_string(height);
    if (!directory.empty()) {
        start += " -c " + shell_quote(directory);
    }
    // A plain environment: no user configuration, a known terminal type. No
    // history either, so that a window made higher shows only what the
    // program draws, not rows that tmux brings back.
    tmux("-f /dev/null start-server \\; set -g history-limit 0 \\; " + start + " " + shell_quote(command));
}

TmuxSession::~TmuxSession()
{
    tmux("kill-server");
    unlink(socket.c_str());
}

std::string TmuxSession::tmux(const std::string& arguments) const
{
    return run_capture("tmux -S " + shell_quote(socket) + " " + arguments + " 2>/dev/null");
}

std::string TmuxSession::screen() const
{
    return tmux("capture-pane -p -t " + target);
}

std::vector<std::string> TmuxSession::rows() const
{
    std::vector<std::string> lines;
    std::istringstream in(screen());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void TmuxSession::keys(const std::vector<std::string>& words) const
{
    std::string line = "send-keys -t " + target;
    for (const std::string& word : words) {
        line += " " + shell_quote(word);
    }
    tmux(line);
}

void TmuxSession::text(const std::string& literal) const
{
    // With -l the word Enter is typed as five letters, not pressed as a key.
    tmux("send-keys -l -t " + target + " " + shell_quote(literal));
}

void TmuxSession::resize(int width, int height) const
{
    tmux("resize-window -t " + target + " -x " + std::to_string(width) + " -y " + std::to_string(height));
}

bool TmuxSession::wait_for(const std::function<bool(const std::string&)>& check, std::chrono::milliseconds deadline) const
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Checked before the clock, so even a zero deadline gets one look at the screen.
        if (check(screen())) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
}

bool TmuxSession::wait_for_text(const std::string& text, std::chrono::milliseconds deadline) const
{
    return wait_for([&](const std::string& shown) { return shown.find(text) != std::string::npos; }, deadline);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

bool wait_for_file(const std::string& path, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    // An empty file counts as not ready: a shell redirection creates the file before the command
    // writes to it.
    while (read_file(path).empty()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    return true;
}
