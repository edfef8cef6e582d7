// The PC's serial hardware as its data sheets name it: the 8250-family
// UART's registers (offsets from the port's base address) and bits, and
// the first 8259 interrupt controller. The serial driver programs it; the
// host's emulated PC answers as it.
#pragma once

#include <cstdint>

// UART register offsets.
constexpr uint16_t UART_RBR = 0;  // receive buffer (read, DLAB clear)
constexpr uint16_t UART_THR = 0;  // transmit holding register (write, DLAB clear)
constexpr uint16_t UART_DLL = 0;  // divisor latch low byte (DLAB set)
constexpr uint16_t UART_IER = 1;  // interrupt enable (DLAB clear)
constexpr uint16_t UART_DLM = 1;  // divisor latch high byte (DLAB set)
constexpr uint16_t UART_IIR = 2;  // interrupt identification (read)
constexpr uint16_t UART_FCR = 2;  // FIFO control on FIFO parts (write); never written here
constexpr uint16_t UART_LCR = 3;  // line control
constexpr uint16_t UART_MCR = 4;  // modem control
constexpr uint16_t UART_LSR = 5;  // line status
constexpr uint16_t UART_MSR = 6;  // modem status
constexpr uint16_t UART_SCR = 7;  // scratch
constexpr uint16_t UART_REGISTER_COUNT = 8;

// Interrupt enable bits.
constexpr uint8_t IER_RDI = 0x01;   // received data available
constexpr uint8_t IER_THRI = 0x02;  // transmit holding register empty
constexpr uint8_t IER_RLSI = 0x04;  // receiver line status
constexpr uint8_t IER_MSI = 0x08;   // modem status
constexpr uint8_t IER_ALL = IER_RDI | IER_THRI | IER_RLSI | IER_MSI;

// Interrupt identification: bit 0 set means nothing pending; the low three
// bits name the cause.
constexpr uint8_t IIR_NO_INT = 0x01;
constexpr uint8_t IIR_ID_MASK = 0x07;
constexpr uint8_t IIR_MSI = 0x00;   // modem status change
constexpr uint8_t IIR_THRI = 0x02;  // transmit holding register empty
constexpr uint8_t IIR_RDI = 0x04;   // received data available
constexpr uint8_t IIR_RLSI = 0x06;  // receiver line status

// Line control bits.
constexpr uint8_t LCR_WLEN_MASK = 0x03;  // word length - 5
constexpr uint8_t LCR_WLEN8 = 0x03;
constexpr uint8_t LCR_STOP = 0x04;       // 2 stop bits (1.5 with 5 data bits)
constexpr uint8_t LCR_PARITY = 0x08;     // parity enable
constexpr uint8_t LCR_EPAR = 0x10;       // even parity
constexpr uint8_t LCR_SPAR = 0x20;       // stick parity
constexpr uint8_t LCR_PARITY_MASK = LCR_PARITY | LCR_EPAR | LCR_SPAR;
constexpr uint8_t LCR_SBC = 0x40;        // set break
constexpr uint8_t LCR_DLAB = 0x80;       // divisor latch access

// Modem control bits.
constexpr uint8_t MCR_DTR = 0x01;
constexpr uint8_t MCR_RTS = 0x02;
constexpr uint8_t MCR_OUT1 = 0x04;
constexpr uint8_t MCR_OUT2 = 0x08;  // on a PC: gates the UART's interrupt onto the bus
constexpr uint8_t MCR_LOOP = 0x10;  // internal loopback
constexpr uint8_t MCR_ALL_OUTPUTS = MCR_DTR | MCR_RTS | MCR_OUT1 | MCR_OUT2;

// Line status bits.
constexpr uint8_t LSR_DR = 0x01;    // a received byte is waiting
constexpr uint8_t LSR_OE = 0x02;    // overrun error
constexpr uint8_t LSR_PE = 0x04;    // parity error
constexpr uint8_t LSR_FE = 0x08;    // framing error
constexpr uint8_t LSR_BI = 0x10;    // break received
constexpr uint8_t LSR_THRE = 0x20;  // transmit holding register empty
constexpr uint8_t LSR_TEMT = 0x40;  // transmitter empty: holding and shift register
constexpr uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;

// Modem status bits.
constexpr uint8_t MSR_DCTS = 0x01;  // CTS changed
constexpr uint8_t MSR_DDSR = 0x02;  // DSR changed
constexpr uint8_t MSR_TERI = 0x04;  // RI went off
constexpr uint8_t MSR_DDCD = 0x08;  // DCD changed
constexpr uint8_t MSR_DELTAS = MSR_DCTS | MSR_DDSR | MSR_TERI | MSR_DDCD;
constexpr uint8_t MSR_CTS = 0x10;
constexpr uint8_t MSR_DSR = 0x20;
constexpr uint8_t MSR_RI = 0x40;
constexpr uint8_t MSR_DCD = 0x80;

// The first 8259 interrupt controller. Its lines 0..7 arrive at vectors 8..15.
constexpr uint16_t PIC_COMMAND = 0x20;
constexpr uint16_t PIC_MASK = 0x21;
constexpr uint8_t PIC_EOI = 0x20;         // non-specific end of interrupt
constexpr uint8_t PIC_VECTOR_BASE = 8;
