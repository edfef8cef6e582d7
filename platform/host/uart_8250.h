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
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/host/line.h"
#include "platform/host/pc_bus.h"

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

class Uart8250 : public IoDevice, public LineClient {
public:
    // output(level) is called, lock held, whenever the interrupt output
    // (a pending enabled cause, gated by OUT2) changes.
    Uart8250(std::mutex& lock, std::function<void(bool)> output);
    ~Uart8250() override;

    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;

    // Power-on state; detaches the line (returned, to be stopped by the
    // caller without the lock).
    std::unique_ptr<Line> uart_reset();
    // The line from now on; the one it replaces is returned, to be stopped
    // by the caller without the lock.
    std::unique_ptr<Line> uart_attach(std::unique_ptr<Line> line);
    bool uart_has_line() const { return line != nullptr; }
    Line* uart_line() { return line.get(); }
    UartRegisters uart_registers() const;
    LineFormat uart_format() const;
    bool uart_output() const { return outputLevel; }

    std::mutex& line_lock() override { return lock; }
    void line_changed() override;
    void line_modem_inputs(uint8_t inputs) override;

private:
    uint8_t uart_identity() const;
    uint8_t uart_line_status() const;
    uint8_t uart_modem_inputs() const;
    void uart_set_inputs(uint8_t inputs);
    void uart_pump();
    void uart_update();
    void uart_configure_line();
    void uart_modem_line();

    std::mutex& lock;
    std::function<void(bool)> output;
    std::unique_ptr<Line> line;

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
