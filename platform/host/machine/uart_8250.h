// An 8250-family UART (the registers all members share, no FIFO) as on a PC
// COM port: register file with DLAB, interrupt identification by priority
// (line status > received data > transmitter empty > modem status), OUT2
// gating the interrupt output. The far side is a Line.
//
// Transmitter: THR -> shift register -> line. A byte moves on as soon as the
// next stage has room, so on a line that takes bytes at once THR empties at
// once. Receiver: the receive buffer is refilled from the line as soon as it
// has been read. With MCR loopback the shift register feeds the receiver and
// the modem inputs mirror DTR/RTS/OUT1/OUT2.
//
// Everything but the LineClient calls runs on the processor's thread. What a
// line reports from its own thread waits until the processor calls
// uart_poll.
#pragma once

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

class Uart8250 final : public IoDevice, public LineClient {
public:
    // The interrupt output (a pending enabled cause, gated by OUT2) drives
    // source `source` of `pic`'s line `irq`; changed() is called from any
    // thread when the line has news for uart_poll.
    Uart8250(Pic8259& pic, int irq, int source, std::function<void()> changed);
    ~Uart8250() override;

    // The registers the driver moves bytes through are answered inline.
    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;

    // Power-on state, with no line (detach and stop it first).
    void uart_reset();
    // The line from now on (there is none: detach and stop the old first).
    void uart_attach(std::unique_ptr<Line> line);
    // The line, no longer served; the caller stops it.
    std::unique_ptr<Line> uart_detach();
    // Take in what the line reported: bytes, room, modem inputs.
    void uart_poll();
    LineHooks* uart_hooks() const { return hooks; }
    bool uart_has_line() const { return line != nullptr; }
    Line* uart_line() { return line.get(); }
    UartRegisters uart_registers() const;
    LineFormat uart_format() const;
    bool uart_output() const { return outputLevel; }

    void line_changed() override;
    void line_modem_inputs(uint8_t inputs) override;
    void line_hooks(LineHooks* lineHooks) override { hooks = lineHooks; }

private:
    uint8_t uart_identity() const;
    uint8_t uart_line_status() const;
    uint8_t uart_modem_inputs() const;
    void uart_set_inputs(uint8_t inputs);
    void uart_pump();
    void uart_transmit();
    void uart_pump_looped();
    void uart_update();
    void uart_configure_line();
    void uart_modem_line();
    uint8_t uart_read_other(uint16_t offset, bool dlab);
    void uart_write_other(uint16_t offset, uint8_t value, bool dlab);

    Pic8259& pic;
    int irq;
    int source;
    std::function<void()> changed;
    std::unique_ptr<Line> line;
    LineHooks* hooks = nullptr;
    std::atomic<uint8_t> lineInputs{0};  // as the line last reported them

    uint8_t rbr = 0;
    uint8_t thr = 0;
    uint8_t tsr = 0;
    bool dataReady = false;
    bool thrFull = false;
    bool tsrFull = false;
    bool thrPending = false;  // the THRE interrupt cause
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
    if ((ier & IER_RLSI) && lineErrors) return IIR_RLSI;
    if ((ier & IER_RDI) && dataReady) return IIR_RDI;
    if ((ier & IER_THRI) && thrPending) return IIR_THRI;
    if ((ier & IER_MSI) && deltas) return IIR_MSI;
    return IIR_NO_INT;
}

inline uint8_t Uart8250::uart_line_status() const
{
    uint8_t status = lineErrors;
    if (dataReady) status |= LSR_DR;
    if (!thrFull) status |= LSR_THRE;
    if (!thrFull && !tsrFull) status |= LSR_TEMT;
    return status;
}

inline uint8_t Uart8250::io_read(uint16_t offset)
{
    // The output is up to date after every access: a read that changes
    // no cause leaves it as it is.
    const bool dlab = (lcr & LCR_DLAB) != 0;
    uint8_t value;
    if (offset == UART_RBR && !dlab) {
        value = rbr;
        dataReady = false;
        uart_pump();
    } else if (offset == UART_LSR) {
        value = uart_line_status();
        if (lineErrors == 0) return value;
        lineErrors = 0;
    } else if (offset == UART_IIR) {
        value = uart_identity();
        // Reading the identification acknowledges a THRE interrupt it names.
        if (value != IIR_THRI) return value;
        thrPending = false;
    } else {
        value = uart_read_other(offset, dlab);
    }
    uart_update();
    return value;
}

inline void Uart8250::io_write(uint16_t offset, uint8_t value)
{
    const bool dlab = (lcr & LCR_DLAB) != 0;
    if (offset == UART_THR && !dlab) {
        // A byte written over a full THR replaces the one waiting there.
        thr = value;
        thrFull = true;
        thrPending = false;
        uart_pump();
    } else {
        uart_write_other(offset, value, dlab);
    }
    uart_update();
}

inline void Uart8250::uart_pump()
{
    if (mcr & MCR_LOOP) [[unlikely]] {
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
inline void Uart8250::uart_transmit()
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

inline void Uart8250::uart_update()
{
    const bool level = (mcr & MCR_OUT2) && uart_identity() != IIR_NO_INT;
    if (level != outputLevel) {
        outputLevel = level;
        pic.pic_set_source(irq, source, level);
    }
}
