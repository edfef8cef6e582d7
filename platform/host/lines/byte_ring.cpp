// ByteRing (line_stream.h): a bounded FIFO on one thread, as the loopback
// line uses it on every platform.
#include "platform/host/lines/line_stream.h"

void ByteRing::push(uint8_t byte)
{
    bytes[(head + count) % bytes.size()] = byte;
    ++count;
}

uint8_t ByteRing::pop()
{
    const uint8_t byte = bytes[head];
    head = (head + 1) % bytes.size();
    --count;
    return byte;
}

void ByteRing::push(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) push(data[i]);
}
