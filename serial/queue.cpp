#include "serial/queue.h"

ByteQueue receiveQueue;
ByteQueue transmitQueue;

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

uint16_t queue_add(ByteQueue& queue, const uint8_t* source, uint16_t size)
{
    const uint16_t room = static_cast<uint16_t>(QUEUE_SIZE - queue.count.load());
    const uint16_t added = size < room ? size : room;
    uint16_t index = queue.writeIndex;
    for (uint16_t done = 0; done < added;) {
        const uint16_t run = queue_run(index, static_cast<uint16_t>(added - done));
        __builtin_memcpy(queue.bytes + index, source + done, run);
        done = static_cast<uint16_t>(done + run);
        index = queue_wrap(static_cast<uint16_t>(index + run));
    }
    queue.writeIndex = index;
    queue.count.fetch_add(added);
    return added;
}

uint16_t queue_take(ByteQueue& queue, uint8_t* target, uint16_t size)
{
    const uint16_t ready = queue.count.load();
    const uint16_t taken = size < ready ? size : ready;
    uint16_t index = queue.readIndex;
    for (uint16_t done = 0; done < taken;) {
        const uint16_t run = queue_run(index, static_cast<uint16_t>(taken - done));
        __builtin_memcpy(target + done, queue.bytes + index, run);
        done = static_cast<uint16_t>(done + run);
        index = queue_wrap(static_cast<uint16_t>(index + run));
    }
    queue.readIndex = index;
    queue.count.fetch_sub(taken);
    return taken;
}
