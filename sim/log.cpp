#include "sim/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SimLog::SimLog(std::FILE* stream) : stream_(stream) {}

SimLog::~SimLog()
{
    if (owned_ && stream_ != nullptr) {
        std::fclose(stream_);
    }
}

std::unique_ptr<SimLog> SimLog::open_file(const std::string& path, std::string& error, bool followLink)
{
    constexpr mode_t LOG_MODE = 0644;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW), LOG_MODE);
    std::FILE* stream = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (stream == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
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
    std::fputs(text.c_str(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

std::string sim_quote_name(const std::string& name)
{
    static const char HEX[] = "0123456789abcdef";
    std::string quoted = "\"";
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
