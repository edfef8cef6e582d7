/*
 * Buffers what one read brings and hands it out byte by byte, so the line is asked again only when
 * the buffer is used up. Idleness is final: once a read has timed out, read_byte() no longer
 * touches the line.
 */
#include "sim/link_stream.h"

#include <chrono>
#include <thread>

int LinkStream::read_byte()
{
    if (next_ < have_) {
        return buffer_[next_++];
    }
    if (idle_) {
        return -1;
    }
    long got = sim_link_read(fd_, buffer_, sizeof buffer_, wait_);
    if (got == 0) {
        idle_ = true;
    }
    if (got <= 0) {
        return -1;
    }
    have_ = static_cast<std::size_t>(got);
    next_ = 0;
    return buffer_[next_++];
}

bool LinkStream::send(const std::uint8_t* data, std::size_t size)
{
    if (options_.trickleUs <= 0) {
        return sim_link_write(fd_, data, size);
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(options_.trickleUs));
        }
        if (!sim_link_write(fd_, data + i, 1)) {
            return false;
        }
    }
    return true;
}

void LinkStream::delay() const
{
    if (options_.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    }
}

void LinkStream::drain()
{
    while (read_byte() >= 0) {
        // Skips the rest of the buffer, so the next read_byte() goes straight to the line.
        next_ = have_;
    }
}
