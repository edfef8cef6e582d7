# Start-up of TOVREL.COM. DOS enters at offset 100h with CS = DS = ES = SS
# = the program segment; the upper half of ESP is not defined, nor is the
# memory past the loaded image.

        .code16

        PSP_MEMORY_TOP = 0x02
        SEGMENT_PARAGRAPHS = 0x1000
        STACK_TOP = 0xFFFC
        DOS_PRINT_STRING = 0x09
        DOS_EXIT = 0x4C
        EXIT_NO_MEMORY = 1

        .section .text.start, "ax"
        .globl _start
_start:
        cld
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

        movw $__init_array_start, %si
1:      cmpw $__init_array_end, %si
        jae 2f
        calll *(%si)
        addw $4, %si
        jmp 1b
2:
        calll dos_main
        movb $DOS_EXIT, %ah
        int $0x21

no_memory:
        movb $DOS_PRINT_STRING, %ah
        movw $no_memory_text, %dx
        int $0x21
        movw $(DOS_EXIT << 8) | EXIT_NO_MEMORY, %ax
        int $0x21

no_memory_text:
        .ascii "Not enough memory\r\n$"

        .section .note.GNU-stack, "", @progbits
