# Start-up of TOVREL.COM. DOS enters at offset 100h with CS = DS = ES = SS
# = the program segment; the upper half of ESP is not defined, nor is the
# memory past the loaded image. DOS has given the program the largest free
# block: it keeps its 64 KiB segment of that and takes a second block for
# the far storage (tovrel.ld lays it out), whose segment GS then holds for
# good.

        .code16

        PSP_MEMORY_TOP = 0x02
        SEGMENT_PARAGRAPHS = 0x1000
        STACK_TOP = 0xFFFC
        DOS_PRINT_CHAR = 0x02
        DOS_PRINT_STRING = 0x09
        DOS_ALLOCATE = 0x48
        DOS_RESIZE = 0x4A
        DOS_EXIT = 0x4C
        DECIMAL_BASE = 10
        EXIT_REFUSED = 1
        FLAGS_HIGH_NIBBLE = 0xF000      # always set on an 8086, always clear on a 286
        FLAGS_IOPL_NT = 0x7000          # settable from real mode on a 386 only
        MSW_PROTECTED = 0x0001          # set: virtual 8086 mode, so a 386 or later

        .section .text.start, "ax"
        .globl _start
_start:
        cld
        # The code is 386 code: on an older processor say so and stop,
        # using nothing but 8086 instructions until then.
        pushfw
        popw %ax
        movw %ax, %cx
        andw $~FLAGS_HIGH_NIBBLE, %ax
        pushw %ax
        popfw
        pushfw
        popw %ax
        andw $FLAGS_HIGH_NIBBLE, %ax
        cmpw $FLAGS_HIGH_NIBBLE, %ax
        je old_processor
        smsw %ax
        testw $MSW_PROTECTED, %ax
        jnz processor_ok
        movw %cx, %ax
        orw $FLAGS_IOPL_NT, %ax
        pushw %ax
        popfw
        pushfw
        popw %ax
        pushw %cx
        popfw
        testw $FLAGS_IOPL_NT, %ax
        jz old_processor
processor_ok:

        # The program needs its whole 64 KiB segment.
        movw PSP_MEMORY_TOP, %ax
        movw %cs, %bx
        subw %bx, %ax
        cmpw $SEGMENT_PARAGRAPHS, %ax
        jb no_memory
        movl $STACK_TOP, %esp

        movw $__bss_start, %di
        movw $__bss_end, %cx
        subw %di, %cx
        xorb %al, %al
        rep stosb

        # ES is the program's segment, as DOS started it.
        movw $SEGMENT_PARAGRAPHS, %bx
        movb $DOS_RESIZE, %ah
        int $0x21
        jc no_memory
        movw $__far_paragraphs, %bx
        testw %bx, %bx
        jz 3f
        movb $DOS_ALLOCATE, %ah
        int $0x21
        jc no_memory
        movw %ax, %gs
        movw %ax, farSegment
        # Zero, as bss is.
        pushw %es
        movw %ax, %es
        xorw %di, %di
        movw $__far_end, %cx
        xorb %al, %al
        rep stosb
        popw %es
3:

        movw $__init_array_start, %si
1:      cmpw $__init_array_end, %si
        jae 2f
        calll *(%si)
        addw $4, %si
        jmp 1b
2:
        calll dos_main                  # the program's entry (app/dos), as main is C's
        movb $DOS_EXIT, %ah
        int $0x21

old_processor:
        movw $old_processor_text, %dx
        jmp refuse
no_memory:
        movw $no_memory_text, %dx
        movb $DOS_PRINT_STRING, %ah
        int $0x21
        movw $__memory_kib, %ax
        call print_decimal
        movw $memory_unit_text, %dx
refuse:
        movb $DOS_PRINT_STRING, %ah
        int $0x21
        movw $(DOS_EXIT << 8) | EXIT_REFUSED, %ax
        int $0x21

# AX in decimal, through DOS.
print_decimal:
        movw $DECIMAL_BASE, %bx
        xorw %cx, %cx
1:      xorw %dx, %dx
        divw %bx
        pushw %dx
        incw %cx
        testw %ax, %ax
        jnz 1b
2:      popw %dx
        addb $'0', %dl
        movb $DOS_PRINT_CHAR, %ah
        int $0x21
        loop 2b
        ret

old_processor_text:
        .ascii "This program needs a 386 or later processor\r\n$"
no_memory_text:
        .ascii "Not enough memory: the program needs $"
memory_unit_text:
        .ascii " KiB free\r\n$"

        .section .bss
        .balign 2
        .globl farSegment
farSegment:
        .skip 2

        .section .note.GNU-stack, "", @progbits
