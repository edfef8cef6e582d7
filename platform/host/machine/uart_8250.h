// An 8250-family UART (the registers all members share, no FIFO) as on a PC
// COM port: register file with DLAB, interrupt identification by priority
// (line status > received data > transmitter empty > modem status), OUT2
// gating the interrupt output. The far side is a Line.
//
// Transmitter: THR -> shift register -> line. A byte moves on as soon as the
// next stage has room, so on a line that takes bytes at once THR empties at
// once. Receiver: the receive buffer is refilled from the line as soon as it
// has been read. With MCR loopback the shift register feeds the receiver and
// the modem inputs mirror DTR/RTS/OUT1/OUT2. Off loopback, bytes move
// through the runs the line lends (line.h) while they last, else through
// its calls.
//
// Everything but the LineClient calls runs on the processor's thread. What a
// line reports from its own thread waits until the processor calls
// uart_poll.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/host/lines/line.h"
#include "platform/host/machine/pc_bus.h"
#include "platform/host/machine/pic_8259.h"
#include "platform/pc_hardware.h"

// Every register as the chip holds it, read without side effects.
struct UartRegisters {
    uint8_t rbr;
    uint8_t ier;
    uint8_t iir;
    uint8_t lcr;
    uint8_t mcr;
    uint8_t lsr;
    uint8_t msr;
    uint8_t scr;
    uint16_t divisor;
};

// Interrupt causes, one bit each, at the positions of their IER enables;
// the data-ready cause is also LSR's DR bit.
constexpr uint8_t CAUSE_DATA = IER_RDI;
constexpr uint8_t CAUSE_THRE = IER_THRI;
constexpr uint8_t CAUSE_LINE = IER_RLSI;
constexpr uint8_t CAUSE_MODEM = IER_MSI;
static_assert(CAUSE_DATA == LSR_DR);

// No register: an offset no access has.
constexpr uint16_t NO_OFFSET = 0xFFFF;

// The identification for each set of enabled pending causes, by priority.
constexpr uint8_t uart_identity_of(uint8_t active)
{
    if (active & CAUSE_LINE) return IIR_RLSI;
    if (active & CAUSE_DATA) return IIR_RDI;
    if (active & CAUSE_THRE) return IIR_THRI;
    if (active & CAUSE_MODEM) return IIR_MSI;
    return IIR_NO_INT;
}

constexpr uint8_t CAUSE_SETS = 16;
constexpr auto UART_IDENTITIES = [] {
    std::array<uint8_t, CAUSE_SETS> table{};
    for (uint8_t active = 0; active < CAUSE_SETS; ++active) table[active] = uart_identity_of(active);
    return table;
}();

class Uart8250 final : public IoDevice, public LineClient {
public:
    // The interrupt output (a pending enabled cause, gated by OUT2) drives
    // source `source` of `pic`'s line `irq`; changed() is called from any
    // thread when the line has news for uart_poll.
    Uart8250(Pic8259& pic, int irq, int source, std::function<void()> changed);
    ~Uart8250() override;

    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;
    // The same, inline, for the accesses that change no interrupt cause;
    // false (and nothing done) for any other.
    bool io_read_quick(uint16_t offset, uint8_t& value);
    bool io_write_quick(uint16_t offset, uint8_t value);

    // Power-on state, with no line (detach and stop it first).
    void uart_reset();
    // The line from now on (there is none: detach and stop the old first).
    void uart_attach(std::unique_ptr<Line> line);
    // The line, no longer served; the caller stops it.
    std::unique_ptr<Line> uart_detach();
    // Take in what the line reported: bytes, room, modem inputs.
    void uart_poll();
    LineHooks* uart_hooks() const { return hooks; }
    // Bytes written to THR not yet handed to the line: 0 to 2.
    size_t uart_holding() const { return size_t{thrFull} + size_t{tsrFull}; }
    Line* uart_line() { return line.get(); }
    UartRegisters uart_registers() const;
    LineFormat uart_format() const;

    void line_changed() override;
    void line_modem_inputs(uint8_t inputs) override;
    void line_hooks(LineHooks* lineHooks) override { hooks = lineHooks; }

private:
    uint8_t uart_identity() const;
    uint8_t uart_line_status() const;
    uint8_t uart_modem_inputs() const;
    void uart_set_inputs(uint8_t inputs);
    void uart_pump();
    bool uart_shift();
    void uart_transmit();
    void uart_receive();
    void uart_route_runs();
    void uart_pump_looped();
    void uart_update();
    void uart_add_deltas(uint8_t added);
    void uart_gate_output();
    void uart_configure_line();
    void uart_modem_line();
    uint8_t uart_read_other(uint16_t offset, bool dlab);
    void uart_write_other(uint16_t offset, uint8_t value, bool dlab);

    // What the quick accesses use, together at the front, refreshed by
    // uart_update: the runs in use where the registers allow a quick
    // access (RBR holding the byte at the inbound run's `next`; THR with
    // THRE pending and THR and the shift register empty; neither under
    // DLAB), else empty ones.
    LineInbound* quickInbound = &noInbound;
    LineOutlet* quickOutlet = &noOutlet;
    // UART_LSR, or NO_OFFSET while an error waits to be reported.
    uint16_t quickStatusAt = UART_LSR;
    uint8_t rbr = 0;  // the receive buffer, unless rbrInRun
    uint8_t lineStatus = LSR_THRE | LSR_TEMT;  // LSR as a read shows it

    Pic8259& pic;
    int irq;
    bool wired;          // irq is one of the controller's lines
    uint32_t sourceBit;  // 1 << source
    std::function<void()> changed;
    std::unique_ptr<Line> line;
    LineHooks* hooks = nullptr;
    // The line's runs, and those in use: empty ones while looped back or
    // without a line.
    LineInbound* lineInbound = nullptr;
    LineOutlet* lineOutlet = nullptr;
    LineInbound* inbound = &noInbound;
    LineOutlet* outlet = &noOutlet;
    LineInbound noInbound;
    LineOutlet noOutlet;
    uint8_t noByte = 0;
    // The receive buffer holds the inbound run's byte at `next`, not yet
    // taken: a read takes it and the next one enters.
    bool rbrInRun = false;
    std::atomic<uint8_t> lineInputs{0};  // as the line last reported them

    uint8_t thr = 0;
    uint8_t tsr = 0;
    uint8_t causes = 0;       // CAUSE_* pending, enabled or not
    uint8_t outputMask = 0;   // the causes that drive the output: IER, if OUT2
    bool thrFull = false;
    bool tsrFull = false;
    uint8_t lineErrors = 0;
    uint8_t ier = 0;
    uint8_t lcr = 0;
    uint8_t mcr = 0;
    uint8_t inputs = 0;       // CTS/DSR/RI/DCD from the line
    uint8_t deltas = 0;
    uint8_t scr = 0;
    uint16_t divisor = 0;
    bool outputLevel = false;
    bool formatSent = false;
    LineFormat lastFormat{};
    uint8_t lastModem = 0xFF;  // MODEM_UNKNOWN
};

inline uint8_t Uart8250::uart_identity() const
{
    return UART_IDENTITIES[causes & ier];
}

inline uint8_t Uart8250::uart_line_status() const
{
    uint8_t status = static_cast<uint8_t>(lineErrors | (causes & CAUSE_DATA));
    if (!thrFull) status |= LSR_THRE;
    if (!thrFull && !tsrFull) status |= LSR_TEMT;
    return status;
}

// The driver's byte moves that change no cause, so leave the output and
// the controller as they are: LSR without an error to report, RBR refilled
// at once from the inbound run, THR into the outlet with THRE still pending.
inline bool Uart8250::io_read_quick(uint16_t offset, uint8_t& value)
{
    if (offset == quickStatusAt) {
        value = lineStatus;
        return true;
    }
    if (offset != UART_RBR) return false;
    // The byte after it must follow into the receive buffer.
    const uint8_t* at = quickInbound->next;
    if (at + 1 >= quickInbound->end) return false;
    value = *at;
    quickInbound->next = at + 1;
    return true;
}

inline bool Uart8250::io_write_quick(uint16_t offset, uint8_t value)
{
    return offset == UART_THR && quickOutlet->try_put(value);
}
