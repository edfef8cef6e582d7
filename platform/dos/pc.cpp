// The PC itself: ports, vectors, the interrupt flag, the interrupt entry.
#include "platform/pc.h"

#include "platform/dos/dos_call.h"
#include "platform/dos/interrupt_entry.h"
#include "platform/dos/startup.h"

namespace {

constexpr uint8_t BREAK_VECTOR = 0x23;
constexpr uint8_t CRITICAL_ERROR_VECTOR = 0x24;

FarPointer here(void (*code)())
{
    return FarPointer{static_cast<uint16_t>(reinterpret_cast<uintptr_t>(code)), program_segment()};
}

} // namespace

void pc_start()
{
    pc_set_vector(BREAK_VECTOR, here(break_entry));
    pc_set_vector(CRITICAL_ERROR_VECTOR, here(critical_error_entry));
}

uint8_t port_in(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

void port_out(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

// DOS returns the vector in ES:BX; ES is the program's own and kept.
FarPointer pc_get_vector(uint8_t number)
{
    uint16_t ax = register_pair(DOS_GET_VECTOR, number);
    uint16_t offset;
    uint16_t segment;
    asm volatile("pushw %%es\n\t"
                 "int $0x21\n\t"
                 "movw %%es, %w1\n\t"
                 "popw %%es"
                 : "+a"(ax), "=r"(segment), "=b"(offset)
                 :
                 : "memory", "cc");
    return FarPointer{offset, segment};
}

// DOS takes the handler in DS:DX; DS is the program's own and kept.
void pc_set_vector(uint8_t number, FarPointer handler)
{
    uint16_t ax = register_pair(DOS_SET_VECTOR, number);
    asm volatile("pushw %%ds\n\t"
                 "movw %w1, %%ds\n\t"
                 "int $0x21\n\t"
                 "popw %%ds"
                 : "+a"(ax)
                 : "r"(handler.segment), "d"(handler.offset)
                 : "memory", "cc");
}

FarPointer pc_handler_entry(InterruptHandler handler)
{
    interruptHandler = handler;
    return here(interrupt_entry);
}

void pc_disable_interrupts()
{
    asm volatile("cli" : : : "memory");
}

void pc_enable_interrupts()
{
    asm volatile("sti" : : : "memory");
}

// sti takes effect after the next instruction, so no interrupt can slip in
// between it and hlt; one that came before is seen through interruptSeen.
void pc_idle()
{
    asm volatile("cli\n\t"
                 "cmpb $0, %0\n\t"
                 "jne 1f\n\t"
                 "sti\n\t"
                 "hlt\n"
                 "1:\n\t"
                 "movb $0, %0\n\t"
                 "sti"
                 : "+m"(interruptSeen)
                 :
                 : "memory", "cc");
}

// A COM port has no far side to open again: what the cable shows is what
// there is.
PcLineState pc_line_reopen(uint16_t, char* reason, uint16_t size)
{
    if (size > 0) {
        reason[0] = '\0';
    }
    return PcLineState::UP;
}
