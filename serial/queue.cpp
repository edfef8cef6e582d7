/*
 * Holds the receive and transmit rings that pass bytes between the main program and the interrupt
 * handler, with operations for single bytes and for blocks. Bytes go in at writeIndex and come out
 * at readIndex; both indices are equal when a ring is empty and when it is full, so count tells
 * the two apart. Adding moves writeIndex and taking moves readIndex, except that queue_put on a
 * full ring moves both.
 */
#include "serial/queue.h"

namespace {

FAR_STORAGE uint8_t receiveBytes[QUEUE_SIZE];
FAR_STORAGE uint8_t transmitBytes[QUEUE_SIZE];

// One run of a block move, between the queue's bytes and a near or far buffer.
void copy_run(FarBuffer target, const uint8_t* source, uint16_t size)
{
    far_copy_in(target, source, size);
}

void copy_run(FarBuffer target, FarBuffer source, uint16_t size)
{
    far_copy(target, source, size);
}

void copy_run(uint8_t* target, FarBuffer source, uint16_t size)
{
    far_copy_out(target, source, size);
}

template <typename Source>
uint16_t add_from(ByteQueue& queue, Source source, uint16_t size)
{
    // The handler may send bytes during a block send, which only makes more room, so this reading
    // stays a lower bound.
    const uint16_t room = static_cast<uint16_t>(QUEUE_SIZE - queue.count.load());
    const uint16_t added = size < room ? size : room;
    uint16_t index = queue.writeIndex;
    for (uint16_t done = 0; done < added;) {
        // A run ends where the storage does: with writeIndex 3 bytes before the end and 10 to add,
        // the runs are 3 and then 7 from index 0.
        const uint16_t run = queue_run(index, static_cast<uint16_t>(added - done));
        copy_run(far_at(queue.bytes, index), source + done, run);
        done = static_cast<uint16_t>(done + run);
        index = queue_wrap(static_cast<uint16_t>(index + run));
    }
    queue.writeIndex = index;
    // Raised only once the bytes are in place, or the handler could send bytes not yet written. An
    // atomic add keeps what the handler subtracted meanwhile.
    queue.count.fetch_add(added);
    return added;
}

template <typename Target>
uint16_t take_into(ByteQueue& queue, Target target, uint16_t size)
{
    const uint16_t ready = queue.count.load();
    const uint16_t taken = size < ready ? size : ready;
    uint16_t index = queue.readIndex;
    for (uint16_t done = 0; done < taken;) {
        const uint16_t run = queue_run(index, static_cast<uint16_t>(taken - done));
        copy_run(target + done, far_at(queue.bytes, index), run);
        done = static_cast<uint16_t>(done + run);
        index = queue_wrap(static_cast<uint16_t>(index + run));
    }
    // For receiveQueue the caller keeps interrupts disabled: a put into the full queue moves
    // readIndex too, and this store would undo that.
    queue.readIndex = index;
    queue.count.fetch_sub(taken);
    return taken;
}

} // namespace

ByteQueue receiveQueue{FarBuffer{receiveBytes}, 0, 0, {}};
ByteQueue transmitQueue{FarBuffer{transmitBytes}, 0, 0, {}};

uint16_t queue_put(ByteQueue& queue, uint8_t value)
{
    if (queue.count.load() == QUEUE_SIZE) {
        // writeIndex is also where the oldest byte sits: overwrite it.
        far_put(queue.bytes, queue.writeIndex, value);
        // Both indices move together and count stays at QUEUE_SIZE, so the next oldest byte
        // becomes the first to be read.
        queue.readIndex = queue_advance(queue.readIndex);
        queue.writeIndex = queue_advance(queue.writeIndex);
        return QUEUE_DROPPED;
    }
    far_put(queue.bytes, queue.writeIndex, value);
    queue.writeIndex = queue_advance(queue.writeIndex);
    queue.count.fetch_add(1);
    return QUEUE_ADDED;
}

int16_t queue_get(ByteQueue& queue)
{
    if (queue.count.load() == 0) {
        return QUEUE_EMPTY;
    }
    const uint8_t value = far_get(queue.bytes, queue.readIndex);
    queue.readIndex = queue_advance(queue.readIndex);
    queue.count.fetch_sub(1);
    // Widened from unsigned, so a received 0xFF returns 255, not -1.
    return value;
}

uint16_t queue_add(ByteQueue& queue, const uint8_t* source, uint16_t size)
{
    return add_from(queue, source, size);
}

uint16_t queue_add(ByteQueue& queue, FarBuffer source, uint16_t size)
{
    return add_from(queue, source, size);
}

uint16_t queue_take(ByteQueue& queue, uint8_t* target, uint16_t size)
{
    return take_into(queue, target, size);
}

uint16_t queue_take(ByteQueue& queue, FarBuffer target, uint16_t size)
{
    return take_into(queue, target, size);
}
