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
//   QueuePuts / QueueGets
//               a run of puts / gets where the other side cannot run
//               meanwhile (in the interrupt handler, or with interrupts
//               disabled): the indices and count are kept aside and stored
//               once, by queue_puts_end / queue_gets_end. queue_puts_put
//               puts one byte as queue_put does; queue_puts_room / _place /
//               _placed and queue_gets_ready / _place / _taken reach the
//               bytes up to the wrap (for puts, never over the oldest)
//               through a far place
//
// The bytes are far storage (platform/far_buffer.h): queue_add and
// queue_take take a near or a far buffer.
//
// count changes last and in one indivisible step, so the other side sees a
// byte only once it is in place, and a place as free only once its byte has
// been taken. Never use the result of count's fetch_add / fetch_sub: on a
// 386 only the result-free forms are a single locked instruction. A run
// stores count with a plain store: the other side cannot run until it has
// ended, and it costs no locked bus cycle per byte.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/far_buffer.h"

constexpr uint16_t QUEUE_SIZE = 8000;  // not a power of two: indices wrap by comparison
constexpr uint16_t QUEUE_ADDED = 0;
constexpr uint16_t QUEUE_DROPPED = 2;
constexpr int16_t QUEUE_EMPTY = -1;

struct ByteQueue {
    FarBuffer bytes;  // QUEUE_SIZE of them
    uint16_t readIndex;
    uint16_t writeIndex;
    std::atomic<uint16_t> count;
};

uint16_t queue_put(ByteQueue& queue, uint8_t value);
int16_t queue_get(ByteQueue& queue);
uint16_t queue_add(ByteQueue& queue, const uint8_t* source, uint16_t size);
uint16_t queue_add(ByteQueue& queue, FarBuffer source, uint16_t size);
uint16_t queue_take(ByteQueue& queue, uint8_t* target, uint16_t size);
uint16_t queue_take(ByteQueue& queue, FarBuffer target, uint16_t size);

inline uint16_t queue_wrap(uint16_t index)
{
    return index == QUEUE_SIZE ? 0 : index;
}

inline uint16_t queue_advance(uint16_t index)
{
    return queue_wrap(static_cast<uint16_t>(index + 1));
}

// How many of the next `wanted` places from index lie before the wrap.
inline uint16_t queue_run(uint16_t index, uint16_t wanted)
{
    const uint16_t run = static_cast<uint16_t>(QUEUE_SIZE - index);
    return wanted < run ? wanted : run;
}

struct QueuePuts {
    uint16_t writeIndex;
    uint16_t readIndex;  // moves when a put overwrites the oldest
    uint16_t count;
};

inline QueuePuts queue_puts_start(const ByteQueue& queue)
{
    return QueuePuts{queue.writeIndex, queue.readIndex, queue.count.load(std::memory_order_relaxed)};
}

// As queue_put: into a full queue it overwrites the oldest.
inline void queue_puts_put(ByteQueue& queue, QueuePuts& puts, uint8_t value)
{
    far_put(queue.bytes, puts.writeIndex, value);
    puts.writeIndex = queue_advance(puts.writeIndex);
    if (puts.count == QUEUE_SIZE) {
        puts.readIndex = queue_advance(puts.readIndex);
    } else {
        ++puts.count;
    }
}

inline uint16_t queue_puts_room(const QueuePuts& puts)
{
    return queue_run(puts.writeIndex, static_cast<uint16_t>(QUEUE_SIZE - puts.count));
}

inline FarBuffer queue_puts_place(ByteQueue& queue, const QueuePuts& puts)
{
    return far_at(queue.bytes, puts.writeIndex);
}

// `placed` bytes, at most queue_puts_room, were stored at queue_puts_place.
inline void queue_puts_placed(QueuePuts& puts, uint16_t placed)
{
    puts.writeIndex = queue_wrap(static_cast<uint16_t>(puts.writeIndex + placed));
    puts.count = static_cast<uint16_t>(puts.count + placed);
}

inline void queue_puts_end(ByteQueue& queue, const QueuePuts& puts)
{
    queue.writeIndex = puts.writeIndex;
    queue.readIndex = puts.readIndex;
    queue.count.store(puts.count, std::memory_order_release);
}

struct QueueGets {
    uint16_t readIndex;
    uint16_t count;
};

inline QueueGets queue_gets_start(const ByteQueue& queue)
{
    return QueueGets{queue.readIndex, queue.count.load(std::memory_order_relaxed)};
}

inline uint16_t queue_gets_ready(const QueueGets& gets)
{
    return queue_run(gets.readIndex, gets.count);
}

inline FarBuffer queue_gets_place(const ByteQueue& queue, const QueueGets& gets)
{
    return far_at(queue.bytes, gets.readIndex);
}

// `taken` bytes, at most queue_gets_ready, were read at queue_gets_place.
inline void queue_gets_taken(QueueGets& gets, uint16_t taken)
{
    gets.readIndex = queue_wrap(static_cast<uint16_t>(gets.readIndex + taken));
    gets.count = static_cast<uint16_t>(gets.count - taken);
}

inline void queue_gets_end(ByteQueue& queue, const QueueGets& gets)
{
    queue.readIndex = gets.readIndex;
    queue.count.store(gets.count, std::memory_order_release);
}

// Filled by the interrupt handler, emptied by link_receive.
extern ByteQueue receiveQueue;
// Filled by link_send, emptied by the interrupt handler.
extern ByteQueue transmitQueue;
