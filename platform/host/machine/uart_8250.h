// An 8250-family UART (the registers all members share, no FIFO) as on a PC
// COM port: register file with DLAB, interrupt identification by priority
// (line status > received data > transmitter empty > modem status), OUT2
// gating the interrupt output. The far side is a Line.
//
// Transmitter: THR -> shift register -> line. A byte moves on as soon as the
// next stage has room, so on a line that takes bytes at once THR empties at
// once. Receiver: the receive buffer is refilled from the line as soon as it
// has been read. With MCR loopback the shift register feeds the receiver and
// the modem inputs mirror DTR/RTS/OUT1/OUT2. Off loopback, a line with a
// zero-copy window (line.h) has its bytes moved through it by the fast path
// while no interrupt cause changes.
//
// While the processor runs with interrupts off (after cli, in a handler),
// the fast path's THR writes wait in the window and go to the line's
// thread together, so that it takes them in one piece: when interrupts
// come on again (hold_sends), at a second LSR read without a THR write
// between (the transmit loop has ended: a driver that polls), at the
// UART's next slow access, and every SEND_BATCH bytes. With interrupts on,
// THR writes take the slow path and go at once.
//
// Everything but the LineClient calls runs on the processor's thread. What a
// line reports from its own thread waits until the processor calls poll.
// update_interrupt is the one place the interrupt output is worked out.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/host/lines/line.h"
#include "platform/host/lines/line_shared.h"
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
    // thread when the line has something for poll.
    Uart8250(Pic8259& pic, int irq, int source, std::function<void()> changed);
    ~Uart8250() override;

    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;
    // The fast path: the accesses that change no interrupt cause and need
    // no call, inline; false (and nothing done) for any other.
    bool io_read_fast(uint16_t offset, uint8_t& value);
    bool io_write_fast(uint16_t offset, uint8_t value);

    // Power-on state, with no line (detach and stop it first).
    void reset();
    // The line from now on (there is none: detach and stop the old first).
    void attach(std::unique_ptr<Line> line);
    // The line, no longer served; the caller stops it.
    std::unique_ptr<Line> detach();
    // Take in what the line reported: bytes, room, modem inputs.
    void poll();
    // Interrupts went off (hold) or on: the fast path's THR writes wait
    // from now on, or go now and no longer wait.
    void hold_sends(bool hold);
    // When a byte the line refused for its time may move; max() if none.
    std::chrono::steady_clock::time_point due() const { return lineDue; }
    // Bytes written to THR not yet handed to the line: 0 to 2.
    size_t holding() const { return size_t{thrFull} + size_t{tsrFull}; }
    Line* line() { return backend.get(); }
    UartRegisters registers() const;
    LineFormat format() const;

    void line_changed() override;
    void line_modem_inputs(uint8_t inputs) override;
    void line_due(std::chrono::steady_clock::time_point end) override { lineDue = std::min(lineDue, end); }
    bool line_more_waiting() const override { return thrFull; }
    // The processor is about to sleep: with nothing more to send, the line
    // sends what it has.
    void idle()
    {
        if (backend != nullptr && !thrFull && !tsrFull) backend->line_idle();
    }

private:
    // Fast-path THR writes waiting: none, some (the last access was one),
    // or some and one LSR read since.
    enum class Held : uint8_t { NONE, WRITTEN, STATUS_READ };

    void publish_sends()
    {
        if (sendsHeld != Held::NONE) [[unlikely]] publish_sends_now();
    }
    void publish_sends_now();
    uint8_t identity() const;
    uint8_t line_status() const;
    uint8_t modem_inputs() const;
    void set_inputs(uint8_t inputs);
    void pump();
    bool shift();
    void transmit();
    void receive();
    void pump_looped();
    void update_interrupt();
    void add_deltas(uint8_t added);
    void set_output_mask();
    void configure_line();
    void modem_line();
    uint8_t read_other(uint16_t offset, bool dlab);
    void write_other(uint16_t offset, uint8_t value, bool dlab);

    // What the fast path needs, kept by update_interrupt: LSR as a read
    // shows it; UART_LSR, or NO_OFFSET while an error waits to be
    // reported; UART_RBR while a read of the receive buffer may refill it
    // from the window (DR stays); UART_THR while a write may go through
    // THR and the shift register into the window at once (THRE stays
    // pending, and holding). The window is the line's, off loopback.
    uint8_t lineStatus = LSR_THRE | LSR_TEMT;
    uint16_t fastStatusAt = UART_LSR;
    uint16_t fastReceiveAt = NO_OFFSET;
    uint16_t fastSendAt = NO_OFFSET;
    LineShared* window = nullptr;
    bool holdSends = false;  // THR writes on the fast path wait (hold_sends)
    Held sendsHeld = Held::NONE;

    Pic8259& pic;
    int irq;
    bool wired;          // irq is one of the controller's lines
    uint32_t sourceBit;  // 1 << source
    std::function<void()> changed;
    std::unique_ptr<Line> backend;
    std::chrono::steady_clock::time_point lineDue = std::chrono::steady_clock::time_point::max();
    std::atomic<uint8_t> lineInputs{0};  // as the line last reported them

    uint8_t rbr = 0;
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

inline uint8_t Uart8250::identity() const
{
    return UART_IDENTITIES[causes & ier];
}

inline uint8_t Uart8250::line_status() const
{
    uint8_t status = static_cast<uint8_t>(lineErrors | (causes & CAUSE_DATA));
    if (!thrFull) status |= LSR_THRE;
    if (!thrFull && !tsrFull) status |= LSR_TEMT;
    return status;
}

inline bool Uart8250::io_read_fast(uint16_t offset, uint8_t& value)
{
    if (offset == fastStatusAt) {
        if (sendsHeld != Held::NONE) [[unlikely]] {
            if (sendsHeld == Held::STATUS_READ) return false;  // the slow path publishes
            sendsHeld = Held::STATUS_READ;
        }
        value = lineStatus;
        return true;
    }
    if (offset != fastReceiveAt || !window->receive_ready()) return false;
    value = rbr;
    rbr = window->receive();
    return true;
}

inline bool Uart8250::io_write_fast(uint16_t offset, uint8_t value)
{
    if (offset != fastSendAt || !window->send_ready()) return false;
    window->send(value);
    sendsHeld = Held::WRITTEN;
    return true;
}
