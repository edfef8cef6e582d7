#include <gtest/gtest.h>

#include <vector>

#include "serial/queue.h"

namespace {

struct QueueFixture : ::testing::Test {
    ByteQueue queue{};
};

TEST_F(QueueFixture, EmptyGetGivesMinusOneAndChangesNothing)
{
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
    const std::vector<uint8_t> bytes = {0, 1, 0x7F, 0x80, 0xFE, 0xFF, 42};
    for (uint8_t b : bytes) EXPECT_EQ(queue_put(queue, b), QUEUE_ADDED);
    for (uint8_t b : bytes) EXPECT_EQ(queue_get(queue), b);
    EXPECT_EQ(queue_get(queue), -1);
}

TEST_F(QueueFixture, FullQueueDropsTheOldest)
{
    for (int i = 0; i < QUEUE_SIZE; ++i) ASSERT_EQ(queue_put(queue, static_cast<uint8_t>(i)), QUEUE_ADDED);
    EXPECT_EQ(queue.count.load(), QUEUE_SIZE);
    EXPECT_EQ(queue.readIndex, 0);
    EXPECT_EQ(queue.writeIndex, 0);

    // 8001st put: the first byte goes; then 500 more push out 500 more.
    EXPECT_EQ(queue_put(queue, 0xAA), QUEUE_DROPPED);
    EXPECT_EQ(queue.count.load(), QUEUE_SIZE);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(queue_put(queue, static_cast<uint8_t>(i * 7)), QUEUE_DROPPED);

    // What is left: the last 8000 put, oldest first.
    std::vector<uint8_t> expected;
    for (int i = 501; i < QUEUE_SIZE; ++i) expected.push_back(static_cast<uint8_t>(i));
    expected.push_back(0xAA);
    for (int i = 0; i < 500; ++i) expected.push_back(static_cast<uint8_t>(i * 7));
    std::vector<uint8_t> got;
    for (int value = queue_get(queue); value >= 0; value = queue_get(queue)) got.push_back(static_cast<uint8_t>(value));
    EXPECT_EQ(got, expected);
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
        EXPECT_EQ(queue.bytes[QUEUE_SIZE - 1], QUEUE_SIZE - 1 - c.start + 1);
        for (int b = 1; b <= 4; ++b) EXPECT_EQ(queue_get(queue), b);
        EXPECT_EQ(queue.readIndex, (c.start + 4) % QUEUE_SIZE);
    }
}

}  // namespace
