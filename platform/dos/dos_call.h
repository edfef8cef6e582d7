// Calls into DOS (int 21h) and the BIOS for the DOS target, and far reads of
// memory outside the program's segment.
//
//   dos_call         int 21h with the registers of regs, which receive what
//                    DOS returns; true when DOS reports success (carry clear)
//   dos_call_far_data  the same with DS = GS, the far buffers' block, for a
//                    service whose DS:DX names a buffer there
//   bios_video       int 10h with AX, BX, CX, DX; AX, CX, DX come back
//   far_read_byte/word/long   one value at segment:offset
//   program_segment  the segment the program runs in (CS = DS = ES = SS)
#pragma once

#include <cstdint>

struct DosRegisters {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t dx;
    uint16_t si;
    uint16_t di;
};

inline constexpr uint8_t DOS_INT = 0x21;
inline constexpr uint8_t VIDEO_INT = 0x10;
inline constexpr uint8_t KEYBOARD_INT = 0x16;

// int 21h services (AH).
inline constexpr uint8_t DOS_READ_KEY_NO_ECHO = 0x07;
inline constexpr uint8_t DOS_CURRENT_DRIVE = 0x19;
inline constexpr uint8_t DOS_SET_DTA = 0x1A;
inline constexpr uint8_t DOS_SET_VECTOR = 0x25;
inline constexpr uint8_t DOS_BREAK_FLAG = 0x33;
inline constexpr uint8_t DOS_GET_VECTOR = 0x35;
inline constexpr uint8_t DOS_MAKE_DIR = 0x39;
inline constexpr uint8_t DOS_CHANGE_DIR = 0x3B;
inline constexpr uint8_t DOS_CREATE = 0x3C;
inline constexpr uint8_t DOS_OPEN = 0x3D;
inline constexpr uint8_t DOS_CLOSE = 0x3E;
inline constexpr uint8_t DOS_READ = 0x3F;
inline constexpr uint8_t DOS_WRITE = 0x40;
inline constexpr uint8_t DOS_DELETE = 0x41;
inline constexpr uint8_t DOS_SEEK = 0x42;
inline constexpr uint8_t DOS_IOCTL = 0x44;
inline constexpr uint8_t DOS_CURRENT_DIR = 0x47;
inline constexpr uint8_t DOS_EXIT = 0x4C;
inline constexpr uint8_t DOS_FIND_FIRST = 0x4E;
inline constexpr uint8_t DOS_FIND_NEXT = 0x4F;
inline constexpr uint8_t DOS_RENAME = 0x56;
inline constexpr uint8_t DOS_CREATE_NEW = 0x5B;

inline constexpr uint16_t STDIN_HANDLE = 0;
inline constexpr uint16_t STDOUT_HANDLE = 1;

// Program segment prefix offsets.
inline constexpr uint16_t PSP_MEMORY_TOP = 0x02;
inline constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
inline constexpr uint16_t PSP_COMMAND_TAIL = 0x80;

// BIOS data area.
inline constexpr uint16_t BIOS_DATA_SEGMENT = 0x0040;
inline constexpr uint16_t BIOS_TIMER_TICKS = 0x006C;
inline constexpr uint16_t BIOS_SCREEN_LAST_ROW = 0x0084;

inline constexpr uint16_t register_pair(uint8_t high, uint8_t low)
{
    return static_cast<uint16_t>((high << 8) | low);
}

inline uint8_t high_byte(uint16_t value)
{
    return static_cast<uint8_t>(value >> 8);
}

inline uint8_t low_byte(uint16_t value)
{
    return static_cast<uint8_t>(value);
}

// Carry set by DOS means failure; AX then holds the error code.
inline bool dos_call(DosRegisters& regs)
{
    bool failed;
    asm volatile("int $0x21"
                 : "+a"(regs.ax), "+b"(regs.bx), "+c"(regs.cx), "+d"(regs.dx), "+S"(regs.si),
                   "+D"(regs.di), "=@ccc"(failed)
                 :
                 : "memory");
    return !failed;
}

// The handler loads DS itself, so an interrupt meanwhile finds its data.
inline bool dos_call_far_data(DosRegisters& regs)
{
    bool failed;
    asm volatile("pushw %%ds\n\t"
                 "pushw %%gs\n\t"
                 "popw %%ds\n\t"
                 "int $0x21\n\t"
                 "popw %%ds"
                 : "+a"(regs.ax), "+b"(regs.bx), "+c"(regs.cx), "+d"(regs.dx), "+S"(regs.si),
                   "+D"(regs.di), "=@ccc"(failed)
                 :
                 : "memory");
    return !failed;
}

// Some BIOSes lose BP in int 10h, so it is saved around the call.
inline void bios_video(uint16_t& ax, uint16_t bx, uint16_t& cx, uint16_t& dx)
{
    asm volatile("pushl %%ebp\n\t"
                 "int $0x10\n\t"
                 "popl %%ebp"
                 : "+a"(ax), "+c"(cx), "+d"(dx)
                 : "b"(bx)
                 : "memory", "cc");
}

inline uint16_t program_segment()
{
    uint16_t segment;
    asm volatile("movw %%cs, %0" : "=r"(segment));
    return segment;
}

inline uint8_t far_read_byte(uint16_t segment, uint16_t offset)
{
    uint8_t value;
    asm volatile("pushw %%es\n\t"
                 "movw %w1, %%es\n\t"
                 "movb %%es:(%w2), %0\n\t"
                 "popw %%es"
                 : "=q"(value)
                 : "r"(segment), "b"(offset)
                 : "memory");
    return value;
}

inline uint16_t far_read_word(uint16_t segment, uint16_t offset)
{
    uint16_t value;
    asm volatile("pushw %%es\n\t"
                 "movw %w1, %%es\n\t"
                 "movw %%es:(%w2), %0\n\t"
                 "popw %%es"
                 : "=r"(value)
                 : "r"(segment), "b"(offset)
                 : "memory");
    return value;
}

inline uint32_t far_read_long(uint16_t segment, uint16_t offset)
{
    uint32_t value;
    asm volatile("pushw %%es\n\t"
                 "movw %w1, %%es\n\t"
                 "movl %%es:(%w2), %0\n\t"
                 "popw %%es"
                 : "=r"(value)
                 : "r"(segment), "b"(offset)
                 : "memory");
    return value;
}
