/*
 * Writes whole lines to a stream under a mutex, so lines from several threads do not mix and
 * close() cannot take the stream away in the middle of one.
 */
#include "sim/log.h"

#include <cerrno>
#include <cstring>

#include "sim/state_files.h"

SimLog::SimLog(std::FILE* stream) : stream_(stream) {}

SimLog::~SimLog()
{
    close();
}

void SimLog::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a stream from open_file() is closed; a borrowed one such as stderr is just forgotten.
    // The null set below makes a second close(), as from the destructor, harmless.
    if (owned_ && stream_ != nullptr) {
        std::fclose(stream_);
    }
    stream_ = nullptr;
}

std::unique_ptr<SimLog> SimLog::open_file(const std::string& path, std::string& error, bool followLink)
{
    std::FILE* stream = sim_open_append(path, followLink);
    if (stream == nullptr) {
        error = "cannot open log file '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    auto log = std::make_unique<SimLog>(stream);
    log->owned_ = true;
    return log;
}

void SimLog::line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_ == nullptr) {
        return;
    }
    std::fputs(text.c_str(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

std::string sim_quote_name(const std::string& name)
{
    static const char HEX[] = "0123456789abcdef";
    std::string quoted = "\"";
    // The bytes must be unsigned: 0xe9 gives the digits 14 and 9, so \xe9, where a negative char
    // would index outside HEX.
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            quoted += "\\x";
            quoted += HEX[c >> 4];
            quoted += HEX[c & 0xf];
        } else {
            quoted += static_cast<char>(c);
        }
    }
    quoted += '"';
    return quoted;
}
