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
//
// count changes last and in one indivisible step, so the other side sees a
// byte only once it is in place, and a place as free only once its byte has
// been taken. Never use the result of count's fetch_add / fetch_sub: on a
// 386 only the result-free forms are a single locked instruction.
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

// Filled by the interrupt handler, emptied by link_receive.
extern ByteQueue receiveQueue;
// Filled by link_send, emptied by the interrupt handler.
extern ByteQueue transmitQueue;
