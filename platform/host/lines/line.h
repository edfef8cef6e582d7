// The far side of an emulated UART: a line backend.
//
// The emulated PC has one processor, the program's thread: the UART calls
// the Line operations there, and nothing else touches the UART. A backend
// with a thread of its own does all its I/O there, and tells the UART
// through its LineClient, from that thread, when bytes arrived, room was
// made or the modem inputs changed; the processor takes that in at its
// next port access, cli, sti or idle.
//
//   line_start        begin: the UART it serves; called once
//   line_can_send     may the UART hand over one more byte now?
//   line_send         one byte leaves the UART's shift register
//   line_can_receive  is a received byte ready to enter the receive buffer?
//   line_receive      take that byte
//   line_configure    the UART's rate and character format changed
//   line_modem        the UART's DTR, RTS and break outputs changed
//   line_idle         the processor is about to sleep: what line_send
//                     took goes to the far side now
//   line_stop         end the I/O and release the line
//   line_finish       the end of the session, the UART holding nothing
//                     more: what is buffered is pushed out. How many bytes
//                     have not yet reached the far side (0 once all have,
//                     or when nobody is there to take them); asked again
//                     until 0 or the caller gives up. `counted` is false
//                     when some wait where they cannot be counted (in a
//                     socket pair its peer has not read)
//   line_state        up, still coming (a connection being made or
//                     waited for), or failed. A line that closed before it
//                     ever came up gives the reason once
//   line_window       the rings the UART's fast path may move bytes
//                     through itself, as line_send and line_receive would
//                     (an unpaced stream line that is up), or nullptr
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/pc.h"

// The UART's programming as the line sees it.
struct LineFormat {
    uint32_t bitsPerSecond;  // 115200 / divisor
    uint8_t dataBits;        // 5..8
    uint8_t stopBits;        // 1 or 2
    char parity;             // 'n' none, 'o' odd, 'e' even, 'm' mark, 's' space
};

bool operator==(const LineFormat& a, const LineFormat& b);

// The UART side, as a line sees it.
class LineClient {
public:
    virtual ~LineClient() = default;
    // Bytes arrived, room was made, the line came or went: from any thread.
    virtual void line_changed() = 0;
    // The modem inputs now read `inputs` (MSR_CTS | MSR_DSR | MSR_RI |
    // MSR_DCD as wanted): from any thread.
    virtual void line_modem_inputs(uint8_t inputs) = 0;
    // A paced line refused a byte until `end`: within line_can_send or
    // line_can_receive, on the processor's thread.
    virtual void line_due(std::chrono::steady_clock::time_point /*end*/) {}
    // Within line_can_send: does another byte wait in the UART behind the
    // one offered?
    virtual bool line_more_waiting() const { return false; }
};

struct LineShared;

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
    virtual void line_idle() {}
    virtual void line_stop() {}
    virtual size_t line_finish(bool& counted)
    {
        counted = true;
        return 0;
    }
    virtual PcLineState line_state(std::string& /*failure*/) { return PcLineState::UP; }
    virtual LineShared* line_window() { return nullptr; }
};
