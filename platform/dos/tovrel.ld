/* A tiny-model .COM: one segment, loaded at offset 100h after the PSP.
   Start-up first, then code, read-only data, constructors, data; bss after
   the image (not in the file). The main stack grows down from FFFCh. */
ENTRY(_start)

/* The deepest call chain takes under 3 KiB (g++ -fstack-usage: no frame
   above 550 bytes); the rest is room for other drivers' interrupts, which
   run on this stack. The serial handler has a stack of its own. */
MAIN_STACK_SIZE = 6144;
STACK_TOP = 0xFFFC;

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
    .bss (NOLOAD) : {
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
