/*
 * Opens and closes the serial link on an emulated PC and checks what that leaves in the UART, the
 * interrupt controller's mask, the interrupt vector and the driver's own portBase, irqMask and
 * savedVector. Each test fills a LinkSettings, calls link_open and reads the machine's state back.
 * Where the order of port accesses matters, or their absence, the bus trace is started just before
 * the open. The cases of one test share a machine, so each successful open is closed before the
 * next case starts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/host/machine/pc_emulator.h"
#include "platform/host/machine/pic_8259.h"
#include "serial/link.h"
#include "serial/link_state.h"
#include "platform/pc_hardware.h"
#include "serial_fixture.h"

namespace {

using LinkSetup = SerialFixture;

// A trace shorter than count is left as it is, so a missing access makes the comparison fail.
std::vector<BusAccess> first(std::vector<BusAccess> trace, size_t count)
{
    if (trace.size() > count) trace.resize(count);
    return trace;
}

TEST_F(LinkSetup, DefaultsProgramCom1)
{
    LinkSettings settings = defaults();
    // Read before the open replaces it, to compare with savedVector below. IRQ 4 arrives at vector
    // 8 + 4 = 12.
    const FarPointer bios = pc_get_vector(12);
    pc_emulator_trace_start();
    EXPECT_EQ(link_open(&settings), 0);

    // defaults() passes irq 0, which asks for the port's usual line; link_open writes its choice
    // back into the caller's settings.
    EXPECT_EQ(settings.irq, 4);
    EXPECT_EQ(portBase, 0x3F8);
    EXPECT_EQ(irqMask, 0x10);
    EXPECT_EQ(pc_emulator_handler(pc_get_vector(12)), &link_interrupt);
    EXPECT_EQ(savedVector.segment, bios.segment);
    EXPECT_EQ(savedVector.offset, bios.offset);
    EXPECT_EQ(pc_emulator_pic_mask(), PIC_BIOS_MASK & ~0x10);

    const UartRegisters uart = pc_emulator_uart(1);
    // The UART divides 115200 by this number: 115200 / 19200 = 6.
    EXPECT_EQ(uart.divisor, 6);
    EXPECT_EQ(uart.lcr, 0x03);
    EXPECT_EQ(uart.mcr, 0x0F);
    EXPECT_EQ(uart.ier, 0x0F);
    EXPECT_EQ(line(1).manual_format(), (LineFormat{19200, 8, 1, 'n'}));
    EXPECT_TRUE(line(1).manual_modem().dtr);
    EXPECT_TRUE(line(1).manual_modem().rts);

    // The handler is in place first, the line unmasked last.
    const std::vector<BusAccess> expected = {
        {true, 0x3FB, 0x83}, {true, 0x3F8, 6},    {true, 0x3F9, 0},
        {true, 0x3FB, 0x03}, {true, 0x3FC, 0x0F}, {true, 0x3F9, 0x0F},
        {false, 0x21, PIC_BIOS_MASK}, {true, 0x21, PIC_BIOS_MASK & ~0x10},
    };
    // The first write is 0x03 with the divisor latch bit 0x80 added, so 0x3F8 and 0x3F9 take the
    // divisor's low and high byte. Only after 0x03 clears that bit does 0x3F9 reach the interrupt
    // enable register. Accesses after these eight are not compared.
    EXPECT_EQ(first(pc_emulator_trace_take(), expected.size()), expected);
    link_close();
}

TEST_F(LinkSetup, PortAndLineChoices)
{
    struct Case {
        int16_t port;
        int16_t irq;
        uint16_t base;
        int16_t line;
        int com;
    };
    for (const Case c : {Case{2, 0, 0x2F8, 3, 2}, Case{3, 0, 0x3E8, 4, 3}, Case{4, 0, 0x2E8, 3, 4},
                         Case{1, 5, 0x3F8, 5, 1}, Case{0x2F8, 3, 0x2F8, 3, 2}}) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " irq " << c.irq);
        LinkSettings settings = defaults();
        settings.port = c.port;
        settings.irq = c.irq;
        link_open(&settings);
        EXPECT_EQ(settings.irq, c.line);
        EXPECT_EQ(portBase, c.base);
        EXPECT_EQ(pc_emulator_handler(pc_get_vector(static_cast<uint8_t>(8 + c.line))), &link_interrupt);
        EXPECT_EQ(pc_emulator_pic_mask(), PIC_BIOS_MASK & ~(1 << c.line));
        EXPECT_EQ(pc_emulator_uart(c.com).ier, 0x0F);
        // Closing gives the line's mask bit back, so the next case can again expect just one bit
        // cleared from PIC_BIOS_MASK.
        link_close();
    }
}

TEST_F(LinkSetup, RateAndCharacterFormat)
{
    struct Case {
        int16_t rate;
        int16_t dataBits;
        int16_t parity;
        int16_t stopBits;
        uint16_t divisor;
        uint8_t lcr;
    };
    // The divisor is 115200 over the rate, rounded down: code 0 is 110 baud, and 115200 / 110
    // gives 1047. In lcr, 5 to 8 data bits count as 0 to 3, a second stop bit adds 0x04, and
    // parity 1 to 4 adds 0x08, 0x18, 0x28 or 0x38. So 7 bits with 2 stops is 0x02 + 0x04 = 0x06.
    for (const Case c : {Case{7, 7, 0, 2, 6, 0x06}, Case{7, 8, 0, 2, 6, 0x07}, Case{7, 5, 0, 1, 6, 0x00},
                         Case{10, 8, 0, 1, 1, 0x03}, Case{0, 8, 0, 1, 1047, 0x03}, Case{3, 8, 0, 1, 96, 0x03},
                         Case{7, 8, 1, 1, 6, 0x0B}, Case{7, 8, 2, 1, 6, 0x1B}, Case{7, 8, 3, 1, 6, 0x2B},
                         Case{7, 8, 4, 1, 6, 0x3B}}) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", " << c.dataBits << "/" << c.parity << "/"
                                        << c.stopBits);
        LinkSettings settings{1, 0, c.rate, c.dataBits, c.parity, c.stopBits};
        link_open(&settings);
        EXPECT_EQ(pc_emulator_uart(1).divisor, c.divisor);
        EXPECT_EQ(pc_emulator_uart(1).lcr, c.lcr);
        link_close();
    }
}

TEST_F(LinkSetup, RefusalsChangeNothing)
{
    struct Case {
        LinkSettings settings;
        const char* message;
    };
    // Rows with several bad fields fix the order of the checks. Port -1 is reported before its bad
    // rate, and stop bits 0 before parity 9.
    const Case cases[] = {
        {{0, 0, 7, 8, 0, 1}, "bad IRQ number\n"},
        {{5, 0, 7, 8, 0, 1}, "bad IRQ number\n"},
        {{-1, 0, 99, 0, 9, 0}, "bad IRQ number\n"},
        {{1, 0, 11, 8, 0, 1}, "Invalid Baud Rate\n"},
        {{1, 0, -1, 8, 0, 1}, "Invalid Baud Rate\n"},
        {{1, 0, 7, 4, 0, 1}, "Bad number of data bits\n"},
        {{1, 0, 7, 9, 0, 1}, "Bad number of data bits\n"},
        {{1, 0, 7, 8, 9, 0}, "bad number of stop bits\n"},
        {{1, 0, 7, 8, 0, 3}, "bad number of stop bits\n"},
        {{1, 0, 7, 8, 5, 1}, "Invalid parity\n"},
        {{1, 0, 7, 8, -1, 1}, "Invalid parity\n"},
    };
    // The vectors of all eight lines are noted once, since no refusal may change them for a later
    // case.
    std::vector<FarPointer> vectors;
    for (int v = 8; v < 16; ++v) vectors.push_back(pc_get_vector(static_cast<uint8_t>(v)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LinkSettings settings = c.settings;
        pc_emulator_trace_start();
        const int16_t refusal = link_open(&settings);
        EXPECT_NE(refusal, LINK_OPEN);
        EXPECT_STREQ(link_refusal_text(refusal), c.message);
        EXPECT_EQ(test_take_output(), "") << "start-up prints the refusal, not the driver";
        EXPECT_TRUE(pc_emulator_trace_take().empty()) << "no port touched";
        for (int v = 8; v < 16; ++v) {
            const FarPointer now = pc_get_vector(static_cast<uint8_t>(v));
            EXPECT_EQ(now.segment, vectors[v - 8].segment);
            EXPECT_EQ(now.offset, vectors[v - 8].offset);
        }
        EXPECT_EQ(pc_emulator_pic_mask(), PIC_BIOS_MASK);
    }
}

// The line's mask bit ends as link_open found it: a driver sharing an
// unmasked line keeps it (E8 stays E8), a masked one is masked again.
TEST_F(LinkSetup, CloseRestoresVectorAndTheMaskBitAsItWas)
{
    // 0xB8 has bit 0x10 set, so the open gives 0xA8 and the close must set the bit again. 0xE8 has
    // it clear already, so the mask stays the same throughout.
    for (const uint8_t before : {uint8_t{0xE8}, uint8_t{0xB8}}) {
        SCOPED_TRACE(testing::Message() << "mask before 0x" << std::hex << int{before});
        port_out(PIC_MASK, before);
        const FarPointer bios = pc_get_vector(12);
        LinkSettings settings = defaults();
        link_open(&settings);
        EXPECT_EQ(pc_emulator_pic_mask(), before & ~0x10);
        link_close();
        EXPECT_EQ(pc_emulator_pic_mask(), before);
        const FarPointer restored = pc_get_vector(12);
        EXPECT_EQ(restored.segment, bios.segment);
        EXPECT_EQ(restored.offset, bios.offset);
        EXPECT_EQ(pc_emulator_uart(1).ier, 0);
        EXPECT_EQ(pc_emulator_uart(1).mcr, 0);
        EXPECT_FALSE(line(1).manual_modem().dtr);
    }
}

}  // namespace
