// The emulated PC the driver runs on: the UART's registers and interrupt
// rules, the controller's mask and end of interrupt, the vector table.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/host/machine/pc_emulator.h"
#include "platform/host/machine/pic_8259.h"
#include "platform/pc_hardware.h"
#include "serial_fixture.h"

namespace {

constexpr uint16_t COM1 = 0x3F8;

using EmulatedPc = SerialFixture;

// The sum is promoted to int, so the cast brings it back to a 16-bit port number.
uint8_t in(uint16_t offset) { return port_in(static_cast<uint16_t>(COM1 + offset)); }
void out(uint16_t offset, uint8_t value) { port_out(static_cast<uint16_t>(COM1 + offset), value); }

TEST_F(EmulatedPc, RegisterFile)
{
    EXPECT_EQ(port_in(0x300), BUS_FLOATING) << "nothing answers there";
    EXPECT_EQ(in(UART_LSR), LSR_THRE | LSR_TEMT);
    EXPECT_EQ(in(UART_IIR), IIR_NO_INT);
    out(UART_SCR, 0x5C);
    EXPECT_EQ(in(UART_SCR), 0x5C);

    // With DLAB set, offsets 0 and 1 reach the divisor latch instead of the data and interrupt
    // enable registers, so both bytes read back as written. Once the later LCR write clears DLAB,
    // offset 1 is IER again.
    out(UART_LCR, LCR_DLAB | LCR_WLEN8);
    out(UART_DLL, 0x34);
    out(UART_DLM, 0x12);
    EXPECT_EQ(in(UART_DLL), 0x34);
    EXPECT_EQ(in(UART_DLM), 0x12);
    EXPECT_TRUE(line(1).manual_take_sent().empty()) << "divisor writes are no bytes";
    out(UART_LCR, LCR_WLEN8 | LCR_STOP | LCR_PARITY | LCR_EPAR);
    EXPECT_EQ(pc_emulator_uart(1).divisor, 0x1234);
    EXPECT_EQ(in(UART_IER), 0) << "IER untouched by the divisor";
    // 115200 / 0x1234 is 115200 / 4660, which integer division cuts to 24 baud. LCR_STOP gives the
    // two stop bits, and LCR_PARITY with LCR_EPAR gives even parity.
    EXPECT_EQ(line(1).manual_format(), (LineFormat{115200 / 0x1234, 8, 2, 'e'}));

    out(UART_MCR, MCR_DTR);
    EXPECT_TRUE(line(1).manual_modem().dtr);
    EXPECT_FALSE(line(1).manual_modem().rts);
}

TEST_F(EmulatedPc, InterruptIdentificationByPriority)
{
    // Loopback: a second byte before the first is read overruns.
    out(UART_MCR, MCR_LOOP | MCR_OUT2);
    // Clears any change bits that entering loopback left in MSR; otherwise modem status could
    // already be pending when IER is enabled.
    in(UART_MSR);
    out(UART_IER, IER_ALL);
    EXPECT_EQ(in(UART_IIR), IIR_THRI) << "enabling ETBEI while THR is empty raises it";
    EXPECT_EQ(in(UART_IIR), IIR_NO_INT) << "and reading it acknowledges it";
    // In loopback 'a' fills the receive buffer and 'b' overruns it. THR is empty again afterwards
    // and RTS comes back as a change of CTS, so all four causes are pending before the first
    // identification read.
    out(UART_THR, 'a');
    out(UART_THR, 'b');
    out(UART_MCR, MCR_LOOP | MCR_OUT2 | MCR_RTS);  // CTS changes in loopback

    // A cause hides the lower ones until it is cleared: line status by reading LSR, received data
    // by RBR, THR empty by the IIR read itself, modem status by MSR. The reads therefore have to
    // stay in this order.
    EXPECT_EQ(in(UART_IIR), IIR_RLSI);
    EXPECT_EQ(in(UART_LSR) & LSR_OE, LSR_OE);
    EXPECT_EQ(in(UART_LSR) & LSR_OE, 0) << "reading clears the error";
    EXPECT_EQ(in(UART_IIR), IIR_RDI);
    EXPECT_EQ(in(UART_RBR), 'b');
    EXPECT_EQ(in(UART_IIR), IIR_THRI);
    EXPECT_EQ(in(UART_IIR), IIR_MSI);
    // Loopback feeds RTS to CTS and OUT2 to DCD. OUT2 was already on when MSR was first read, so
    // only CTS has a change bit, and the second read shows the levels alone.
    EXPECT_EQ(in(UART_MSR), MSR_CTS | MSR_DCD | MSR_DCTS);
    EXPECT_EQ(in(UART_MSR), MSR_CTS | MSR_DCD);
    EXPECT_EQ(in(UART_IIR), IIR_NO_INT);
}

TEST_F(EmulatedPc, ModemInputsFromTheLine)
{
    line(1).manual_modem_inputs(MSR_CTS | MSR_DSR | MSR_DCD);
    EXPECT_EQ(in(UART_MSR), MSR_CTS | MSR_DSR | MSR_DCD | MSR_DCTS | MSR_DDSR | MSR_DDCD);
    line(1).manual_modem_inputs(0);  // carrier lost
    EXPECT_EQ(in(UART_MSR), MSR_DCTS | MSR_DDSR | MSR_DDCD);
    EXPECT_EQ(in(UART_MSR), 0);
}

TEST_F(EmulatedPc, Out2GatesTheInterruptOntoTheController)
{
    out(UART_IER, IER_THRI);
    EXPECT_EQ(pc_emulator_pic_requests() & 0x10, 0) << "OUT2 off: nothing reaches line 4";
    out(UART_MCR, MCR_OUT2);
    EXPECT_EQ(pc_emulator_pic_requests() & 0x10, 0x10);
    EXPECT_EQ(pc_emulator_pic_mask(), PIC_BIOS_MASK) << "masked: latched, not delivered";
}

std::atomic<int> entries{0};

void forgetful_handler()
{
    ++entries;
    // These two reads clear the cause in the UART, so only the controller's in-service bit holds
    // back the next entry.
    in(UART_IIR);
    in(UART_RBR);  // takes the byte but sends no EOI
}

TEST_F(EmulatedPc, HandlerWithoutEoiGetsNoFurtherInterrupts)
{
    entries = 0;
    pc_set_vector(12, pc_handler_entry(forgetful_handler));
    out(UART_MCR, MCR_OUT2);
    out(UART_IER, IER_RDI);
    port_out(PIC_MASK, PIC_BIOS_MASK & ~0x10);

    line(1).manual_receive({'1'});
    ASSERT_TRUE(test_wait_for([] { return entries.load() == 1; }));
    EXPECT_EQ(pc_emulator_pic_in_service(), 0x10);

    line(1).manual_receive({'2'});
    // The request is latched but line 4 stays in service.
    ASSERT_TRUE(test_wait_for([] { return (pc_emulator_pic_requests() & 0x10) != 0; }));
    EXPECT_EQ(entries.load(), 1);

    port_out(PIC_COMMAND, PIC_EOI);
    ASSERT_TRUE(test_wait_for([] { return entries.load() == 2; }));
}

TEST_F(EmulatedPc, VectorsAndHandlerEntries)
{
    const FarPointer timer = pc_get_vector(8);
    EXPECT_EQ(timer.segment, 0xF000) << "BIOS vectors at start";
    EXPECT_EQ(pc_emulator_handler(timer), nullptr);
    // Asking twice for the same function must give the same far address, and that address must
    // lead back to the function.
    const FarPointer a = pc_handler_entry(forgetful_handler);
    const FarPointer again = pc_handler_entry(forgetful_handler);
    EXPECT_EQ(a.segment, again.segment);
    EXPECT_EQ(a.offset, again.offset);
    EXPECT_FALSE(a.segment == timer.segment && a.offset == timer.offset);
    EXPECT_EQ(pc_emulator_handler(a), &forgetful_handler);
    pc_set_vector(0x0C, a);
    EXPECT_EQ(pc_get_vector(0x0C).offset, a.offset);
}

// The cases below are plain function pointers, so their lambdas cannot capture. What they share
// with the handler and the test lives at namespace scope.
ManualLine* line_of_com1 = nullptr;
std::atomic<int> served{0};
std::vector<uint8_t> servedBytes;

// Serves every cause, then ends the interrupt.
void serving_handler()
{
    ++served;
    // Received data stays named until RBR is read, so the loop has to take the byte to move on;
    // THR empty is acknowledged by the IIR read alone.
    for (uint8_t id = in(UART_IIR); id != IIR_NO_INT; id = in(UART_IIR)) {
        if (id == IIR_RDI) servedBytes.push_back(in(UART_RBR));
    }
    port_out(PIC_COMMAND, PIC_EOI);
}

// However an interrupt becomes takeable, it is taken at the next
// instruction boundary: right after the access or sti that made it so, and
// before any later access answers, the quick ones included.
TEST_F(EmulatedPc, AnInterruptIsTakenAsSoonAsItCanBe)
{
    const uint8_t unmasked = PIC_BIOS_MASK & ~0x10;
    struct Case {
        const char* name;
        void (*act)(uint8_t unmasked);
        int servedAfter;
    };
    const Case cases[] = {
        {"unmasked while the cause waits",
         [](uint8_t open) {
             out(UART_IER, IER_THRI);
             EXPECT_EQ(served.load(), 0) << "masked";
             port_out(PIC_MASK, open);
         },
         1},
        {"the access itself raises it",
         [](uint8_t open) {
             port_out(PIC_MASK, open);
             out(UART_IER, IER_THRI);
         },
         1},
        {"held off by cli, taken at sti",
         [](uint8_t open) {
             pc_disable_interrupts();
             port_out(PIC_MASK, open);
             out(UART_IER, IER_THRI);
             // One more access with interrupts disabled: the boundary after it must not deliver
             // the pending request either.
             in(UART_LSR);
             EXPECT_EQ(served.load(), 0) << "interrupts disabled";
             pc_enable_interrupts();
         },
         1},
        {"a byte from the line, before the next status read",
         [](uint8_t open) {
             port_out(PIC_MASK, open);
             out(UART_IER, IER_RDI);
             EXPECT_EQ(in(UART_LSR) & LSR_DR, 0);
             EXPECT_EQ(served.load(), 0);
             // Reported from another thread, as a line does.
             std::thread([] { line_of_com1->manual_receive({'q'}); }).join();
             EXPECT_EQ(in(UART_LSR) & LSR_DR, 0) << "the handler took the byte before this read answered";
             EXPECT_EQ(servedBytes, std::vector<uint8_t>{'q'});
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_fresh_machine();
        for (int com = 1; com <= PC_COM_PORTS; ++com) {
            auto fresh = std::make_unique<ManualLine>();
            // Ownership moves to the emulator on the next line, so the raw pointer has to be taken
            // first.
            lines[com - 1] = fresh.get();
            pc_emulator_attach_line(com, std::move(fresh));
        }
        line_of_com1 = lines[0];
        served = 0;
        servedBytes.clear();
        pc_set_vector(12, pc_handler_entry(serving_handler));
        out(UART_LCR, LCR_WLEN8);
        out(UART_MCR, MCR_OUT2);
        c.act(unmasked);
        EXPECT_EQ(served.load(), c.servedAfter);
    }
}

}  // namespace
