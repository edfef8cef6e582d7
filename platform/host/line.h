// The far side of an emulated UART: a line backend.
//
// The UART calls the Line operations with the machine's lock held. A backend
// with I/O of its own (a thread) takes that lock through its LineClient
// before it touches the UART, and tells it when bytes arrived, room was made
// or the modem lines changed.
//
//   line_start        begin: the UART it serves; called once, lock held
//   line_can_send     may the UART hand over one more byte now?
//   line_send         one byte leaves the UART's shift register
//   line_can_receive  is a received byte ready to enter the receive buffer?
//   line_receive      take that byte
//   line_configure    the UART's rate and character format changed
//   line_modem        the UART's DTR, RTS and break outputs changed
//   line_stop         end the I/O and release the line; lock NOT held
//   line_flush        give bytes still buffered up to `limit` to go out;
//                     lock NOT held (used at program exit)
//   line_state        up, still coming (a connection being made or
//                     waited for), or closed; lock held. A line that
//                     closed before it ever came up gives the reason once
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// The UART's programming as the line sees it.
struct LineFormat {
    uint32_t bitsPerSecond;  // 115200 / divisor
    uint8_t dataBits;        // 5..8
    uint8_t stopBits;        // 1 or 2
    char parity;             // 'n' none, 'o' odd, 'e' even, 'm' mark, 's' space
};

bool operator==(const LineFormat& a, const LineFormat& b);

// The UART side, as a line's own I/O sees it.
class LineClient {
public:
    virtual ~LineClient() = default;
    virtual std::mutex& line_lock() = 0;
    // Bytes arrived or room was made: with the lock held.
    virtual void line_changed() = 0;
    // The modem inputs now read `inputs` (MSR_CTS | MSR_DSR | MSR_RI |
    // MSR_DCD as wanted): with the lock held.
    virtual void line_modem_inputs(uint8_t inputs) = 0;
};

enum class LineState { UP, WAITING, CLOSED };

class Line {
public:
    virtual ~Line() = default;
    virtual void line_start(LineClient& client) = 0;
    virtual bool line_can_send() = 0;
    virtual void line_send(uint8_t byte) = 0;
    virtual bool line_can_receive() = 0;
    virtual uint8_t line_receive() = 0;
    virtual void line_configure(const LineFormat&) {}
    virtual void line_modem(bool /*dtr*/, bool /*rts*/, bool /*breakOn*/) {}
    virtual void line_stop() {}
    virtual void line_flush(std::chrono::milliseconds /*limit*/) {}
    virtual LineState line_state(std::string& /*failure*/) { return LineState::UP; }
};
