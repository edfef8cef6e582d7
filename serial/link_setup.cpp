// Port set-up and release: check the settings, hook the interrupt, program
// the UART, unmask its line; and undo it all at the end.
#include "platform/pc.h"
#include "platform/pc_hardware.h"
#include "serial/link.h"
#include "serial/link_state.h"

const uint16_t COM_PORT_BASES[COM_PORT_COUNT] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const int16_t COM_PORT_IRQS[COM_PORT_COUNT] = {4, 3, 4, 3};
const uint16_t RATE_DIVISORS[RATE_COUNT] = {
    1047,  // 110
    768,   // 150
    384,   // 300
    96,    // 1200
    48,    // 2400
    24,    // 4800
    12,    // 9600
    6,     // 19200
    3,     // 38400
    2,     // 57600
    1,     // 115200
};

uint16_t portBase;
int16_t irqLine;
int16_t irqMask;
uint8_t irqMaskedBefore;
FarPointer savedVector;

static constexpr int16_t DATA_BITS_MIN = 5;
static constexpr int16_t DATA_BITS_MAX = 8;
static constexpr int16_t STOP_BITS_MIN = 1;
static constexpr int16_t STOP_BITS_MAX = 2;
static constexpr int16_t PARITY_CODE_COUNT = 5;
// The value written to the line control register while the divisor is set.
static constexpr uint8_t LCR_DIVISOR_ACCESS = LCR_DLAB | LCR_WLEN8;

// Line control parity bits by parity code: 0 none, 1 odd, 2 even,
// 3 mark (always 1), 4 space (always 0).
static const uint8_t PARITY_BITS[PARITY_CODE_COUNT] = {
    0,
    LCR_PARITY,
    LCR_PARITY | LCR_EPAR,
    LCR_PARITY | LCR_SPAR,
    LCR_PARITY | LCR_EPAR | LCR_SPAR,
};

// By refusal code, from LINK_BAD_IRQ on.
static const char* const REFUSAL_TEXTS[] = {
    "bad IRQ number\n",
    "Invalid Baud Rate\n",
    "Bad number of data bits\n",
    "bad number of stop bits\n",
    "Invalid parity\n",
};
static constexpr int16_t REFUSAL_COUNT = sizeof REFUSAL_TEXTS / sizeof REFUSAL_TEXTS[0];

const char* link_refusal_text(int16_t refusal)
{
    return refusal >= LINK_BAD_IRQ && refusal < LINK_BAD_IRQ + REFUSAL_COUNT ? REFUSAL_TEXTS[refusal - LINK_BAD_IRQ] : "";
}

static uint8_t link_vector()
{
    return static_cast<uint8_t>(irqLine + PIC_VECTOR_BASE);
}

static int16_t openRate = 0;

int16_t link_rate()
{
    return openRate;
}

int16_t link_open(LinkSettings* settings)
{
    uint16_t base;
    if (settings->port >= 1 && settings->port <= COM_PORT_COUNT) {
        base = COM_PORT_BASES[settings->port - 1];
        if (settings->irq == 0) {
            settings->irq = COM_PORT_IRQS[settings->port - 1];
        }
    } else {
        if (settings->irq == 0) {
            return LINK_BAD_IRQ;
        }
        base = static_cast<uint16_t>(settings->port);
    }
    if (settings->rate < 0 || settings->rate >= RATE_COUNT) {
        return LINK_BAD_RATE;
    }
    if (settings->dataBits < DATA_BITS_MIN || settings->dataBits > DATA_BITS_MAX) {
        return LINK_BAD_DATA_BITS;
    }
    if (settings->stopBits < STOP_BITS_MIN || settings->stopBits > STOP_BITS_MAX) {
        return LINK_BAD_STOP_BITS;
    }
    if (settings->parity < 0 || settings->parity >= PARITY_CODE_COUNT) {
        return LINK_BAD_PARITY;
    }

    portBase = base;
    irqLine = settings->irq;
    openRate = settings->rate;
    // From here the handler may see DSR come and go.
    modemStatus = 0;
    dsrSeen = 0;
    overrunCount = 0;
    // Lines beyond the controller's 0..15 are the caller's mistake; keep the
    // shift defined.
    irqMask = static_cast<int16_t>(1u << (static_cast<uint16_t>(irqLine) & 15u));

    // The handler is in place before the UART or the controller can raise
    // anything on this line.
    savedVector = pc_get_vector(link_vector());
    pc_set_vector(link_vector(), pc_handler_entry(link_interrupt));

    port_out(portBase + UART_LCR, LCR_DIVISOR_ACCESS);
    const uint16_t divisor = RATE_DIVISORS[settings->rate];
    port_out(portBase + UART_DLL, static_cast<uint8_t>(divisor & 0xFF));
    port_out(portBase + UART_DLM, static_cast<uint8_t>(divisor >> 8));

    uint8_t format = static_cast<uint8_t>(settings->dataBits - DATA_BITS_MIN);
    if (settings->stopBits == STOP_BITS_MAX) {
        format |= LCR_STOP;
    }
    format |= PARITY_BITS[settings->parity];
    port_out(portBase + UART_LCR, format);

    port_out(portBase + UART_MCR, MCR_ALL_OUTPUTS);
    port_out(portBase + UART_IER, IER_ALL);

    const uint8_t lineBit = static_cast<uint8_t>(irqMask & 0xFF);
    const uint8_t mask = port_in(PIC_MASK);
    irqMaskedBefore = static_cast<uint8_t>(mask & lineBit);
    port_out(PIC_MASK, static_cast<uint8_t>(mask & ~lineBit));

    // DSR may be on already, with no change to raise an interrupt for.
    pc_disable_interrupts();
    link_note_modem(port_in(portBase + UART_MSR));
    pc_enable_interrupts();
    return LINK_OPEN;
}

// The line is masked while the old handler goes back, then left as
// link_open found it: a driver that shares it keeps its interrupts, and
// one that came meanwhile waits in the controller for its own handler.
void link_close()
{
    port_out(portBase + UART_IER, 0);
    port_out(portBase + UART_MCR, 0);
    const uint8_t lineBit = static_cast<uint8_t>(irqMask & 0xFF);
    const uint8_t mask = port_in(PIC_MASK);
    port_out(PIC_MASK, static_cast<uint8_t>(mask | lineBit));
    pc_set_vector(link_vector(), savedVector);
    if (irqMaskedBefore == 0) {
        const uint8_t masked = port_in(PIC_MASK);
        port_out(PIC_MASK, static_cast<uint8_t>(masked & ~lineBit));
    }
}
