// The exchange log: one line per exchange, flushed at once, so that a test
// reading it sees a line as soon as the client has had its answer.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

class SimLog {
public:
    // Logs to an open stream (not closed here), e.g. stderr.
    explicit SimLog(std::FILE* stream);
    ~SimLog();
    SimLog(const SimLog&) = delete;
    SimLog& operator=(const SimLog&) = delete;

    // Opens FILE for appending; null with a message in error when it cannot
    // (also, without followLink, when FILE itself is a symbolic link).
    static std::unique_ptr<SimLog> open_file(const std::string& path, std::string& error, bool followLink = true);

    void line(const std::string& text);

    // Ends the log: a file opened here is closed, later lines go nowhere.
    void close();

private:
    std::mutex mutex_;
    std::FILE* stream_;
    bool owned_ = false;
};

// A remote name as it appears in the log: in double quotes, with '"', '\'
// and bytes outside printable ASCII escaped (\", \\, \xNN).
std::string sim_quote_name(const std::string& name);
