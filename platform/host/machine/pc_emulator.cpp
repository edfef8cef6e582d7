// The emulated PC: bus, interrupt controller, UARTs, vectors, the CPU's
// interrupt flag; the operations of platform/pc.h.
#include "platform/host/machine/pc_emulator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "platform/host/lines/line_open.h"
#include "platform/host/lines/wake_up.h"
#include "platform/host/machine/pic_8259.h"
#include "platform/pc_hardware.h"

namespace {

constexpr uint16_t PIC_BASE = PIC_COMMAND;
constexpr uint16_t PIC_PORTS = 2;
constexpr uint16_t COM_BASES[PC_COM_PORTS] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int COM_IRQS[PC_COM_PORTS] = {4, 3, 4, 3};
constexpr int VECTOR_COUNT = 256;
constexpr size_t PORT_COUNT = 65536;
constexpr uint16_t NO_OWNER = 0xFFFF;
constexpr uint32_t NO_FAST_BASE = 0x80000000;  // no port minus it is small
constexpr auto IDLE_LIMIT = std::chrono::milliseconds(50);
// At the end a line's last bytes are waited for while they move, and at
// most this long while none does; looked at once a FINISH_STEP.
constexpr auto FINISH_QUIET = std::chrono::seconds(2);
constexpr auto FINISH_STEP = std::chrono::milliseconds(1);

// Where pc_handler_entry places the handlers of the program: its own code
// segment, one small entry stub apart.
constexpr uint16_t ENTRY_SEGMENT = 0x1000;
constexpr uint16_t ENTRY_FIRST_OFFSET = 0x0100;
constexpr uint16_t ENTRY_STRIDE = 0x0010;

constexpr uint16_t BIOS_SEGMENT = 0xF000;
constexpr uint16_t BIOS_DUMMY_IRET = 0xFF53;
constexpr uint16_t DOS_SEGMENT = 0x0070;

struct BiosVector {
    uint8_t number;
    FarPointer address;
};

// Start values as an AT BIOS and DOS leave them; every other vector points
// at the BIOS's dummy handler.
constexpr BiosVector BIOS_VECTORS[] = {
    {0x08, {0xFEA5, BIOS_SEGMENT}},  // timer
    {0x09, {0xE987, BIOS_SEGMENT}},  // keyboard
    {0x0A, {0xFF23, BIOS_SEGMENT}},  // cascade
    {0x0B, {0xFF23, BIOS_SEGMENT}},  // COM2 / COM4: unexpected interrupt
    {0x0C, {0xFF23, BIOS_SEGMENT}},  // COM1 / COM3: unexpected interrupt
    {0x0D, {0xFF23, BIOS_SEGMENT}},
    {0x0E, {0xEF57, BIOS_SEGMENT}},  // diskette
    {0x0F, {0xFF23, BIOS_SEGMENT}},
    {0x10, {0xF065, BIOS_SEGMENT}},  // video
    {0x13, {0xEC59, BIOS_SEGMENT}},  // disk
    {0x14, {0xE739, BIOS_SEGMENT}},  // serial
    {0x16, {0xE82E, BIOS_SEGMENT}},  // keyboard services
    {0x1A, {0xFE6E, BIOS_SEGMENT}},  // time of day
    {0x20, {0x0BEA, DOS_SEGMENT}},   // DOS
    {0x21, {0x0C12, DOS_SEGMENT}},
};

struct Mapping {
    uint16_t base;
    uint16_t count;
    IoDevice* device;
    std::shared_ptr<IoDevice> owned;
    int com;  // 1..4 for a COM port's UART, else 0
};

class EmulatedPc;
inline EmulatedPc& pc();

using Clock = std::chrono::steady_clock;

// The fast path, on the processor's thread only: the UART most recently
// reached answers the accesses that change no cause inline (LSR, and RBR
// and THR through its line's zero-copy window), and its other accesses
// skip the bus lookup, while `base` is its base: no interrupt that would be taken, no
// paced byte waiting for the clock. The lines' event count must also be
// the one last taken in (`eventsSeen`); only a machine that exists has
// reached a UART.
struct FastPath {
    uint32_t base = NO_FAST_BASE;
    uint32_t uartBase = NO_FAST_BASE;
    Uart8250* uart = nullptr;
    const WakeUp* events = nullptr;
    uint64_t eventsSeen = 0;
};
FastPath fast;

inline bool fast_open(uint16_t port)
{
    return uint32_t{port} - fast.base < UART_REGISTER_COUNT && fast.events->count() == fast.eventsSeen;
}

class EmulatedPc {
public:
    EmulatedPc()
    {
        for (int i = 0; i < PC_COM_PORTS; ++i) {
            const int irq = COM_IRQS[i];
            uarts[i] = std::make_unique<Uart8250>(pic, irq, i, [this] { events.wake(); });
        }
        fast.events = &events;
        pic.notify_changes([](void* self) { static_cast<EmulatedPc*>(self)->refresh_fast(); }, this);
        reset_state();
    }

    // A port access is one instruction: what the lines reported is taken in
    // first, an interrupt pending before it is taken first, and one it
    // raises right after. On the fast path (port_in, port_out) there is
    // nothing to take in nor pending before it.
    [[gnu::noinline]] void port_out_other(uint16_t port, uint8_t value)
    {
        // The handler's end of interrupt skips the lookup too.
        if (port == PIC_COMMAND && picDirect && fast.base != NO_FAST_BASE &&
            events.count() == fast.eventsSeen) [[likely]] {
            pic.command(value);
            if (interrupt_due()) [[unlikely]] take_interrupts_now();
            return;
        }
        port_out_slow(port, value);
    }

    [[gnu::noinline]] uint8_t port_in_uart(uint16_t offset)
    {
        const uint8_t value = fast.uart->io_read(offset);
        refresh_fast();  // a paced line may wait for its clock now
        if (interrupt_due()) take_interrupts_now();
        return value;
    }

    [[gnu::noinline]] void port_out_uart(uint16_t offset, uint8_t value)
    {
        fast.uart->io_write(offset, value);
        refresh_fast();  // a paced line may wait for its clock now
        if (interrupt_due()) take_interrupts_now();
    }

    [[gnu::noinline]] uint8_t port_in_slow(uint16_t port)
    {
        take_events();
        take_due();
        if (interrupt_pending()) take_interrupts();
        uint8_t value = BUS_FLOATING;
        const uint16_t owner = portOwner[port];
        if (owner != NO_OWNER) {
            const Mapping& mapping = bus[owner];
            const auto offset = static_cast<uint16_t>(port - mapping.base);
            if (mapping.com != 0) {
                open_line(mapping.com);
                value = uarts[mapping.com - 1]->io_read(offset);
                note_fast(owner);
            } else {
                value = mapping.device->io_read(offset);
            }
        }
        if (tracing) [[unlikely]] trace.push_back({false, port, value});
        if (interrupt_pending()) take_interrupts();
        return value;
    }

    [[gnu::noinline]] void port_out_slow(uint16_t port, uint8_t value)
    {
        take_events();
        take_due();
        if (interrupt_pending()) take_interrupts();
        if (tracing) [[unlikely]] trace.push_back({true, port, value});
        const uint16_t owner = portOwner[port];
        if (owner != NO_OWNER) {
            const Mapping& mapping = bus[owner];
            const auto offset = static_cast<uint16_t>(port - mapping.base);
            if (mapping.com != 0) {
                open_line(mapping.com);
                uarts[mapping.com - 1]->io_write(offset, value);
                note_fast(owner);
            } else {
                mapping.device->io_write(offset, value);
            }
        }
        if (interrupt_pending()) take_interrupts();
    }

    FarPointer get_vector(uint8_t number) { return vectors[number]; }
    void set_vector(uint8_t number, FarPointer handler) { vectors[number] = handler; }

    FarPointer handler_entry(InterruptHandler handler)
    {
        size_t index = 0;
        while (index < entries.size() && entries[index] != handler) ++index;
        if (index == entries.size()) entries.push_back(handler);
        return entry_address(index);
    }

    InterruptHandler handler_at(FarPointer address)
    {
        if (address.segment != ENTRY_SEGMENT || address.offset < ENTRY_FIRST_OFFSET) return nullptr;
        const size_t from = address.offset - ENTRY_FIRST_OFFSET;
        const size_t index = from / ENTRY_STRIDE;
        if (from % ENTRY_STRIDE != 0 || index >= entries.size()) return nullptr;
        return entries[index];
    }

    // cli: an interrupt pending at this instruction boundary is taken first.
    void disable_interrupts()
    {
        if (!interruptible) return;
        take_events();
        if (interrupt_pending()) take_interrupts_now();
        interruptsEnabled = false;
        set_interruptible(false);
    }

    // sti: what became pending meanwhile is taken at once.
    void enable_interrupts()
    {
        if (inHandler || interruptsEnabled) return;
        interruptsEnabled = true;
        set_interruptible(true);
        take_events();
        if (interrupt_pending()) take_interrupts_now();
    }

    // As sti; hlt: unless an interrupt was served since the last idle, the
    // processor sleeps until a line has an event, a paced byte is due or
    // IDLE_LIMIT.
    void idle()
    {
        enable_interrupts();
        if (servedCount == idleSeen) sleep_until_event();
        idleSeen = servedCount;
    }

    void reset()
    {
        for (auto& uart : uarts) {
            std::unique_ptr<Line> line = uart->detach();
            if (line) line->line_stop();
        }
        reset_state();
    }

    // pc_emulator_finish. Asked again from within `stop` (the program
    // ends there), it waits for nothing more; once done, it does nothing.
    std::string finish_lines(const std::function<bool()>& stop)
    {
        if (finished) return "";
        const bool nested = finishing;
        finishing = true;
        std::string unsent;
        for (int i = 0; i < PC_COM_PORTS; ++i) {
            unsent += finish_line(i, nested ? std::function<bool()>([] { return true; }) : stop);
        }
        finishing = false;
        finished = true;
        return unsent;
    }

    Pic8259& the_pic() { return pic; }
    Uart8250& uart(int com)
    {
        take_events();
        return *uarts[com - 1];
    }

    uint32_t interrupts_served() const { return servedCount; }

    void attach_device(uint16_t base, uint16_t count, std::shared_ptr<IoDevice> device)
    {
        IoDevice* raw = device.get();
        bus.insert(bus.begin(), Mapping{base, count, raw, std::move(device), 0});
        map_ports();
    }

    void attach_line(int com, std::unique_ptr<Line> line)
    {
        lineOpened[com - 1] = true;
        std::unique_ptr<Line> old = uarts[com - 1]->detach();
        if (old) old->line_stop();
        uarts[com - 1]->attach(std::move(line));
    }

    // pc_line_reopen: the line of the COM port at `base` as it stands, or a
    // new one when it has closed.
    PcLineState reopen_line(uint16_t base, std::string& reason)
    {
        take_events();
        int com = 0;
        for (int i = 0; i < PC_COM_PORTS; ++i) {
            if (COM_BASES[i] == base) com = i + 1;
        }
        if (com == 0 || !lineOpened[com - 1]) {
            reason = "no line is open at that port";
            return PcLineState::FAILED;
        }
        const PcLineState now = line_state(com, reason);
        if (now != PcLineState::FAILED || !reason.empty()) return now;
        std::unique_ptr<Line> fresh = line_reopen_port(com, reason);
        if (!fresh) return PcLineState::FAILED;
        attach_line(com, std::move(fresh));
        std::string ignored;
        return line_state(com, ignored);
    }

    // Every access takes the slow path while the bus is traced.
    void trace_start()
    {
        trace.clear();
        tracing = true;
        set_fast_uart(NO_FAST_BASE, nullptr);
        picDirect = false;
    }

    std::vector<BusAccess> trace_take()
    {
        std::vector<BusAccess> taken;
        taken.swap(trace);
        return taken;
    }

private:
    static FarPointer entry_address(size_t index)
    {
        return FarPointer{static_cast<uint16_t>(ENTRY_FIRST_OFFSET + index * ENTRY_STRIDE), ENTRY_SEGMENT};
    }

    // FAILED with an empty reason: closed, to be opened again.
    PcLineState line_state(int com, std::string& reason)
    {
        Line* line = uarts[com - 1]->line();
        if (line == nullptr) return PcLineState::FAILED;
        std::string failure;
        const PcLineState state = line->line_state(failure);
        if (state == PcLineState::FAILED) reason = failure;
        return state;
    }

    // The UART at bus[owner], its line open, answers the fast path from now
    // on if it owns all its ports.
    void note_fast(uint16_t owner)
    {
        if (tracing) return;
        const Mapping& mapping = bus[owner];
        for (uint32_t port = mapping.base; port < uint32_t{mapping.base} + UART_REGISTER_COUNT; ++port) {
            if (port >= PORT_COUNT || portOwner[port] != owner) return;
        }
        set_fast_uart(mapping.base, uarts[mapping.com - 1].get());
    }

    // The UART the fast path answers for from now on; the last one holds
    // no sends from now on.
    void set_fast_uart(uint32_t base, Uart8250* uart)
    {
        if (fast.uart != nullptr && fast.uart != uart) fast.uart->hold_sends(false);
        if (uart != nullptr) uart->hold_sends(!interruptible);
        fast.uartBase = base;
        fast.uart = uart;
        refresh_fast();
    }

    // Each port to the first mapping that claims it.
    void map_ports()
    {
        set_fast_uart(NO_FAST_BASE, nullptr);
        portOwner.fill(NO_OWNER);
        for (size_t i = bus.size(); i-- > 0;) {
            const Mapping& mapping = bus[i];
            for (uint32_t port = mapping.base; port < uint32_t{mapping.base} + mapping.count && port < PORT_COUNT; ++port) {
                portOwner[port] = static_cast<uint16_t>(i);
            }
        }
        const uint16_t owner = portOwner[PIC_COMMAND];
        picDirect = !tracing && owner != NO_OWNER && bus[owner].device == &pic;
    }

    void open_line(int com)
    {
        if (lineOpened[com - 1]) [[likely]] return;
        open_line_now(com);
    }

    [[gnu::noinline]] void open_line_now(int com)
    {
        lineOpened[com - 1] = true;
        uarts[com - 1]->attach(line_open_port(com));
        finish_at_exit();
    }

    // An end that does not pass through pc_emulator_finish (a signal)
    // still sends the last bytes, and says on stderr what did not go.
    // Registered after the first line opened, so that it runs before the
    // cleanups that line's opening registered (its lock, a fresh
    // simulated AMIGA's state).
    static void finish_at_exit()
    {
        static bool registered = false;
        if (registered) return;
        registered = true;
        std::atexit([] { std::fputs(pc().finish_lines([] { return false; }).c_str(), stderr); });
    }

    void reset_state()
    {
        for (auto& uart : uarts) uart->reset();
        pic.reset();
        for (bool& opened : lineOpened) opened = false;
        tracing = false;
        trace.clear();
        bus.clear();
        bus.push_back(Mapping{PIC_BASE, PIC_PORTS, &pic, nullptr, 0});
        for (int i = 0; i < PC_COM_PORTS; ++i) {
            bus.push_back(Mapping{COM_BASES[i], UART_REGISTER_COUNT, uarts[i].get(), nullptr, i + 1});
        }
        map_ports();
        for (auto& vector : vectors) vector = FarPointer{BIOS_DUMMY_IRET, BIOS_SEGMENT};
        for (const BiosVector& bios : BIOS_VECTORS) vectors[bios.number] = bios.address;
        entries.clear();
        found = nullptr;
        finished = false;
    }

    // The UARTs take in what their lines reported since the last time.
    void take_events()
    {
        if (events.count() != fast.eventsSeen) [[unlikely]] take_events_now();
    }

    [[gnu::noinline]] void take_events_now()
    {
        // A UART's poll may itself make an event (a line that drops once
        // its last byte is taken): again until there is none.
        for (uint64_t now = events.count(); now != fast.eventsSeen; now = events.count()) {
            fast.eventsSeen = now;
            for (auto& uart : uarts) uart->poll();
            refresh_fast();
        }
    }

    // With interrupts off the fast UART holds its sends (uart_8250.h).
    void set_interruptible(bool now)
    {
        interruptible = now;
        if (fast.uart != nullptr) fast.uart->hold_sends(!now);
        refresh_fast();
    }

    // After any change of interruptible, the controller's pending line or a
    // UART's due time.
    void refresh_fast()
    {
        pacedDue = paced_due();
        const bool open = fast.uartBase != NO_FAST_BASE && !interrupt_due() && pacedDue == Clock::time_point::max();
        fast.base = open ? fast.uartBase : NO_FAST_BASE;
    }

    // The soonest moment a paced line may move a byte it refused; max()
    // when none waits for the clock.
    Clock::time_point paced_due() const
    {
        Clock::time_point due = Clock::time_point::max();
        for (const auto& uart : uarts) due = std::min(due, uart->due());
        return due;
    }

    // While a paced line waits for its clock every access takes the slow
    // path, and what has come due moves first, as on a real line: a driver
    // that polls LSR sees THRE and DR in their time.
    void take_due()
    {
        if (pacedDue == Clock::time_point::max()) [[likely]] return;
        if (Clock::now() < pacedDue) return;
        for (auto& uart : uarts) uart->poll();
        refresh_fast();
    }

    // The controller keeps what it would deliver up to date.
    bool interrupt_pending() const { return pic.pending() >= 0; }
    // Pending, and the processor would take it now.
    bool interrupt_due() const { return interruptible && interrupt_pending(); }

    // With interrupts enabled and outside a handler: acknowledge and run the
    // handler at the line's vector, until nothing is pending.
    void take_interrupts()
    {
        if (!interruptible) return;
        take_interrupts_now();
    }

    // Out of line, so the inline port access stays small.
    [[gnu::noinline]] void take_interrupts_now()
    {
        while (interrupt_pending()) {
            const int line = pic.acknowledge();
            if (line < 0) return;
            InterruptHandler handler = vector_handler(vectors[PIC_VECTOR_BASE + line]);
            if (handler == nullptr) {
                // The BIOS's default handler: acknowledge and return.
                pic.io_write(PIC_COMMAND - PIC_BASE, PIC_EOI);
            } else {
                inHandler = true;
                set_interruptible(false);
                handler();
                inHandler = false;
                set_interruptible(interruptsEnabled);
            }
            ++servedCount;
            take_events();
        }
    }

    // handler_at, the last handler found remembered: entries only grow
    // until a reset.
    InterruptHandler vector_handler(FarPointer address)
    {
        if (address.offset == foundAt.offset && address.segment == foundAt.segment && found != nullptr) [[likely]] {
            return found;
        }
        InterruptHandler handler = handler_at(address);
        foundAt = address;
        found = handler;
        return handler;
    }

    // Sleeps until a line has an event or a paced byte may move, at most
    // IDLE_LIMIT, then takes in what came.
    void sleep_until_event()
    {
        for (auto& uart : uarts) uart->idle();
        const uint64_t seen = events.count();
        if (seen == fast.eventsSeen) events.wait(seen, std::min(Clock::now() + IDLE_LIMIT, paced_due()));
        // A paced byte may be due without an event.
        fast.eventsSeen = events.count();
        for (auto& uart : uarts) uart->poll();
        refresh_fast();
        take_events();
        if (interrupt_pending()) take_interrupts();
    }

    // The bytes COM `index` + 1 holds go to its line, paced as the line
    // would have them, and on to the far side: "" once every one has
    // arrived, else the line that says what did not.
    std::string finish_line(int index, const std::function<bool()>& stop)
    {
        Uart8250& uart = *uarts[index];
        Line* line = uart.line();
        if (line == nullptr) return "";
        size_t last = SIZE_MAX;
        auto movedAt = std::chrono::steady_clock::now();
        for (;;) {
            uart.poll();
            // A driver still installed (an end by a signal) keeps feeding
            // its UART from its own queue, as it would on a PC.
            take_events();
            if (interrupt_due()) take_interrupts_now();
            const auto now = std::chrono::steady_clock::now();
            const bool givingUp = stop() || now - movedAt >= FINISH_QUIET;
            const size_t holding = uart.holding();
            bool counted = true;
            const size_t left = holding + (holding == 0 || givingUp ? line->line_finish(counted) : 0);
            if (left == 0 && counted) return "";
            if (givingUp) return unsent_text(index + 1, left, counted);
            if (left != last) {
                last = left;
                movedAt = now;
            }
            std::this_thread::sleep_for(FINISH_STEP);
        }
    }

    static std::string unsent_text(int com, size_t left, bool counted)
    {
        std::string text = "COM" + std::to_string(com) + ": ";
        if (left == 0) return text + "the last bytes sent did not reach the far side\n";
        text += std::to_string(left) + (left == 1 ? " byte" : " bytes");
        return text + (counted ? "" : ", and some before them,") + " did not reach the far side\n";
    }

    // The lines' event count and the processor's wake-up: the one thing
    // the lines' threads touch.
    WakeUp events;
    bool interruptsEnabled = true;  // the processor's interrupt flag
    bool inHandler = false;
    bool interruptible = true;  // enabled and outside a handler
    Clock::time_point pacedDue = Clock::time_point::max();
    Pic8259 pic;
    std::unique_ptr<Uart8250> uarts[PC_COM_PORTS];
    bool lineOpened[PC_COM_PORTS] = {};
    std::vector<Mapping> bus;
    std::array<uint16_t, PORT_COUNT> portOwner{};  // index into bus, or NO_OWNER
    // Port 0x20 is the controller's, untraced: its writes skip the lookup.
    bool picDirect = false;
    FarPointer vectors[VECTOR_COUNT] = {};
    std::vector<InterruptHandler> entries;
    FarPointer foundAt = {};  // vector_handler's last search
    InterruptHandler found = nullptr;
    bool tracing = false;
    std::vector<BusAccess> trace;
    uint32_t servedCount = 0;
    uint32_t idleSeen = 0;
    bool finishing = false;   // in finish_lines
    bool finished = false;    // finish_lines has run: the program ends
};

// Never destroyed: line threads may outlive main().
EmulatedPc* thePc = nullptr;

[[gnu::noinline]] EmulatedPc& pc_create()
{
    thePc = new EmulatedPc();
    return *thePc;
}

inline EmulatedPc& pc()
{
    if (thePc == nullptr) [[unlikely]] return pc_create();
    return *thePc;
}

// Out of line, so the fast accesses need no stack frame.
[[gnu::noinline]] uint8_t port_in_elsewhere(uint16_t port) { return pc().port_in_slow(port); }
[[gnu::noinline]] void port_out_elsewhere(uint16_t port, uint8_t value) { pc().port_out_other(port, value); }

}  // namespace

uint8_t port_in(uint16_t port)
{
    if (fast_open(port)) [[likely]] {
        const auto offset = static_cast<uint16_t>(port - fast.base);
        uint8_t value;
        if (fast.uart->io_read_fast(offset, value)) [[likely]] return value;
        return thePc->port_in_uart(offset);
    }
    return port_in_elsewhere(port);
}

void port_out(uint16_t port, uint8_t value)
{
    if (fast_open(port)) [[likely]] {
        const auto offset = static_cast<uint16_t>(port - fast.base);
        if (fast.uart->io_write_fast(offset, value)) [[likely]] return;
        thePc->port_out_uart(offset, value);
        return;
    }
    port_out_elsewhere(port, value);
}

FarPointer pc_get_vector(uint8_t number) { return pc().get_vector(number); }
void pc_set_vector(uint8_t number, FarPointer handler) { pc().set_vector(number, handler); }
FarPointer pc_handler_entry(InterruptHandler handler) { return pc().handler_entry(handler); }
void pc_disable_interrupts() { pc().disable_interrupts(); }
void pc_enable_interrupts() { pc().enable_interrupts(); }
void pc_idle() { pc().idle(); }

PcLineState pc_line_reopen(uint16_t portBase, char* reason, uint16_t size)
{
    std::string text;
    const PcLineState state = pc().reopen_line(portBase, text);
    if (size > 0) {
        const size_t length = std::min<size_t>(text.size(), size - 1u);
        text.copy(reason, length);
        reason[length] = '\0';
    }
    return state;
}

void pc_emulator_reset() { pc().reset(); }
std::string pc_emulator_finish(const std::function<bool()>& stop) { return pc().finish_lines(stop); }
uint8_t pc_emulator_pic_mask() { return pc().the_pic().mask(); }
uint8_t pc_emulator_pic_requests() { return pc().the_pic().requests(); }
uint8_t pc_emulator_pic_in_service() { return pc().the_pic().in_service(); }
UartRegisters pc_emulator_uart(int com) { return pc().uart(com).registers(); }
LineFormat pc_emulator_uart_format(int com) { return pc().uart(com).format(); }
InterruptHandler pc_emulator_handler(FarPointer entry) { return pc().handler_at(entry); }
uint32_t pc_emulator_interrupts() { return pc().interrupts_served(); }
void pc_emulator_attach_device(uint16_t base, uint16_t count, std::shared_ptr<IoDevice> device)
{
    pc().attach_device(base, count, std::move(device));
}
void pc_emulator_attach_line(int com, std::unique_ptr<Line> line) { pc().attach_line(com, std::move(line)); }
void pc_emulator_trace_start() { pc().trace_start(); }
std::vector<BusAccess> pc_emulator_trace_take() { return pc().trace_take(); }
