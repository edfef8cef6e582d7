// The emulated PC: bus, interrupt controller, UARTs, vectors, the CPU's
// interrupt flag and the interrupt thread; the operations of platform/pc.h.
#include "platform/host/pc_emulator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host/line_open.h"
#include "platform/host/pic_8259.h"
#include "platform/pc_hardware.h"

namespace {

constexpr uint16_t PIC_BASE = PIC_COMMAND;
constexpr uint16_t PIC_PORTS = 2;
constexpr uint16_t COM_BASES[PC_COM_PORTS] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int COM_IRQS[PC_COM_PORTS] = {4, 3, 4, 3};
constexpr int VECTOR_COUNT = 256;
constexpr auto IDLE_LIMIT = std::chrono::milliseconds(50);
// Only a safety net: every change that makes an interrupt deliverable wakes
// the interrupt thread.
constexpr auto INTERRUPT_RECHECK = std::chrono::seconds(1);
constexpr auto EXIT_FLUSH_LIMIT = std::chrono::milliseconds(1000);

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

bool same(FarPointer a, FarPointer b)
{
    return a.offset == b.offset && a.segment == b.segment;
}

// The processor's interrupt flag as a lock: whoever holds it runs with
// interrupts disabled.
class CpuLock {
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [this] { return !held; });
        held = true;
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            held = false;
        }
        changed.notify_one();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
};

struct Mapping {
    uint16_t base;
    uint16_t count;
    IoDevice* device;
    std::shared_ptr<IoDevice> owned;
    int com;  // 1..4 for a COM port's UART, else 0
};

thread_local bool inHandler = false;
thread_local bool interruptsDisabledHere = false;

class EmulatedPc {
    // A port access or vector call by the main program with interrupts
    // enabled is one instruction: no handler runs during it, an interrupt
    // pending before it is taken first, and one it raises right after.
    class AsInstruction {
    public:
        explicit AsInstruction(EmulatedPc& pc) : pc(pc), taken(!inHandler && !interruptsDisabledHere)
        {
            if (taken) pc.disable_interrupts();
        }
        ~AsInstruction()
        {
            if (taken) pc.enable_interrupts();
        }
        AsInstruction(const AsInstruction&) = delete;
        AsInstruction& operator=(const AsInstruction&) = delete;

    private:
        EmulatedPc& pc;
        bool taken;
    };

public:
    EmulatedPc()
    {
        for (int i = 0; i < PC_COM_PORTS; ++i) {
            const int irq = COM_IRQS[i];
            uarts[i] = std::make_unique<Uart8250>(machine, [this, irq, i](bool level) {
                pic.pic_set_source(irq, i, level);
                note_pending();
            });
        }
        reset_state();
        std::thread([this] { interrupt_thread(); }).detach();
        std::atexit([] { pc().flush_lines(); });
    }

    static EmulatedPc& pc()
    {
        // Never destroyed: the interrupt and line threads outlive main().
        static EmulatedPc* instance = new EmulatedPc();
        return *instance;
    }

    uint8_t port_in(uint16_t port)
    {
        AsInstruction instruction(*this);
        std::unique_lock<std::mutex> guard(machine);
        Mapping* mapping = find(port);
        if (mapping != nullptr && mapping->com != 0) open_line(guard, mapping->com);
        uint8_t value = BUS_FLOATING;
        if (mapping != nullptr) value = mapping->device->io_read(static_cast<uint16_t>(port - mapping->base));
        if (tracing) trace.push_back({false, port, value});
        note_pending();
        return value;
    }

    void port_out(uint16_t port, uint8_t value)
    {
        AsInstruction instruction(*this);
        std::unique_lock<std::mutex> guard(machine);
        Mapping* mapping = find(port);
        if (mapping != nullptr && mapping->com != 0) open_line(guard, mapping->com);
        if (tracing) trace.push_back({true, port, value});
        if (mapping != nullptr) mapping->device->io_write(static_cast<uint16_t>(port - mapping->base), value);
        note_pending();
    }

    FarPointer get_vector(uint8_t number)
    {
        AsInstruction instruction(*this);
        std::lock_guard<std::mutex> guard(machine);
        return vectors[number];
    }

    void set_vector(uint8_t number, FarPointer handler)
    {
        AsInstruction instruction(*this);
        std::lock_guard<std::mutex> guard(machine);
        vectors[number] = handler;
    }

    FarPointer handler_entry(InterruptHandler handler)
    {
        std::lock_guard<std::mutex> guard(machine);
        size_t index = 0;
        while (index < entries.size() && entries[index] != handler) ++index;
        if (index == entries.size()) entries.push_back(handler);
        return entry_address(index);
    }

    InterruptHandler handler_at(FarPointer address)
    {
        std::lock_guard<std::mutex> guard(machine);
        return handler_at_locked(address);
    }

    // An interrupt that is pending when the main program executes cli or sti
    // is taken there, on the main program's own thread, as a processor takes
    // it at the next instruction boundary; one that arrives while the main
    // program runs with interrupts enabled (or sleeps in pc_idle) is taken by
    // the interrupt thread.
    void disable_interrupts()
    {
        if (inHandler || interruptsDisabledHere) return;
        cpu.lock();
        mainHoldsCpu.store(true);
        interruptsDisabledHere = true;
        while (interruptPending.load() && deliver()) {
        }
    }

    void enable_interrupts()
    {
        if (inHandler || !interruptsDisabledHere) return;
        while (interruptPending.load() && deliver()) {
        }
        interruptsDisabledHere = false;
        mainHoldsCpu.store(false);
        cpu.unlock();
        // Raised after the last look: the interrupt thread did not hear of it.
        if (interruptPending.load()) {
            { std::lock_guard<std::mutex> guard(machine); }
            interruptRaised.notify_one();
        }
    }

    void idle()
    {
        // As sti; hlt: the wait itself is interruptible.
        enable_interrupts();
        std::unique_lock<std::mutex> guard(idleMutex);
        served.wait_for(guard, IDLE_LIMIT, [this] { return servedCount != idleSeen; });
        idleSeen = servedCount;
    }

    void reset()
    {
        const bool wasDisabled = interruptsDisabledHere;
        disable_interrupts();
        std::vector<std::unique_ptr<Line>> lines;
        {
            std::lock_guard<std::mutex> guard(machine);
            lines = reset_state();
        }
        for (auto& line : lines) {
            if (line) line->line_stop();
        }
        if (!wasDisabled) enable_interrupts();
    }

    template <typename F>
    auto with_machine(F f)
    {
        std::lock_guard<std::mutex> guard(machine);
        return f();
    }

    Pic8259& the_pic() { return pic; }
    Uart8250& uart(int com) { return *uarts[com - 1]; }

    uint32_t interrupts_served()
    {
        std::lock_guard<std::mutex> guard(idleMutex);
        return servedCount;
    }

    void attach_device(uint16_t base, uint16_t count, std::shared_ptr<IoDevice> device)
    {
        std::lock_guard<std::mutex> guard(machine);
        IoDevice* raw = device.get();
        bus.insert(bus.begin(), Mapping{base, count, raw, std::move(device), 0});
    }

    void attach_line(int com, std::unique_ptr<Line> line)
    {
        std::unique_ptr<Line> old;
        {
            std::lock_guard<std::mutex> guard(machine);
            lineOpened[com - 1] = true;
            old = uarts[com - 1]->uart_attach(std::move(line));
        }
        if (old) old->line_stop();
    }

    // pc_line_reopen: the line of the COM port at `base` as it stands, or a
    // new one when it has closed. Never with the machine's lock held while
    // a backend opens or stops.
    PcLineState reopen_line(uint16_t base, std::string& reason)
    {
        int com = 0;
        {
            std::lock_guard<std::mutex> guard(machine);
            for (int i = 0; i < PC_COM_PORTS; ++i) {
                if (COM_BASES[i] == base) com = i + 1;
            }
            if (com == 0 || !lineOpened[com - 1]) {
                reason = "no line is open at that port";
                return PcLineState::PC_LINE_FAILED;
            }
            const PcLineState now = line_state_locked(com, reason);
            if (now != PcLineState::PC_LINE_FAILED || !reason.empty()) return now;
        }
        std::unique_ptr<Line> fresh = line_reopen_port(com, reason);
        if (!fresh) return PcLineState::PC_LINE_FAILED;
        std::unique_ptr<Line> old;
        PcLineState state;
        {
            std::lock_guard<std::mutex> guard(machine);
            old = uarts[com - 1]->uart_attach(std::move(fresh));
            std::string ignored;
            state = line_state_locked(com, ignored);
            note_pending();
        }
        if (old) old->line_stop();
        return state;
    }

    void trace_start()
    {
        std::lock_guard<std::mutex> guard(machine);
        trace.clear();
        tracing = true;
    }

    std::vector<BusAccess> trace_take()
    {
        std::lock_guard<std::mutex> guard(machine);
        std::vector<BusAccess> taken;
        taken.swap(trace);
        return taken;
    }

private:
    static FarPointer entry_address(size_t index)
    {
        return FarPointer{static_cast<uint16_t>(ENTRY_FIRST_OFFSET + index * ENTRY_STRIDE), ENTRY_SEGMENT};
    }

    InterruptHandler handler_at_locked(FarPointer address)
    {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (same(entry_address(i), address)) return entries[i];
        }
        return nullptr;
    }

    // FAILED with an empty reason: closed, to be opened again.
    PcLineState line_state_locked(int com, std::string& reason)
    {
        Line* line = uarts[com - 1]->uart_line();
        if (line == nullptr) return PcLineState::PC_LINE_FAILED;
        std::string failure;
        switch (line->line_state(failure)) {
        case LineState::UP:
            return PcLineState::PC_LINE_UP;
        case LineState::WAITING:
            return PcLineState::PC_LINE_WAITING;
        default:
            reason = failure;
            return PcLineState::PC_LINE_FAILED;
        }
    }

    Mapping* find(uint16_t port)
    {
        for (Mapping& mapping : bus) {
            if (port >= mapping.base && port - mapping.base < mapping.count) return &mapping;
        }
        return nullptr;
    }

    // The backend may wait (tcp-listen) or end the program: never with the
    // machine's lock held.
    void open_line(std::unique_lock<std::mutex>& guard, int com)
    {
        if (lineOpened[com - 1]) return;
        lineOpened[com - 1] = true;
        guard.unlock();
        std::unique_ptr<Line> line = line_open_port(com);
        guard.lock();
        uarts[com - 1]->uart_attach(std::move(line));  // nothing was attached before
    }

    std::vector<std::unique_ptr<Line>> reset_state()
    {
        std::vector<std::unique_ptr<Line>> lines;
        for (auto& uart : uarts) lines.push_back(uart->uart_reset());
        pic.pic_reset();
        for (bool& opened : lineOpened) opened = false;
        bus.clear();
        bus.push_back(Mapping{PIC_BASE, PIC_PORTS, &pic, nullptr, 0});
        for (int i = 0; i < PC_COM_PORTS; ++i) {
            bus.push_back(Mapping{COM_BASES[i], UART_REGISTER_COUNT, uarts[i].get(), nullptr, i + 1});
        }
        for (auto& vector : vectors) vector = FarPointer{BIOS_DUMMY_IRET, BIOS_SEGMENT};
        for (const BiosVector& bios : BIOS_VECTORS) vectors[bios.number] = bios.address;
        entries.clear();
        tracing = false;
        trace.clear();
        note_pending();
        return lines;
    }

    // With the machine's lock held, after anything that may change what the
    // controller would deliver.
    void note_pending()
    {
        const bool now = pic.pic_pending() >= 0;
        interruptPending.store(now);
        if (now && !mainHoldsCpu.load()) interruptRaised.notify_one();
    }

    // Interrupt acknowledge and the handler at the line's vector, with the
    // CPU held. False when nothing was pending after all.
    bool deliver()
    {
        InterruptHandler handler = nullptr;
        {
            std::lock_guard<std::mutex> guard(machine);
            const int line = pic.pic_acknowledge();
            if (line < 0) {
                note_pending();
                return false;
            }
            handler = handler_at_locked(vectors[PIC_VECTOR_BASE + line]);
            if (handler == nullptr) {
                // The BIOS's default handler: acknowledge and return.
                pic.io_write(PIC_COMMAND - PIC_BASE, PIC_EOI);
            }
            note_pending();
        }
        if (handler != nullptr) {
            inHandler = true;
            handler();
            inHandler = false;
        }
        {
            std::lock_guard<std::mutex> guard(idleMutex);
            ++servedCount;
        }
        served.notify_all();
        return true;
    }

    void interrupt_thread()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(machine);
                while (!(interruptPending.load() && !mainHoldsCpu.load())) {
                    interruptRaised.wait_for(guard, INTERRUPT_RECHECK);
                }
            }
            cpu.lock();
            while (interruptPending.load() && deliver()) {
            }
            cpu.unlock();
        }
    }

    void flush_lines()
    {
        std::vector<Line*> lines;
        {
            std::lock_guard<std::mutex> guard(machine);
            for (auto& uart : uarts) {
                if (uart->uart_line() != nullptr) lines.push_back(uart->uart_line());
            }
        }
        for (Line* line : lines) line->line_flush(EXIT_FLUSH_LIMIT);
    }

    std::mutex machine;
    std::condition_variable interruptRaised;
    std::atomic<bool> interruptPending{false};
    std::atomic<bool> mainHoldsCpu{false};
    CpuLock cpu;
    Pic8259 pic;
    std::unique_ptr<Uart8250> uarts[PC_COM_PORTS];
    bool lineOpened[PC_COM_PORTS] = {};
    std::vector<Mapping> bus;
    FarPointer vectors[VECTOR_COUNT] = {};
    std::vector<InterruptHandler> entries;
    bool tracing = false;
    std::vector<BusAccess> trace;

    std::mutex idleMutex;
    std::condition_variable served;
    uint32_t servedCount = 0;
    uint32_t idleSeen = 0;
};

EmulatedPc& pc()
{
    return EmulatedPc::pc();
}

}  // namespace

uint8_t port_in(uint16_t port) { return pc().port_in(port); }
void port_out(uint16_t port, uint8_t value) { pc().port_out(port, value); }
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
uint8_t pc_emulator_pic_mask() { return pc().with_machine([] { return pc().the_pic().pic_mask(); }); }
uint8_t pc_emulator_pic_requests() { return pc().with_machine([] { return pc().the_pic().pic_requests(); }); }
uint8_t pc_emulator_pic_in_service() { return pc().with_machine([] { return pc().the_pic().pic_in_service(); }); }
UartRegisters pc_emulator_uart(int com) { return pc().with_machine([com] { return pc().uart(com).uart_registers(); }); }
LineFormat pc_emulator_uart_format(int com) { return pc().with_machine([com] { return pc().uart(com).uart_format(); }); }
InterruptHandler pc_emulator_handler(FarPointer entry) { return pc().handler_at(entry); }
uint32_t pc_emulator_interrupts() { return pc().interrupts_served(); }
void pc_emulator_attach_device(uint16_t base, uint16_t count, std::shared_ptr<IoDevice> device)
{
    pc().attach_device(base, count, std::move(device));
}
void pc_emulator_attach_line(int com, std::unique_ptr<Line> line) { pc().attach_line(com, std::move(line)); }
void pc_emulator_trace_start() { pc().trace_start(); }
std::vector<BusAccess> pc_emulator_trace_take() { return pc().trace_take(); }

ScriptedDevice::ScriptedDevice(uint16_t count, uint8_t fill) : scripted(count), defaults(count, fill) {}

void ScriptedDevice::script(uint16_t offset, std::vector<uint8_t> values)
{
    scripted[offset].insert(scripted[offset].end(), values.begin(), values.end());
}

void ScriptedDevice::set_default(uint16_t offset, uint8_t value) { defaults[offset] = value; }

uint8_t ScriptedDevice::io_read(uint16_t offset)
{
    if (offset >= scripted.size()) return BUS_FLOATING;
    if (scripted[offset].empty()) return defaults[offset];
    const uint8_t value = scripted[offset].front();
    scripted[offset].pop_front();
    return value;
}
