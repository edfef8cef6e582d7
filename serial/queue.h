// Byte queues: fixed circular buffers of QUEUE_SIZE bytes, one producer and
// one consumer each, shared between the main program and the UART's
// interrupt handler.
//
//   queue_put   store one byte; into a full queue it overwrites the oldest
//               (result QUEUE_DROPPED), else QUEUE_ADDED
//   queue_get   take the oldest byte, 0..255, or QUEUE_EMPTY (-1)
//   queue_add   store up to size bytes, as many as there is room for; how
//               many (never overwrites)
//   queue_take  take up to size bytes, oldest first; how many
//   queue_put_alone / queue_get_alone
//               as queue_put / queue_get, where the other side cannot run
//               meanwhile: in the interrupt handler, or with interrupts
//               disabled
//
// count changes last and in one indivisible step, so the other side sees a
// byte only once it is in place, and a place as free only once its byte has
// been taken. Never use the result of count's fetch_add / fetch_sub: on a
// 386 only the result-free forms are a single locked instruction. Where the
// other side cannot run, a plain load and store is indivisible enough and
// costs no locked bus cycle per byte.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint16_t QUEUE_SIZE = 8000;  // not a power of two: indices wrap by comparison
constexpr uint16_t QUEUE_ADDED = 0;
constexpr uint16_t QUEUE_DROPPED = 2;
constexpr int16_t QUEUE_EMPTY = -1;

struct ByteQueue {
    uint8_t bytes[QUEUE_SIZE];
    uint16_t readIndex;
    uint16_t writeIndex;
    std::atomic<uint16_t> count;
};

uint16_t queue_put(ByteQueue& queue, uint8_t value);
int16_t queue_get(ByteQueue& queue);
uint16_t queue_add(ByteQueue& queue, const uint8_t* source, uint16_t size);
uint16_t queue_take(ByteQueue& queue, uint8_t* target, uint16_t size);

inline uint16_t queue_advance(uint16_t index)
{
    ++index;
    return index == QUEUE_SIZE ? 0 : index;
}

inline uint16_t queue_put_alone(ByteQueue& queue, uint8_t value)
{
    const uint16_t count = queue.count.load(std::memory_order_relaxed);
    queue.bytes[queue.writeIndex] = value;
    queue.writeIndex = queue_advance(queue.writeIndex);
    if (count == QUEUE_SIZE) {
        // writeIndex was also where the oldest byte sat: it is overwritten.
        queue.readIndex = queue_advance(queue.readIndex);
        return QUEUE_DROPPED;
    }
    queue.count.store(static_cast<uint16_t>(count + 1), std::memory_order_release);
    return QUEUE_ADDED;
}

inline int16_t queue_get_alone(ByteQueue& queue)
{
    const uint16_t count = queue.count.load(std::memory_order_relaxed);
    if (count == 0) {
        return QUEUE_EMPTY;
    }
    const uint8_t value = queue.bytes[queue.readIndex];
    queue.readIndex = queue_advance(queue.readIndex);
    queue.count.store(static_cast<uint16_t>(count - 1), std::memory_order_release);
    return value;
}

// Filled by the interrupt handler, emptied by link_receive.
extern ByteQueue receiveQueue;
// Filled by link_send, emptied by the interrupt handler.
extern ByteQueue transmitQueue;
