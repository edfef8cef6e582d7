/* A tiny-model .COM: one segment, loaded at offset 100h after the PSP.
   Start-up first, then code, read-only data, constructors, data; bss after
   the image (not in the file). The main stack grows down from FFFCh.
   Far storage (platform/far_buffer.h) is laid out from 0 in a block of its
   own, which start.S allocates and GS holds. */
ENTRY(_start)

/* The deepest call chain takes under 3 KiB (g++ -fstack-usage: no frame
   above 550 bytes); the rest is room for other drivers' interrupts, which
   run on this stack. The serial handler has a stack of its own. */
MAIN_STACK_SIZE = 6144;
STACK_TOP = 0xFFFC;

/* The README's minimum, 91 KiB of free memory, is the segment and this:
   the serial queues, the track buffer (a high-density track) and room for
   a CRC-32 table. */
FAR_BLOCK_MAX = 28 * 1024;
SEGMENT_KIB = 64;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    }
    .data : {
        *(.data .data.*)
    }
    __data_end = .;
    .far 0 (COPY) : {
        *(.bss.far)
        . = ALIGN(16);
        __far_end = .;
    }
    .bss ALIGN(__data_end, 32) (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }
    /DISCARD/ : {
        *(.eh_frame*) *(.comment) *(.note*) *(.ctors) *(.dtors) *(.fini_array*)
    }
}

ASSERT(__bss_end + MAIN_STACK_SIZE <= STACK_TOP,
       "TOVREL.COM does not fit its 64 KiB segment with its stack")
ASSERT(__far_end <= FAR_BLOCK_MAX, "TOVREL.COM's far storage outgrows the block the README promises")

__far_paragraphs = __far_end / 16;
__memory_kib = SEGMENT_KIB + (__far_end + 1023) / 1024;
