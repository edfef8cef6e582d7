/* One flat section at address 0: code, constants, data and zeroed data, in
   that order, entered at its first byte. The hunk writer turns it into one
   HUNK_CODE (the loader places it anywhere; PC-relative code does not care,
   and every absolute address in it is listed for HUNK_RELOC32). */
ENTRY(tovrel_start)
SECTIONS
{
    . = 0;
    .text : {
        *(.text.start)
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.* .data.rel.ro .data.rel.ro.*)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
    }
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu.*) }
}
