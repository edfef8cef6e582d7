// The handler against a scripted register device at COM1's addresses: each
// case gives what the UART's registers read, and checks every access the
// handler makes, in order, and what it did to the queues.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host/machine/pc_emulator.h"
#include "platform/pc_hardware.h"
#include "scripted_device.h"
#include "serial/link.h"
#include "serial/link_state.h"
#include "serial/queue.h"
#include "serial_fixture.h"

namespace {

constexpr uint16_t BASE = 0x3F8;

// The first field tells a write from a read, so R and W build entries that compare directly with
// the recorded trace.
BusAccess R(uint16_t offset, uint8_t value) { return {false, static_cast<uint16_t>(BASE + offset), value}; }
BusAccess W(uint16_t offset, uint8_t value) { return {true, static_cast<uint16_t>(BASE + offset), value}; }
const BusAccess EOI = {true, PIC_COMMAND, PIC_EOI};

// One entry into the handler. The four register lists are the values successive reads return; when
// a list runs out, or is empty, the device falls back to the defaults the test sets: no interrupt
// for IIR, THRE for LSR.
struct HandlerCase {
    const char* name;
    std::string queued;  // in transmitQueue before the entry
    std::vector<uint8_t> iir, lsr, rbr, msr;
    std::vector<BusAccess> accesses;
    std::string received;   // in receiveQueue after
    std::string remaining;  // left in transmitQueue after
    uint16_t overruns = 0;  // counted by the handler
};

// queue_get gives a negative value once the queue is empty, so a zero byte is kept. The queue is
// left empty, which also clears it for the next case.
std::string drain(ByteQueue& queue)
{
    std::string bytes;
    for (int value = queue_get(queue); value >= 0; value = queue_get(queue)) bytes += static_cast<char>(value);
    return bytes;
}

// In the first case IIR names received data only. LSR shows DR, so 'a' is read, and the next LSR
// without DR ends the drain. After IIR reports nothing pending, LSR shows THRE and 'x' is written;
// the following LSR is 0, so 'y' stays queued. The EOI comes last in each case.
const HandlerCase CASES[] = {
    {"received data while THR empty, THRE never named: the next byte still goes",
     "xy", {IIR_RDI, IIR_NO_INT}, {LSR_DR | LSR_THRE, LSR_THRE, LSR_THRE, 0}, {'a'}, {},
     {R(UART_IIR, IIR_RDI), R(UART_LSR, LSR_DR | LSR_THRE), R(UART_RBR, 'a'), R(UART_LSR, LSR_THRE),
      R(UART_IIR, IIR_NO_INT), R(UART_LSR, LSR_THRE), W(UART_THR, 'x'), R(UART_LSR, 0), EOI},
     "a", "y"},
    {"THRE from a transmitter that empties at once: the whole queue goes",
     "xyz", {IIR_THRI, IIR_NO_INT}, {}, {}, {},
     {R(UART_IIR, IIR_THRI), R(UART_LSR, LSR_THRE), W(UART_THR, 'x'), R(UART_LSR, LSR_THRE), W(UART_THR, 'y'),
      R(UART_LSR, LSR_THRE), W(UART_THR, 'z'), R(UART_IIR, IIR_NO_INT), EOI},
     "", ""},
    {"every cause at once, one EOI after nothing is pending",
     "x", {IIR_RLSI, IIR_RDI, IIR_THRI, IIR_MSI, IIR_NO_INT}, {LSR_OE, LSR_DR, LSR_DR, 0, LSR_THRE},
     {'b', 'c'}, {MSR_DCTS},
     {R(UART_IIR, IIR_RLSI), R(UART_LSR, LSR_OE), R(UART_IIR, IIR_RDI), R(UART_LSR, LSR_DR),
      R(UART_RBR, 'b'), R(UART_LSR, LSR_DR), R(UART_RBR, 'c'), R(UART_LSR, 0), R(UART_IIR, IIR_THRI),
      R(UART_LSR, LSR_THRE), W(UART_THR, 'x'), R(UART_IIR, IIR_MSI), R(UART_LSR, LSR_THRE),
      R(UART_MSR, MSR_DCTS), R(UART_IIR, IIR_NO_INT), EOI},
     "bc", "", 1},
    {"line and modem status change no queue",
     "x", {IIR_RLSI, IIR_MSI, IIR_NO_INT}, {LSR_PE | LSR_FE | LSR_BI}, {}, {0xFF},
     {R(UART_IIR, IIR_RLSI), R(UART_LSR, LSR_PE | LSR_FE | LSR_BI), R(UART_IIR, IIR_MSI), R(UART_LSR, LSR_THRE),
      R(UART_MSR, 0xFF), R(UART_IIR, IIR_NO_INT), EOI},
     "", "x"},
    {"modem status with bytes still in the UART: they are queued before the change is read",
     "", {IIR_MSI, IIR_NO_INT}, {LSR_DR, LSR_DR, 0}, {'o', 'k'}, {MSR_DDSR},
     {R(UART_IIR, IIR_MSI), R(UART_LSR, LSR_DR), R(UART_RBR, 'o'), R(UART_LSR, LSR_DR), R(UART_RBR, 'k'),
      R(UART_LSR, 0), R(UART_MSR, MSR_DDSR), R(UART_IIR, IIR_NO_INT), EOI},
     "ok", ""},
    {"an overrun the drain sees is counted once",
     "", {IIR_RDI, IIR_NO_INT}, {LSR_DR | LSR_OE, LSR_DR, 0}, {'a', 'b'}, {},
     {R(UART_IIR, IIR_RDI), R(UART_LSR, LSR_DR | LSR_OE), R(UART_RBR, 'a'), R(UART_LSR, LSR_DR),
      R(UART_RBR, 'b'), R(UART_LSR, 0), R(UART_IIR, IIR_NO_INT), EOI},
     "ab", "", 1},
    {"an overrun in the drain's last reading is counted",
     "", {IIR_RDI, IIR_NO_INT}, {LSR_DR, LSR_OE}, {'a'}, {},
     {R(UART_IIR, IIR_RDI), R(UART_LSR, LSR_DR), R(UART_RBR, 'a'), R(UART_LSR, LSR_OE),
      R(UART_IIR, IIR_NO_INT), EOI},
     "a", "", 1},
    {"nothing pending: only the EOI",
     "x", {IIR_NO_INT}, {}, {}, {},
     {R(UART_IIR, IIR_NO_INT), EOI},
     "", "x"},
    {"THRE with an empty queue reads no line status",
     "", {IIR_THRI, IIR_NO_INT}, {}, {}, {},
     {R(UART_IIR, IIR_THRI), R(UART_IIR, IIR_NO_INT), EOI},
     "", ""},
    {"THRE named but the transmitter is busy again: nothing written",
     "x", {IIR_THRI, IIR_NO_INT}, {0}, {}, {},
     {R(UART_IIR, IIR_THRI), R(UART_LSR, 0), R(UART_IIR, IIR_NO_INT), EOI},
     "", "x"},
    {"higher IIR bits play no part",
     "", {0xC0 | IIR_RDI, 0xC0 | IIR_NO_INT}, {LSR_DR, 0}, {'z'}, {},
     {R(UART_IIR, 0xC0 | IIR_RDI), R(UART_LSR, LSR_DR), R(UART_RBR, 'z'), R(UART_LSR, 0),
      R(UART_IIR, 0xC0 | IIR_NO_INT), EOI},
     "z", ""},
};

using LinkInterrupt = SerialFixture;

TEST_F(LinkInterrupt, ServesWhatTheRegistersReport)
{
    for (const HandlerCase& c : CASES) {
        SCOPED_TRACE(c.name);
        test_fresh_machine();
        // The test keeps a shared handle, so the device can still be given its scripts here before
        // it is attached.
        auto device = std::make_shared<ScriptedDevice>(UART_REGISTER_COUNT);
        device->set_default(UART_IIR, IIR_NO_INT);
        device->set_default(UART_LSR, LSR_THRE);
        device->script(UART_IIR, c.iir);
        device->script(UART_LSR, c.lsr);
        device->script(UART_RBR, c.rbr);
        device->script(UART_MSR, c.msr);
        pc_emulator_attach_device(BASE, UART_REGISTER_COUNT, device);
        // The handler is called without link_open, so the port base is set by hand.
        portBase = BASE;
        for (char b : c.queued) queue_put(transmitQueue, static_cast<uint8_t>(b));
        receiveQueue.count.store(0);

        // Recording starts after the setup, so the trace holds just the handler's own accesses. It
        // is compared whole: an extra, missing or reordered access fails the case.
        pc_emulator_trace_start();
        link_interrupt();
        EXPECT_EQ(pc_emulator_trace_take(), c.accesses);
        EXPECT_EQ(drain(receiveQueue), c.received);
        EXPECT_EQ(drain(transmitQueue), c.remaining);
        EXPECT_EQ(link_overruns(), c.overruns);
    }
}

TEST_F(LinkInterrupt, ReceiveDrainKeepsTheNewestWhenTheQueueIsFull)
{
    auto device = std::make_shared<ScriptedDevice>(UART_REGISTER_COUNT);
    device->set_default(UART_IIR, IIR_NO_INT);
    device->script(UART_IIR, {IIR_RDI});
    // One DR for each of the QUEUE_SIZE + 10 bytes, then a 0 that ends the drain.
    std::vector<uint8_t> status(QUEUE_SIZE + 10, LSR_DR);
    status.push_back(0);
    device->script(UART_LSR, status);
    std::vector<uint8_t> bytes;
    // A period of 251 instead of 256 makes bytes 256 places apart differ: index 10 gives 10, index
    // 266 gives 15.
    for (int i = 0; i < QUEUE_SIZE + 10; ++i) bytes.push_back(static_cast<uint8_t>(i % 251));
    device->script(UART_RBR, bytes);
    pc_emulator_attach_device(BASE, UART_REGISTER_COUNT, device);
    portBase = BASE;

    link_interrupt();
    EXPECT_EQ(receiveQueue.count.load(), QUEUE_SIZE);
    // The ten bytes too many pushed out indices 0 to 9, so the oldest one left is index 10.
    EXPECT_EQ(link_receive(), 10 % 251);
}

// A FIFO below its trigger level names no received data, so a drop of DSR
// can be served while bytes from before it still wait in the UART: the
// line counts as closed only once they are queued and taken.
TEST_F(LinkInterrupt, LineClosedTakesWhatTheUartStillHolds)
{
    auto device = std::make_shared<ScriptedDevice>(UART_REGISTER_COUNT);
    device->set_default(UART_IIR, IIR_NO_INT);
    device->set_default(UART_LSR, LSR_THRE);
    // Two readings with DR for the two bytes, then one without it to end the drain. Later reads
    // get the default, which has no DR either.
    device->script(UART_LSR, {LSR_DR, LSR_DR | LSR_THRE, LSR_THRE});
    device->script(UART_RBR, {0x06, 'k'});
    pc_emulator_attach_device(BASE, UART_REGISTER_COUNT, device);
    portBase = BASE;
    // DSR has been seen up, and the stored status now has its change bit without its level: the
    // line has dropped.
    dsrSeen = 1;
    modemStatus = MSR_DDSR;

    pc_emulator_trace_start();
    EXPECT_FALSE(link_line_closed());
    EXPECT_EQ(pc_emulator_trace_take(), (std::vector<BusAccess>{R(UART_LSR, LSR_DR), R(UART_RBR, 0x06),
                                                               R(UART_LSR, LSR_DR | LSR_THRE), R(UART_RBR, 'k'),
                                                               R(UART_LSR, LSR_THRE)}));
    // Taking the bytes is what lets the next call report the line closed. The hex escape ends
    // before 'k', which is no hex digit.
    EXPECT_EQ(drain(receiveQueue), "\x06k");
    EXPECT_TRUE(link_line_closed());
    // Recording went on after the first take, so this holds only the second call's access: one
    // status read that finds no data.
    EXPECT_EQ(pc_emulator_trace_take(), std::vector<BusAccess>{R(UART_LSR, LSR_THRE)});
}

// The handler moves bytes in runs up to the end of a queue's buffer, then
// on from its start; a full receive queue keeps the newest.
TEST_F(LinkInterrupt, RunsGoOnAcrossTheWrapInOrder)
{
    struct Case {
        const char* name;
        uint16_t start;  // both queues' indices before the entry
        int received;
    };
    // Starting three places before the end, ten bytes fill those three and go on with seven from
    // the start; the ten transmit bytes wrap the same way. The other two cases overfill the
    // receive queue by 10 and by 3.
    for (const Case c : {Case{"a few", QUEUE_SIZE - 3, 10}, Case{"past a full queue", QUEUE_SIZE - 3, QUEUE_SIZE + 10},
                         Case{"from the start, past a full queue", 0, QUEUE_SIZE + 3}}) {
        SCOPED_TRACE(c.name);
        for (ByteQueue* queue : {&receiveQueue, &transmitQueue}) {
            // Equal indices with a count of 0 make an empty queue at the chosen position.
            queue->readIndex = queue->writeIndex = c.start;
            queue->count.store(0);
        }
        const std::string queued = "abcdefghij";
        for (char b : queued) queue_put(transmitQueue, static_cast<uint8_t>(b));
        auto device = std::make_shared<ScriptedDevice>(UART_REGISTER_COUNT);
        device->set_default(UART_IIR, IIR_NO_INT);
        device->set_default(UART_LSR, LSR_THRE);
        device->script(UART_IIR, {IIR_RDI});
        // THRE is set in every reading, and the default keeps it set afterwards, so the
        // transmitter never holds the handler back and the whole transmit queue can go.
        device->script(UART_LSR, std::vector<uint8_t>(static_cast<size_t>(c.received), LSR_DR | LSR_THRE));
        std::string bytes;
        // i * 7 alone would repeat every 256 bytes once cut to a char; adding i / 251 shifts the
        // pattern, so bytes from the wrong lap show up.
        for (int i = 0; i < c.received; ++i) bytes += static_cast<char>(i * 7 + i / 251);
        device->script(UART_RBR, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        pc_emulator_attach_device(BASE, UART_REGISTER_COUNT, device);
        portBase = BASE;

        pc_emulator_trace_start();
        link_interrupt();
        std::string sent;
        for (const BusAccess& access : pc_emulator_trace_take()) {
            // Building W from the access's own value leaves only direction and port to decide the
            // match, which picks out the THR writes.
            if (access == W(UART_THR, access.value)) sent += static_cast<char>(access.value);
        }
        EXPECT_EQ(sent, queued);
        // Expects the last QUEUE_SIZE bytes. With 10 received, min picks 10 and the whole string
        // is compared; with QUEUE_SIZE + 3, the first three are gone.
        EXPECT_EQ(drain(receiveQueue), bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), QUEUE_SIZE)));
    }
}

}  // namespace
