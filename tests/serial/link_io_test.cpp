// link_send / link_receive / link_reset_input through the emulated UART
// and controller, with interrupts delivered by the emulated PC and a
// hand-driven line on the far side.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/host/machine/pc_emulator.h"
#include "serial/link.h"
#include "serial/queue.h"
#include "platform/pc_hardware.h"
#include "serial_fixture.h"

namespace {

constexpr uint16_t BASE = 0x3F8;

// COM1's line: once armed, it lets a held transmitter go when the UART
// asks for it while the transmit queue is full, which happens only while
// a send waits for room (at the processor's idle).
class ReleasingLine final : public ManualLine {
public:
    bool line_can_send() override
    {
        if (armed && transmitQueue.count.load() == QUEUE_SIZE) {
            armed = false;
            released = true;
            manual_hold(false);
        }
        return ManualLine::line_can_send();
    }

    void release_at_idle()
    {
        armed = true;
        released = false;
    }
    // All on the processor's thread: the test's own.
    bool released = false;

private:
    bool armed = false;
};

struct LinkIo : SerialFixture {
    ReleasingLine* com1 = nullptr;

    void SetUp() override
    {
        SerialFixture::SetUp();
        auto releasing = std::make_unique<ReleasingLine>();
        com1 = releasing.get();
        lines[0] = com1;
        pc_emulator_attach_line(1, std::move(releasing));
        LinkSettings settings = defaults();
        link_open(&settings);
    }
    void TearDown() override
    {
        link_close();
        SerialFixture::TearDown();
    }

    std::vector<uint8_t> sent_by_line(size_t count)
    {
        std::vector<uint8_t> all;
        EXPECT_TRUE(test_wait_for([&] {
            auto more = line(1).manual_take_sent();
            all.insert(all.end(), more.begin(), more.end());
            return all.size() >= count;
        }));
        return all;
    }
};

TEST_F(LinkIo, IdleTransmitterTakesTheByteAtOnce)
{
    link_send('A');
    // No interrupt needed: the byte is on the line when link_send returns.
    EXPECT_EQ(line(1).manual_take_sent(), std::vector<uint8_t>{'A'});
    EXPECT_EQ(transmitQueue.count.load(), 0);

    link_send(0x1FF);
    EXPECT_EQ(line(1).manual_take_sent(), std::vector<uint8_t>{0xFF});
}

TEST_F(LinkIo, BusyTransmitterSendsInOrderFromTheHandler)
{
    line(1).manual_hold(true);
    const std::vector<uint8_t> bytes = {'h', 'e', 'l', 'l', 'o', 0, 0xFF};
    for (uint8_t b : bytes) link_send(b);
    // Shift register and THR hold two; the rest wait in the queue.
    EXPECT_EQ(transmitQueue.count.load(), bytes.size() - 2);
    EXPECT_TRUE(line(1).manual_take_sent().empty());

    const uint32_t before = pc_emulator_interrupts();
    line(1).manual_hold(false);
    EXPECT_EQ(sent_by_line(bytes.size()), bytes);
    EXPECT_EQ(transmitQueue.count.load(), 0);
    // The bytes are out while the handler still runs: it is counted on return.
    EXPECT_TRUE(test_wait_for([&] { return pc_emulator_interrupts() > before; }));
}

// An empty queue is not the end of sending: the UART still holds two
// bytes, which a program that ended then (or the next to program the
// UART) would lose.
TEST_F(LinkIo, AllSentOnlyOnceTheUartHasSentItsOwnBytes)
{
    line(1).manual_hold(true);
    link_send('a');
    link_send('b');
    EXPECT_EQ(link_send_pending(), 0);
    EXPECT_FALSE(link_sent_all());
    line(1).manual_hold(false);
    EXPECT_EQ(sent_by_line(2), (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_TRUE(test_wait_for([] { return link_sent_all(); }));
}

TEST_F(LinkIo, SendIntoAFullQueueWaitsForTheHandler)
{
    line(1).manual_hold(true);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < QUEUE_SIZE + 2; ++i) bytes.push_back(static_cast<uint8_t>(i * 13));
    for (uint8_t b : bytes) link_send(b);
    ASSERT_EQ(transmitQueue.count.load(), QUEUE_SIZE);

    com1->release_at_idle();
    link_send(0x5A);
    EXPECT_TRUE(com1->released) << "link_send returned without waiting for room";
    bytes.push_back(0x5A);
    EXPECT_EQ(sent_by_line(bytes.size()), bytes);
}

TEST_F(LinkIo, ReceiveTakesBytesInOrder)
{
    EXPECT_EQ(link_receive(), -1);
    line(1).manual_receive({0xFF, 0x00, 'q'});
    std::vector<int> got;
    ASSERT_TRUE(test_wait_for([&] {
        for (int v = link_receive(); v >= 0; v = link_receive()) got.push_back(v);
        return got.size() >= 3;
    }));
    EXPECT_EQ(got, (std::vector<int>{255, 0, 'q'}));
    EXPECT_EQ(link_receive(), -1);
}

TEST_F(LinkIo, ResetInputDiscardsOnlyWhatCameBefore)
{
    line(1).manual_receive({'o', 'l', 'd'});
    ASSERT_TRUE(test_wait_for([] { return receiveQueue.count.load() == 3; }));
    link_reset_input();
    EXPECT_EQ(link_receive(), -1);
    line(1).manual_receive({'n'});
    int value = -1;
    ASSERT_TRUE(test_wait_for([&] { return (value = link_receive()) >= 0; }));
    EXPECT_EQ(value, 'n');
}

TEST_F(LinkIo, AFastLineDeliversAWholeBlockInOneInterrupt)
{
    // Let the transmitter-empty interrupt of link_open be served first.
    ASSERT_TRUE(test_wait_for([] {
        return pc_emulator_uart(1).iir == IIR_NO_INT && pc_emulator_pic_requests() == 0 &&
               pc_emulator_pic_in_service() == 0;
    }));
    const uint32_t before = pc_emulator_interrupts();
    std::vector<uint8_t> block(5632);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i ^ (i >> 8));
    line(1).manual_receive(block);
    // The receive buffer refills as soon as it is read: one drain takes it
    // all, and once that handler has returned nothing else is pending.
    ASSERT_TRUE(test_wait_for([&] {
        return receiveQueue.count.load() == block.size() && pc_emulator_interrupts() != before &&
               pc_emulator_pic_in_service() == 0;
    }));
    EXPECT_EQ(pc_emulator_interrupts() - before, 1u);
    std::vector<uint8_t> got;
    for (int v = link_receive(); v >= 0; v = link_receive()) got.push_back(static_cast<uint8_t>(v));
    EXPECT_EQ(got, block);
}

TEST_F(LinkIo, BothWaysAtOnceLoseNothing)
{
    // More than a queue's worth each way, through the real interrupt path.
    std::vector<uint8_t> out, in;
    for (int i = 0; i < 3 * QUEUE_SIZE; ++i) out.push_back(static_cast<uint8_t>(i * 7 + 1));
    std::vector<uint8_t> block;
    for (int i = 0; i < 4000; ++i) block.push_back(static_cast<uint8_t>(i * 3));
    std::vector<uint8_t> sent;
    for (size_t i = 0; i < out.size(); ++i) {
        link_send(out[i]);
        if (i % 6000 == 0) line(1).manual_receive(block);
        for (int v = link_receive(); v >= 0; v = link_receive()) in.push_back(static_cast<uint8_t>(v));
        auto more = line(1).manual_take_sent();
        sent.insert(sent.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(test_wait_for([&] {
        for (int v = link_receive(); v >= 0; v = link_receive()) in.push_back(static_cast<uint8_t>(v));
        return in.size() >= 4 * block.size();
    })) << in.size() << " received, " << line(1).manual_waiting() << " waiting on the line";
    auto more = sent_by_line(out.size() - sent.size());
    sent.insert(sent.end(), more.begin(), more.end());
    EXPECT_EQ(sent, out);
    std::vector<uint8_t> expected;
    for (int k = 0; k < 4; ++k) expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(in, expected);
}

TEST_F(LinkIo, BlocksGoOutAndComeInWhole)
{
    // More than a queue's worth, into a line that holds it all back first:
    // the send waits for the handler, nothing is lost or reordered.
    std::vector<uint8_t> out;
    for (int i = 0; i < 2 * QUEUE_SIZE + 17; ++i) out.push_back(static_cast<uint8_t>(i * 11 + i / 256));
    line(1).manual_hold(true);
    com1->release_at_idle();
    link_send_block(out.data(), static_cast<uint16_t>(out.size()));
    EXPECT_TRUE(com1->released) << "link_send_block returned without waiting for room";
    EXPECT_EQ(sent_by_line(out.size()), out);

    // A block taken in pieces of what has come, never more than asked.
    uint8_t none[4];
    EXPECT_EQ(link_receive_block(none, sizeof none), 0);
    std::vector<uint8_t> in(3000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 5);
    line(1).manual_receive(in);
    std::vector<uint8_t> got;
    ASSERT_TRUE(test_wait_for([&] {
        uint8_t piece[1000];
        const uint16_t taken = link_receive_block(piece, sizeof piece);
        got.insert(got.end(), piece, piece + taken);
        return got.size() >= in.size();
    }));
    EXPECT_EQ(got, in);
    EXPECT_EQ(link_receive_block(none, sizeof none), 0);
}

// The far side sends its last bytes and goes: they reach the UART with
// the drop of DSR, and a wait that polls link_receive, then
// link_line_closed, gets every one before it sees the line closed.
TEST_F(LinkIo, BytesThatCameWithTheDropAreTakenBeforeTheLineCloses)
{
    line(1).manual_modem_inputs(MSR_DSR | MSR_CTS);
    ASSERT_TRUE(test_wait_for([] { return pc_emulator_uart(1).msr & MSR_DSR; }));
    EXPECT_FALSE(link_line_closed());
    for (const std::vector<uint8_t>& last : {std::vector<uint8_t>{0x06}, std::vector<uint8_t>{1, 2, 0xFF}}) {
        line(1).manual_receive(last);
        line(1).manual_modem_inputs(0);
        EXPECT_FALSE(link_line_closed()) << "closed with bytes still to take";
        std::vector<uint8_t> got;
        for (int v = link_receive(); v >= 0; v = link_receive()) got.push_back(static_cast<uint8_t>(v));
        EXPECT_EQ(got, last);
        EXPECT_TRUE(link_line_closed());
        EXPECT_EQ(link_receive(), -1);
        // Up again for the next round.
        line(1).manual_modem_inputs(MSR_DSR | MSR_CTS);
        ASSERT_TRUE(test_wait_for([] { return !link_line_closed(); }));
    }
}

// In loopback a byte sent while the one before still fills the receive
// buffer overruns it: the UART keeps the newer and reports OE.
TEST_F(LinkIo, AnOverrunIsCountedUntilTheInputIsReset)
{
    EXPECT_EQ(link_overruns(), 0);
    port_out(BASE + UART_MCR, MCR_ALL_OUTPUTS | MCR_LOOP);
    pc_disable_interrupts();
    port_out(BASE + UART_THR, 'a');
    port_out(BASE + UART_THR, 'b');
    pc_enable_interrupts();
    ASSERT_TRUE(test_wait_for([] { return receiveQueue.count.load() == 1; }));
    EXPECT_EQ(link_receive(), 'b');
    EXPECT_EQ(link_overruns(), 1);
    link_reset_input();
    EXPECT_EQ(link_overruns(), 0);
}

}  // namespace
