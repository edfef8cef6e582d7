// Running programs for the tests: on pipes, or in a real terminal under tmux.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct PipedRun {
    std::string output;
    int status = -1; // exit status, or 128 + signal
};

// Runs program with arguments (in directory, when given), input on its
// standard input (then closed), its standard output collected until it ends.
PipedRun run_piped(const std::vector<std::string>& command, const std::string& input,
    const std::string& directory = {});

// A tmux server of the test's own with one session in a real terminal.
class TmuxSession {
public:
    TmuxSession(int width, int height, const std::string& command, const std::string& directory = {});
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // The visible rows, each ended by '\n'.
    std::string screen() const;
    std::vector<std::string> rows() const;
    // Keys in tmux send-keys words ("Enter", "C-c", "Escape") or literal text.
    void keys(const std::vector<std::string>& words) const;
    void text(const std::string& literal) const;
    void resize(int width, int height) const;
    // Waits up to the deadline until the screen satisfies check; false if not.
    bool wait_for(const std::function<bool(const std::string&)>& check,
        std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    bool wait_for_text(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

private:
    std::string tmux(const std::string& arguments) const;
    std::string socket;
    std::string target;
};

// Quotes text for sh.
std::string shell_quote(const std::string& text);
// The file's contents, "" when missing.
std::string read_file(const std::string& path);
// Waits until the file exists and is not empty.
bool wait_for_file(const std::string& path, std::chrono::milliseconds deadline = std::chrono::seconds(20));
