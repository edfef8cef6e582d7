// The byte stream to the client over a line (socket, pty master, serial
// device; link_io.h), with the pacing options applied to what is sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/link_io.h"
#include "sim/options.h"

class LinkStream {
public:
    LinkStream(int fd, const SimOptions& options) : fd_(fd), options_(options)
    {
        wait_.idleLimitSeconds = options.idleLimitSeconds;
    }

    // The next byte, 0..255, or -1 once the stream is closed or broken, or
    // when nothing arrived for the idle limit (then idle() is true).
    int read_byte();

    bool idle() const { return idle_; }

    // Sends bytes; with a trickle one at a time. False once the stream is closed.
    bool send(const std::uint8_t* data, std::size_t size);

    // Waits the configured delay before an answer.
    void delay() const;

    // Reads and drops everything until the stream closes.
    void drain();

private:
    int fd_;
    const SimOptions& options_;
    // Room for a whole block and its neighbours: one read takes what came.
    std::uint8_t buffer_[65536] = {};
    std::size_t have_ = 0;
    std::size_t next_ = 0;
    bool idle_ = false;
    LinkWait wait_;
};
