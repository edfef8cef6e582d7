// Buffers kept out of TOVREL.COM's own 64 KiB segment: the serial queues,
// the track buffer and whatever else is large. Their storage is declared
// FAR_STORAGE at namespace scope (zero at start) and reached only through a
// FarBuffer and the operations here, never by its own name: on DOS it lies
// in a memory block of its own whose segment GS holds (tovrel.ld lays the
// block out, start.S allocates it), on the host in ordinary memory.
//
//   far_at, +                   the place index bytes further on (+ lets
//                               code take near and far buffers alike)
//   far_get / far_put           one byte at index
//   far_fill                    size bytes of value
//   far_copy_in / far_copy_out  size bytes from / to the program's own memory
//   far_copy                    size bytes from one far place to another,
//                               the two not overlapping
//   file_read / file_write      as in platform/files.h, into / from a far place
//
// Nothing moves GS but start.S, which sets it once; the interrupt entry
// loads it again for the handler (interrupt_entry.S).
#pragma once

#include <cstdint>

#include "platform/files.h"

struct FarBuffer {
    uint8_t* place;  // on DOS an offset in GS's block, not a pointer to follow
};

inline FarBuffer far_at(FarBuffer buffer, uint16_t index)
{
    return FarBuffer{buffer.place + index};
}

inline FarBuffer operator+(FarBuffer buffer, uint16_t index)
{
    return far_at(buffer, index);
}

#if defined(TOVREL_DOS_TARGET)

#define FAR_STORAGE [[gnu::section(".bss.far")]]

// The 386's GS prefix on the program's 16-bit offsets; ES is the program's
// own segment everywhere else, so it is put back after each string move.
inline uint8_t far_get(FarBuffer buffer, uint16_t index)
{
    uint8_t value;
    asm volatile("movb %%gs:(%1), %0" : "=q"(value) : "r"(buffer.place + index) : "memory");
    return value;
}

inline void far_put(FarBuffer buffer, uint16_t index, uint8_t value)
{
    asm volatile("movb %1, %%gs:(%0)" : : "r"(buffer.place + index), "q"(value) : "memory");
}

inline void far_fill(FarBuffer target, uint8_t value, uint16_t size)
{
    uint8_t* place = target.place;
    uint32_t count = size;
    asm volatile("pushw %%es\n\t"
                 "pushw %%gs\n\t"
                 "popw %%es\n\t"
                 "rep stosb\n\t"
                 "popw %%es"
                 : "+D"(place), "+c"(count)
                 : "a"(value)
                 : "memory");
}

inline void far_copy_in(FarBuffer target, const void* source, uint16_t size)
{
    uint8_t* place = target.place;
    uint32_t count = size;
    asm volatile("pushw %%es\n\t"
                 "pushw %%gs\n\t"
                 "popw %%es\n\t"
                 "rep movsb\n\t"
                 "popw %%es"
                 : "+D"(place), "+S"(source), "+c"(count)
                 :
                 : "memory");
}

inline void far_copy_out(void* target, FarBuffer source, uint16_t size)
{
    const uint8_t* place = source.place;
    uint32_t count = size;
    asm volatile("rep movsb %%gs:(%%esi), %%es:(%%edi)"
                 : "+D"(target), "+S"(place), "+c"(count)
                 :
                 : "memory");
}

inline void far_copy(FarBuffer target, FarBuffer source, uint16_t size)
{
    uint8_t* to = target.place;
    const uint8_t* from = source.place;
    uint32_t count = size;
    asm volatile("pushw %%es\n\t"
                 "pushw %%gs\n\t"
                 "popw %%es\n\t"
                 "rep movsb %%gs:(%%esi), %%es:(%%edi)\n\t"
                 "popw %%es"
                 : "+D"(to), "+S"(from), "+c"(count)
                 :
                 : "memory");
}

// platform/dos/files.cpp: int 21h with DS = GS.
int32_t file_read(FileHandle file, FarBuffer buffer, uint16_t size);
int32_t file_write(FileHandle file, FarBuffer buffer, uint16_t size);

#else

#define FAR_STORAGE

inline uint8_t far_get(FarBuffer buffer, uint16_t index)
{
    return buffer.place[index];
}

inline void far_put(FarBuffer buffer, uint16_t index, uint8_t value)
{
    buffer.place[index] = value;
}

inline void far_fill(FarBuffer target, uint8_t value, uint16_t size)
{
    __builtin_memset(target.place, value, size);
}

inline void far_copy_in(FarBuffer target, const void* source, uint16_t size)
{
    __builtin_memcpy(target.place, source, size);
}

inline void far_copy_out(void* target, FarBuffer source, uint16_t size)
{
    __builtin_memcpy(target, source.place, size);
}

inline void far_copy(FarBuffer target, FarBuffer source, uint16_t size)
{
    __builtin_memcpy(target.place, source.place, size);
}

inline int32_t file_read(FileHandle file, FarBuffer buffer, uint16_t size)
{
    return file_read(file, buffer.place, size);
}

inline int32_t file_write(FileHandle file, FarBuffer buffer, uint16_t size)
{
    return file_write(file, buffer.place, size);
}

#endif
