#include "platform/host/machine/uart_8250.h"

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

Uart8250::Uart8250(Pic8259& pic, int irq, int source, std::function<void()> changed)
    : pic(pic), irq(irq), wired(irq >= 0 && irq < PIC_LINES), sourceBit(1u << source),
      changed(std::move(changed))
{
}

Uart8250::~Uart8250() = default;

uint8_t Uart8250::io_read(uint16_t offset)
{
    publish_sends();
    const bool dlab = (lcr & LCR_DLAB) != 0;
    uint8_t value;
    if (offset == UART_RBR && !dlab) {
        value = rbr;
        causes &= static_cast<uint8_t>(~CAUSE_DATA);
        pump();
    } else if (offset == UART_LSR) {
        value = line_status();
        lineErrors = 0;
        causes &= static_cast<uint8_t>(~CAUSE_LINE);
    } else if (offset == UART_IIR) {
        value = identity();
        // Reading the identification acknowledges a THRE interrupt it names.
        if (value == IIR_THRI) causes &= static_cast<uint8_t>(~CAUSE_THRE);
    } else {
        value = read_other(offset, dlab);
    }
    update_interrupt();
    return value;
}

void Uart8250::io_write(uint16_t offset, uint8_t value)
{
    publish_sends();
    const bool dlab = (lcr & LCR_DLAB) != 0;
    if (offset == UART_THR && !dlab) {
        // A byte written over a full THR replaces the one waiting there.
        thr = value;
        thrFull = true;
        causes &= static_cast<uint8_t>(~CAUSE_THRE);
        pump();
    } else {
        write_other(offset, value, dlab);
    }
    update_interrupt();
}

// Bytes move as far as they can; a paced line's refusal leaves its due time.
void Uart8250::pump()
{
    if (mcr & MCR_LOOP) [[unlikely]] {
        pump_looped();
        lineDue = std::chrono::steady_clock::time_point::max();
        return;
    }
    // Off loopback, the two directions do not meet: each moves on its own.
    // A paced line that refuses a byte says until when (line_due).
    lineDue = std::chrono::steady_clock::time_point::max();
    if (thrFull || tsrFull) transmit();
    if (!(causes & CAUSE_DATA)) receive();
}

// Off loopback, into an empty receive buffer.
void Uart8250::receive()
{
    if (backend == nullptr || !backend->line_can_receive()) return;
    rbr = backend->line_receive();
    causes |= CAUSE_DATA;
}

// THR moves into an empty shift register, raising THRE; true while the
// shift register holds a byte.
bool Uart8250::shift()
{
    if (thrFull && !tsrFull) {
        tsr = thr;
        thrFull = false;
        tsrFull = true;
        causes |= CAUSE_THRE;
    }
    return tsrFull;
}

// Off loopback: THR -> shift register -> line while the line takes them.
void Uart8250::transmit()
{
    while (shift()) {
        if (backend == nullptr) {
            tsrFull = false;  // nothing attached: the byte goes nowhere
        } else if (backend->line_can_send()) {
            backend->line_send(tsr);
            tsrFull = false;
        } else {
            return;
        }
    }
}

// The one place the interrupt output is worked out, after every change of
// a cause, IER, LCR, MCR or the line; it also keeps what the fast path
// needs.
void Uart8250::update_interrupt()
{
    lineStatus = line_status();
    fastStatusAt = (lineStatus & LSR_ERRORS) ? NO_OFFSET : UART_LSR;
    const bool open = window != nullptr && !(lcr & LCR_DLAB) && !(mcr & MCR_LOOP);
    fastReceiveAt = open && (causes & CAUSE_DATA) ? UART_RBR : NO_OFFSET;
    fastSendAt = open && holdSends && (causes & CAUSE_THRE) && !thrFull && !tsrFull ? UART_THR : NO_OFFSET;
    const bool level = (causes & outputMask) != 0;
    if (level != outputLevel) {
        outputLevel = level;
        if (wired) pic.drive(irq, sourceBit, level);
    }
}

void Uart8250::reset()
{
    rbr = thr = tsr = 0;
    thrFull = tsrFull = false;
    causes = outputMask = 0;
    lineErrors = ier = lcr = mcr = inputs = deltas = scr = 0;
    lineInputs.store(0);
    divisor = 0;
    formatSent = false;
    lastFormat = {};
    lastModem = MODEM_UNKNOWN;
    lineDue = std::chrono::steady_clock::time_point::max();
    window = nullptr;
    sendsHeld = Held::NONE;
    update_interrupt();
}

void Uart8250::attach(std::unique_ptr<Line> newLine)
{
    backend = std::move(newLine);
    formatSent = false;
    lastModem = MODEM_UNKNOWN;
    lineInputs.store(inputs);
    backend->line_start(*this);
    configure_line();
    modem_line();
    poll();
}

std::unique_ptr<Line> Uart8250::detach()
{
    publish_sends();
    std::unique_ptr<Line> old = std::move(backend);
    window = nullptr;
    lineDue = std::chrono::steady_clock::time_point::max();
    update_interrupt();
    return old;
}

void Uart8250::poll()
{
    if (backend == nullptr) return;
    publish_sends();
    window = backend->line_window();
    // Bytes first: a line reports its end once the last of them is taken.
    pump();
    const uint8_t reported = lineInputs.load(std::memory_order_acquire);
    if (reported != inputs) set_inputs(reported);
    update_interrupt();
}

uint8_t Uart8250::modem_inputs() const
{
    return (mcr & MCR_LOOP) ? loopback_inputs(mcr) : inputs;
}

UartRegisters Uart8250::registers() const
{
    UartRegisters r{};
    r.rbr = rbr;
    r.ier = ier;
    r.iir = identity();
    r.lcr = lcr;
    r.mcr = mcr;
    r.lsr = line_status();
    r.msr = static_cast<uint8_t>(modem_inputs() | deltas);
    r.scr = scr;
    r.divisor = divisor;
    return r;
}

LineFormat Uart8250::format() const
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

// The registers io_read does not answer inline.
uint8_t Uart8250::read_other(uint16_t offset, bool dlab)
{
    switch (offset) {
    case UART_RBR: return static_cast<uint8_t>(divisor & 0xFF);
    case UART_IER: return dlab ? static_cast<uint8_t>(divisor >> 8) : ier;
    case UART_LCR: return lcr;
    case UART_MCR: return mcr;
    case UART_MSR: {
        const uint8_t value = static_cast<uint8_t>(modem_inputs() | deltas);
        deltas = 0;
        causes &= static_cast<uint8_t>(~CAUSE_MODEM);
        return value;
    }
    case UART_SCR: return scr;
    default: return BUS_FLOATING;
    }
}

// The registers io_write does not take inline.
void Uart8250::write_other(uint16_t offset, uint8_t value, bool dlab)
{
    switch (offset) {
    case UART_THR:
        divisor = static_cast<uint16_t>((divisor & 0xFF00) | value);
        break;
    case UART_IER:
        if (dlab) {
            divisor = static_cast<uint16_t>((divisor & 0x00FF) | (value << 8));
        } else {
            const uint8_t before = ier;
            ier = value & IER_WRITABLE;
            // Enabling the THRE interrupt while THR is empty raises it at once.
            if ((ier & IER_THRI) && !(before & IER_THRI) && !thrFull) {
                causes |= CAUSE_THRE;
            }
            if (!(ier & IER_THRI)) {
                causes &= static_cast<uint8_t>(~CAUSE_THRE);
            }
            set_output_mask();
        }
        break;
    case UART_LCR:
        lcr = value;
        if (!(lcr & LCR_DLAB)) {
            configure_line();
        }
        modem_line();
        break;
    case UART_MCR: {
        const uint8_t before = modem_inputs();
        const bool wasLoop = (mcr & MCR_LOOP) != 0;
        mcr = value & MCR_WRITABLE;
        add_deltas(input_deltas(before, modem_inputs()));
        set_output_mask();
        modem_line();
        if (wasLoop != ((mcr & MCR_LOOP) != 0)) pump();
        break;
    }
    case UART_SCR:
        scr = value;
        break;
    default:
        // IIR/FCR (no FIFO on an 8250), LSR and MSR are not writable.
        break;
    }
}

// Loopback: the shift register feeds the receiver; the line is not used.
void Uart8250::pump_looped()
{
    for (;;) {
        if (!shift()) return;
        if (causes & CAUSE_DATA) {
            lineErrors |= LSR_OE;
            causes |= CAUSE_LINE;
        }
        rbr = tsr;
        causes |= CAUSE_DATA;
        tsrFull = false;
    }
}

void Uart8250::configure_line()
{
    if (backend == nullptr) return;
    const LineFormat now = format();
    if (formatSent && now == lastFormat) return;
    formatSent = true;
    lastFormat = now;
    backend->line_configure(now);
}

void Uart8250::modem_line()
{
    if (backend == nullptr) return;
    const bool loop = (mcr & MCR_LOOP) != 0;
    // In loopback the outputs are disconnected from the connector.
    uint8_t modem = 0;
    if (!loop && (mcr & MCR_DTR)) modem |= MCR_DTR;
    if (!loop && (mcr & MCR_RTS)) modem |= MCR_RTS;
    if (lcr & LCR_SBC) modem |= MODEM_BREAK;
    if (modem == lastModem) return;
    lastModem = modem;
    backend->line_modem((modem & MCR_DTR) != 0, (modem & MCR_RTS) != 0, (modem & MODEM_BREAK) != 0);
}

void Uart8250::hold_sends(bool hold)
{
    if (hold == holdSends) return;
    holdSends = hold;
    publish_sends();
    update_interrupt();
}

void Uart8250::publish_sends_now()
{
    sendsHeld = Held::NONE;
    if (window != nullptr) window->publish_sent();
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

void Uart8250::set_inputs(uint8_t newInputs)
{
    newInputs &= MSR_CTS | MSR_DSR | MSR_RI | MSR_DCD;
    if (!(mcr & MCR_LOOP)) {
        add_deltas(input_deltas(inputs, newInputs));
    }
    inputs = newInputs;
}

void Uart8250::add_deltas(uint8_t added)
{
    deltas |= added;
    if (deltas != 0) causes |= CAUSE_MODEM;
}

void Uart8250::set_output_mask()
{
    outputMask = (mcr & MCR_OUT2) ? ier : 0;
}
