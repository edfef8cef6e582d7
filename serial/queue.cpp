#include "serial/queue.h"

ByteQueue receiveQueue;
ByteQueue transmitQueue;

static uint16_t queue_advance(uint16_t index)
{
    ++index;
    if (index == QUEUE_SIZE) {
        index = 0;
    }
    return index;
}

uint16_t queue_put(ByteQueue& queue, uint8_t value)
{
    if (queue.count.load() == QUEUE_SIZE) {
        // writeIndex is also where the oldest byte sits: overwrite it.
        queue.bytes[queue.writeIndex] = value;
        queue.readIndex = queue_advance(queue.readIndex);
        queue.writeIndex = queue_advance(queue.writeIndex);
        return QUEUE_DROPPED;
    }
    queue.bytes[queue.writeIndex] = value;
    queue.writeIndex = queue_advance(queue.writeIndex);
    queue.count.fetch_add(1);
    return QUEUE_ADDED;
}

int16_t queue_get(ByteQueue& queue)
{
    if (queue.count.load() == 0) {
        return QUEUE_EMPTY;
    }
    const uint8_t value = queue.bytes[queue.readIndex];
    queue.readIndex = queue_advance(queue.readIndex);
    queue.count.fetch_sub(1);
    return value;
}
