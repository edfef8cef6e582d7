// The far side of an emulated UART: a line backend.
//
// The emulated PC has one processor, the program's thread: the UART calls
// the Line operations there, and nothing else touches the UART. A backend
// with I/O of its own (a thread) shares with it only lock-free rings and
// flags, and tells the UART through its LineClient, from any thread, when
// bytes arrived, room was made or the modem inputs changed; the processor
// takes that in at its next port access, cli, sti or idle.
//
//   line_start        begin: the UART it serves; called once
//   line_can_send     may the UART hand over one more byte now?
//   line_send         one byte leaves the UART's shift register
//   line_can_receive  is a received byte ready to enter the receive buffer?
//   line_receive      take that byte
//   line_configure    the UART's rate and character format changed
//   line_modem        the UART's DTR, RTS and break outputs changed
//   line_stop         end the I/O and release the line
//   line_finish       the end of the session, the UART holding nothing
//                     more: what is buffered is pushed out. How many bytes
//                     have not yet reached the far side (0 once all have,
//                     or when nobody is there to take them); asked again
//                     until 0 or the caller gives up. `counted` is false
//                     when some wait where they cannot be counted (in a
//                     socket pair its peer has not read). On the
//                     processor's thread
//   line_state        up, still coming (a connection being made or
//                     waited for), or closed. A line that closed before it
//                     ever came up gives the reason once
//   line_inbound      received bytes lent to the UART (below), or nullptr
//   line_outlet       room lent to the UART (below), or nullptr
//   line_look         the processor takes in the line's news: the line
//                     may shut its runs
//
// A line with rings may lend the UART a run of each, so that bytes move
// without a call each: the UART takes received bytes from its inbound run
// and puts transmitted ones into its outlet while they last, and goes back
// to line_can_receive / line_receive or line_can_send / line_send when a
// run is used up. The runs are the line's, asked for once after
// line_start; the line moves them on in its own calls, all on the
// processor's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The UART's programming as the line sees it.
struct LineFormat {
    uint32_t bitsPerSecond;  // 115200 / divisor
    uint8_t dataBits;        // 5..8
    uint8_t stopBits;        // 1 or 2
    char parity;             // 'n' none, 'o' odd, 'e' even, 'm' mark, 's' space
};

bool operator==(const LineFormat& a, const LineFormat& b);

// What a line may ask of the processor at its idle moments, given at
// line_start (through LineClient::line_hooks); called on its thread.
class LineHooks {
public:
    virtual ~LineHooks() = default;
    // The processor idles: bytes queued to go out may go now. True when
    // some went at full speed, so that an answer may be near.
    virtual bool line_idle() = 0;
    // The processor watches for an answer: the line may look for received
    // bytes itself. True when some came (and were reported).
    virtual bool line_watch() { return false; }
    // The processor is about to sleep until news.
    virtual void line_sleep() {}
    // When a byte the UART was refused may move (a paced line); max() when
    // nothing waits for the clock.
    virtual std::chrono::steady_clock::time_point line_due() = 0;
};

// The UART side, as a line sees it.
class LineClient {
public:
    virtual ~LineClient() = default;
    // Bytes arrived, room was made, the line came or went: from any thread.
    virtual void line_changed() = 0;
    // The modem inputs now read `inputs` (MSR_CTS | MSR_DSR | MSR_RI |
    // MSR_DCD as wanted): from any thread.
    virtual void line_modem_inputs(uint8_t inputs) = 0;
    // At line_start: the line's hooks for the processor's idle moments.
    virtual void line_hooks(LineHooks* hooks) = 0;
};

enum class LineState { UP, WAITING, CLOSED };

// Received bytes ready to enter the receive buffer, in order. The UART's
// receive buffer may hold the byte at `next` before taking it: the line
// frees only the bytes taken.
struct LineInbound {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    bool ready() const { return next != end; }
    uint8_t take() { return *next++; }
};

// Room for bytes leaving the shift register: the producer's side of the
// line's ring. `tail` counts the bytes put, and stored publishes them; the
// byte at tail t goes to address `bias` + t. The run ends where `tail`
// reaches `end` (an end of 0 shuts it). The line shuts it whenever the next
// byte must go through line_send, so that its thread hears of it.
struct LineOutlet {
    std::atomic<size_t> tail{0};
    size_t end = 0;
    uintptr_t bias = 0;
    // Puts `byte` if the run has room.
    bool try_put(uint8_t byte)
    {
        const size_t at = tail.load(std::memory_order_relaxed);
        if (at >= end) return false;
        *reinterpret_cast<uint8_t*>(bias + at) = byte;
        tail.store(at + 1, std::memory_order_release);
        return true;
    }
};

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
    virtual size_t line_finish(bool& counted)
    {
        counted = true;
        return 0;
    }
    virtual LineState line_state(std::string& /*failure*/) { return LineState::UP; }
    virtual LineInbound* line_inbound() { return nullptr; }
    virtual LineOutlet* line_outlet() { return nullptr; }
    virtual void line_look() {}
};
