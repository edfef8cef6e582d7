/*
 * Exercises a ring of QUEUE_SIZE bytes through three ways in and out: single bytes, runs that
 * store their indices and count at the end, and whole blocks. When the ring is full, single puts
 * and runs push out the oldest byte, while queue_add takes only what fits. Equal indices mean
 * either empty or full, and count tells which. The tests therefore set count along with the
 * indices whenever they restart the queue at a chosen place.
 */
#include <gtest/gtest.h>

#include <vector>

#include "serial/queue.h"

namespace {

// The queue works on the fixture's own array, new for each test. Cases looping inside one test
// share it and reset the indices and count themselves.
struct QueueFixture : ::testing::Test {
    uint8_t bytes[QUEUE_SIZE]{};
    ByteQueue queue{FarBuffer{bytes}, 0, 0, {}};
};

TEST_F(QueueFixture, EmptyGetGivesMinusOneAndChangesNothing)
{
    // A start away from 0 would reveal a get that resets the indices as well as one that advances
    // them.
    queue.readIndex = queue.writeIndex = 1234;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(queue_get(queue), -1);
        EXPECT_EQ(queue.readIndex, 1234);
        EXPECT_EQ(queue.writeIndex, 1234);
        EXPECT_EQ(queue.count.load(), 0);
    }
}

TEST_F(QueueFixture, BytesComeOutInOrderWithTheirFullValue)
{
    // 0xFF must come out as 255, since -1 means empty, and 0x80 must not turn negative.
    const std::vector<uint8_t> bytes = {0, 1, 0x7F, 0x80, 0xFE, 0xFF, 42};
    for (uint8_t b : bytes) EXPECT_EQ(queue_put(queue, b), QUEUE_ADDED);
    for (uint8_t b : bytes) EXPECT_EQ(queue_get(queue), b);
    EXPECT_EQ(queue_get(queue), -1);
}

TEST_F(QueueFixture, FullQueueDropsTheOldest)
{
    // Both ways: byte by byte with the shared count, and as the handler's
    // runs, their indices and count stored at the end (here every 7 bytes).
    struct Way {
        const char* name;
        bool runs;
    };
    for (const Way way : {Way{"shared", false}, Way{"runs", true}}) {
        SCOPED_TRACE(way.name);
        queue.readIndex = queue.writeIndex = 0;
        queue.count.store(0);
        std::vector<uint8_t> puts;
        for (int i = 0; i < QUEUE_SIZE; ++i) puts.push_back(static_cast<uint8_t>(i));
        // The byte after the first 8000 is the one that overflows. With 500 more there are 8501
        // puts, so the first 501 are lost.
        puts.push_back(0xAA);
        for (int i = 0; i < 500; ++i) puts.push_back(static_cast<uint8_t>(i * 7));
        std::vector<uint8_t> got;
        if (way.runs) {
            // The run starting at 7994 puts the last six bytes that fit and then 0xAA, so the
            // queue becomes full and overflows within a single run.
            for (size_t at = 0; at < puts.size(); at += 7) {
                QueuePuts run = queue_puts_start(queue);
                for (size_t i = at; i < puts.size() && i < at + 7; ++i) queue_puts_put(queue, run, puts[i]);
                queue_puts_end(queue, run);
            }
            EXPECT_EQ(queue.count.load(), QUEUE_SIZE);
            // The last run takes the six bytes left over from 1142 runs of seven, then finds
            // nothing ready. It is still ended, so that its indices and count are stored.
            for (bool more = true; more;) {
                QueueGets run = queue_gets_start(queue);
                for (int i = 0; i < 7 && more; ++i) {
                    more = queue_gets_ready(run) != 0;
                    if (more) {
                        got.push_back(far_get(queue_gets_place(queue, run), 0));
                        queue_gets_taken(run, 1);
                    }
                }
                queue_gets_end(queue, run);
            }
        } else {
            for (int i = 0; i < QUEUE_SIZE; ++i) ASSERT_EQ(queue_put(queue, puts[i]), QUEUE_ADDED);
            EXPECT_EQ(queue.count.load(), QUEUE_SIZE);
            // After exactly 8000 puts both indices are back at 0, just as in an empty queue.
            EXPECT_EQ(queue.readIndex, 0);
            EXPECT_EQ(queue.writeIndex, 0);
            // 8001st put: the first byte goes; then 500 more push out 500 more.
            for (size_t i = QUEUE_SIZE; i < puts.size(); ++i) EXPECT_EQ(queue_put(queue, puts[i]), QUEUE_DROPPED);
            EXPECT_EQ(queue.count.load(), QUEUE_SIZE);
            // A queued 0 is an ordinary byte, so only a negative value ends the loop.
            for (int value = queue_get(queue); value >= 0; value = queue_get(queue)) got.push_back(static_cast<uint8_t>(value));
        }

        // What is left: the last 8000 put, oldest first.
        const std::vector<uint8_t> expected(puts.end() - QUEUE_SIZE, puts.end());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(queue.count.load(), 0);
        EXPECT_EQ(queue.readIndex, queue.writeIndex);
    }
}

TEST_F(QueueFixture, IndicesWrapAtTheLastPlace)
{
    struct Case {
        const char* name;
        uint16_t start;
    };
    for (const Case c : {Case{"last place", QUEUE_SIZE - 1}, Case{"two before", QUEUE_SIZE - 2}}) {
        SCOPED_TRACE(c.name);
        queue.readIndex = queue.writeIndex = c.start;
        queue.count.store(0);
        for (uint8_t b = 1; b <= 4; ++b) queue_put(queue, b);
        EXPECT_EQ(queue.writeIndex, (c.start + 4) % QUEUE_SIZE);
        // From 7999 the last place gets the first byte, 1. From 7998 it gets the second, 2.
        EXPECT_EQ(far_get(queue.bytes, QUEUE_SIZE - 1), QUEUE_SIZE - 1 - c.start + 1);
        for (int b = 1; b <= 4; ++b) EXPECT_EQ(queue_get(queue), b);
        EXPECT_EQ(queue.readIndex, (c.start + 4) % QUEUE_SIZE);
    }
}

TEST_F(QueueFixture, BlocksMoveAsMuchAsFitsAcrossTheWrap)
{
    struct Case {
        const char* name;
        uint16_t start;   // both indices
        uint16_t filled;  // bytes already queued
        uint16_t size;    // bytes offered to queue_add, then asked of queue_take
        uint16_t added;
    };
    // Starting at 7997, ten bytes split into three at the end and seven at the front. With 7995
    // queued there is room for five, so five of the nine offered go in.
    const Case cases[] = {
        {"inside the buffer", 10, 0, 100, 100},
        {"across the wrap", QUEUE_SIZE - 3, 0, 10, 10},
        {"ends on the last place", QUEUE_SIZE - 10, 0, 10, 10},
        {"more than the room left", 500, QUEUE_SIZE - 5, 9, 5},
        {"into a full queue", 0, QUEUE_SIZE, 1, 0},
        {"nothing", 7, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queue.readIndex = queue.writeIndex = c.start;
        queue.count.store(0);
        std::vector<uint8_t> expected;
        for (uint16_t i = 0; i < c.filled; ++i) {
            queue_put(queue, static_cast<uint8_t>(i));
            expected.push_back(static_cast<uint8_t>(i));
        }
        std::vector<uint8_t> block;
        for (uint16_t i = 0; i < c.size; ++i) block.push_back(static_cast<uint8_t>(0xA0 + i));
        EXPECT_EQ(queue_add(queue, block.data(), c.size), c.added);
        EXPECT_EQ(queue.count.load(), c.filled + c.added);
        expected.insert(expected.end(), block.begin(), block.begin() + c.added);

        // Taken in two unequal pieces, asking for more than is left.
        std::vector<uint8_t> got(expected.size() + 4, 0x55);
        // For the ten bytes across the wrap, the first piece is 3 and ends exactly at the wrap.
        // The second asks for 11 and gets 7.
        const uint16_t first = static_cast<uint16_t>(expected.size() / 3);
        EXPECT_EQ(queue_take(queue, got.data(), first), first);
        const auto rest = static_cast<uint16_t>(expected.size() - first);
        EXPECT_EQ(queue_take(queue, got.data() + first, static_cast<uint16_t>(rest + 4)), rest);
        EXPECT_EQ(queue_take(queue, got.data(), 1), 0);
        got.resize(expected.size());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(queue.readIndex, queue.writeIndex);
        // Taking everything moves readIndex on by all that was queued, wrapped: 7997 + 10 gives 7.
        EXPECT_EQ(queue.readIndex, (c.start + c.filled + c.added) % QUEUE_SIZE);
    }
}

}  // namespace
