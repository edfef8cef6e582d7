#include "platform/host/machine/uart_8250.h"

#include "platform/pc_hardware.h"

namespace {

constexpr uint8_t IER_WRITABLE = 0x0F;
constexpr uint8_t MCR_WRITABLE = 0x1F;
constexpr uint32_t UART_CLOCK_RATE = 115200;  // 1.8432 MHz / 16
constexpr uint32_t DIVISOR_ZERO = 65536;       // a divisor of 0 counts 65536
constexpr uint8_t MODEM_BREAK = 0x80;          // break, beside MCR_DTR / MCR_RTS
constexpr uint8_t MODEM_UNKNOWN = 0xFF;        // the line has not been told yet
constexpr uint8_t DATA_BITS_MIN = 5;           // word length code 0

uint8_t loopback_inputs(uint8_t mcr)
{
    uint8_t inputs = 0;
    if (mcr & MCR_RTS) inputs |= MSR_CTS;
    if (mcr & MCR_DTR) inputs |= MSR_DSR;
    if (mcr & MCR_OUT1) inputs |= MSR_RI;
    if (mcr & MCR_OUT2) inputs |= MSR_DCD;
    return inputs;
}

uint8_t input_deltas(uint8_t before, uint8_t after)
{
    uint8_t changed = before ^ after;
    uint8_t result = 0;
    if (changed & MSR_CTS) result |= MSR_DCTS;
    if (changed & MSR_DSR) result |= MSR_DDSR;
    if (changed & MSR_DCD) result |= MSR_DDCD;
    if ((before & MSR_RI) && !(after & MSR_RI)) result |= MSR_TERI;
    return result;
}

}  // namespace

bool operator==(const LineFormat& a, const LineFormat& b)
{
    return a.bitsPerSecond == b.bitsPerSecond && a.dataBits == b.dataBits && a.stopBits == b.stopBits &&
           a.parity == b.parity;
}

Uart8250::Uart8250(std::function<void(bool)> output, std::function<void()> changed)
    : output(std::move(output)), changed(std::move(changed))
{
}

Uart8250::~Uart8250() = default;

void Uart8250::uart_reset()
{
    rbr = thr = tsr = 0;
    dataReady = thrFull = tsrFull = thrPending = false;
    lineErrors = ier = lcr = mcr = inputs = deltas = scr = 0;
    lineInputs.store(0);
    divisor = 0;
    formatSent = false;
    lastFormat = {};
    lastModem = MODEM_UNKNOWN;
    uart_update();
}

void Uart8250::uart_attach(std::unique_ptr<Line> newLine)
{
    line = std::move(newLine);
    hooks = nullptr;
    formatSent = false;
    lastModem = MODEM_UNKNOWN;
    lineInputs.store(inputs);
    line->line_start(*this);
    uart_configure_line();
    uart_modem_line();
    uart_poll();
}

std::unique_ptr<Line> Uart8250::uart_detach()
{
    hooks = nullptr;
    return std::move(line);
}

void Uart8250::uart_poll()
{
    if (line == nullptr) return;
    // Bytes first: a line reports its end once the last of them is taken.
    uart_pump();
    const uint8_t reported = lineInputs.load(std::memory_order_acquire);
    if (reported != inputs) uart_set_inputs(reported);
    uart_update();
}

uint8_t Uart8250::uart_identity() const
{
    if ((ier & IER_RLSI) && lineErrors) return IIR_RLSI;
    if ((ier & IER_RDI) && dataReady) return IIR_RDI;
    if ((ier & IER_THRI) && thrPending) return IIR_THRI;
    if ((ier & IER_MSI) && deltas) return IIR_MSI;
    return IIR_NO_INT;
}

uint8_t Uart8250::uart_line_status() const
{
    uint8_t status = lineErrors;
    if (dataReady) status |= LSR_DR;
    if (!thrFull) status |= LSR_THRE;
    if (!thrFull && !tsrFull) status |= LSR_TEMT;
    return status;
}

uint8_t Uart8250::uart_modem_inputs() const
{
    return (mcr & MCR_LOOP) ? loopback_inputs(mcr) : inputs;
}

UartRegisters Uart8250::uart_registers() const
{
    UartRegisters r{};
    r.rbr = rbr;
    r.ier = ier;
    r.iir = uart_identity();
    r.lcr = lcr;
    r.mcr = mcr;
    r.lsr = uart_line_status();
    r.msr = static_cast<uint8_t>(uart_modem_inputs() | deltas);
    r.scr = scr;
    r.divisor = divisor;
    return r;
}

LineFormat Uart8250::uart_format() const
{
    LineFormat format{};
    const uint32_t count = divisor == 0 ? DIVISOR_ZERO : divisor;
    format.bitsPerSecond = UART_CLOCK_RATE / count;
    format.dataBits = static_cast<uint8_t>(DATA_BITS_MIN + (lcr & LCR_WLEN_MASK));
    format.stopBits = (lcr & LCR_STOP) ? 2 : 1;
    switch (lcr & LCR_PARITY_MASK) {
    case LCR_PARITY: format.parity = 'o'; break;
    case LCR_PARITY | LCR_EPAR: format.parity = 'e'; break;
    case LCR_PARITY | LCR_SPAR: format.parity = 'm'; break;
    case LCR_PARITY | LCR_EPAR | LCR_SPAR: format.parity = 's'; break;
    default: format.parity = 'n'; break;
    }
    return format;
}

uint8_t Uart8250::io_read(uint16_t offset)
{
    const bool dlab = (lcr & LCR_DLAB) != 0;
    uint8_t value = BUS_FLOATING;
    switch (offset) {
    case UART_RBR:
        if (dlab) {
            value = static_cast<uint8_t>(divisor & 0xFF);
        } else {
            value = rbr;
            dataReady = false;
            uart_pump();
        }
        break;
    case UART_IER:
        value = dlab ? static_cast<uint8_t>(divisor >> 8) : ier;
        break;
    case UART_IIR:
        value = uart_identity();
        // Reading the identification acknowledges a THRE interrupt it names.
        if (value == IIR_THRI) {
            thrPending = false;
        }
        break;
    case UART_LCR:
        value = lcr;
        break;
    case UART_MCR:
        value = mcr;
        break;
    case UART_LSR:
        value = uart_line_status();
        lineErrors = 0;
        break;
    case UART_MSR:
        value = static_cast<uint8_t>(uart_modem_inputs() | deltas);
        deltas = 0;
        break;
    case UART_SCR:
        value = scr;
        break;
    default:
        break;
    }
    uart_update();
    return value;
}

void Uart8250::io_write(uint16_t offset, uint8_t value)
{
    const bool dlab = (lcr & LCR_DLAB) != 0;
    switch (offset) {
    case UART_THR:
        if (dlab) {
            divisor = static_cast<uint16_t>((divisor & 0xFF00) | value);
        } else {
            // A byte written over a full THR replaces the one waiting there.
            thr = value;
            thrFull = true;
            thrPending = false;
            uart_pump();
        }
        break;
    case UART_IER:
        if (dlab) {
            divisor = static_cast<uint16_t>((divisor & 0x00FF) | (value << 8));
        } else {
            const uint8_t before = ier;
            ier = value & IER_WRITABLE;
            // Enabling the THRE interrupt while THR is empty raises it at once.
            if ((ier & IER_THRI) && !(before & IER_THRI) && !thrFull) {
                thrPending = true;
            }
            if (!(ier & IER_THRI)) {
                thrPending = false;
            }
        }
        break;
    case UART_LCR:
        lcr = value;
        if (!(lcr & LCR_DLAB)) {
            uart_configure_line();
        }
        uart_modem_line();
        break;
    case UART_MCR: {
        const uint8_t before = uart_modem_inputs();
        const bool wasLoop = (mcr & MCR_LOOP) != 0;
        mcr = value & MCR_WRITABLE;
        deltas |= input_deltas(before, uart_modem_inputs());
        uart_modem_line();
        if (wasLoop != ((mcr & MCR_LOOP) != 0)) {
            uart_pump();
        }
        break;
    }
    case UART_SCR:
        scr = value;
        break;
    default:
        // IIR/FCR (no FIFO on an 8250), LSR and MSR are not writable.
        break;
    }
    uart_update();
}

void Uart8250::uart_pump()
{
    if (mcr & MCR_LOOP) {
        uart_pump_looped();
        return;
    }
    // Off loopback, the two directions do not meet: each moves on its own.
    if (thrFull || tsrFull) uart_transmit();
    if (!dataReady && line != nullptr && line->line_can_receive()) {
        rbr = line->line_receive();
        dataReady = true;
    }
}

// Off loopback: THR -> shift register -> line while the line takes them.
void Uart8250::uart_transmit()
{
    for (;;) {
        if (thrFull && !tsrFull) {
            tsr = thr;
            thrFull = false;
            tsrFull = true;
            thrPending = true;
        }
        if (!tsrFull) return;
        if (line == nullptr) {
            tsrFull = false;  // nothing attached: the byte goes nowhere
        } else if (line->line_can_send()) {
            line->line_send(tsr);
            tsrFull = false;
        } else {
            return;
        }
    }
}

// Loopback: the shift register feeds the receiver; the line is not used.
void Uart8250::uart_pump_looped()
{
    for (;;) {
        if (thrFull && !tsrFull) {
            tsr = thr;
            thrFull = false;
            tsrFull = true;
            thrPending = true;
        }
        if (!tsrFull) return;
        if (dataReady) lineErrors |= LSR_OE;
        rbr = tsr;
        dataReady = true;
        tsrFull = false;
    }
}

void Uart8250::uart_update()
{
    const bool level = uart_identity() != IIR_NO_INT && (mcr & MCR_OUT2);
    if (level != outputLevel) {
        outputLevel = level;
        if (output) output(level);
    }
}

void Uart8250::uart_configure_line()
{
    if (line == nullptr) return;
    const LineFormat format = uart_format();
    if (formatSent && format == lastFormat) return;
    formatSent = true;
    lastFormat = format;
    line->line_configure(format);
}

void Uart8250::uart_modem_line()
{
    if (line == nullptr) return;
    const bool loop = (mcr & MCR_LOOP) != 0;
    // In loopback the outputs are disconnected from the connector.
    uint8_t modem = 0;
    if (!loop && (mcr & MCR_DTR)) modem |= MCR_DTR;
    if (!loop && (mcr & MCR_RTS)) modem |= MCR_RTS;
    if (lcr & LCR_SBC) modem |= MODEM_BREAK;
    if (modem == lastModem) return;
    lastModem = modem;
    line->line_modem((modem & MCR_DTR) != 0, (modem & MCR_RTS) != 0, (modem & MODEM_BREAK) != 0);
}

void Uart8250::line_changed()
{
    changed();
}

void Uart8250::line_modem_inputs(uint8_t newInputs)
{
    lineInputs.store(newInputs & (MSR_CTS | MSR_DSR | MSR_RI | MSR_DCD), std::memory_order_release);
    changed();
}

void Uart8250::uart_set_inputs(uint8_t newInputs)
{
    newInputs &= MSR_CTS | MSR_DSR | MSR_RI | MSR_DCD;
    if (!(mcr & MCR_LOOP)) {
        deltas |= input_deltas(inputs, newInputs);
    }
    inputs = newInputs;
}
