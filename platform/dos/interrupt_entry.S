# Interrupt entries. A hardware interrupt can land while DOS or the BIOS
# runs: SS, DS, ES and the upper register halves are then not ours and the
# direction flag may be set, so the entry saves all of it, works on a stack
# of its own and calls the handler as g++ code expects to be called. GS is
# loaded too: the program never moves it, but the code the interrupt lands
# in (a driver, a memory manager) may use it for its own ends.

        .code16

        INTERRUPT_STACK_SIZE = 1024

        .section .bss
        .balign 4
interrupt_stack:
        .skip INTERRUPT_STACK_SIZE
interrupt_stack_top:
saved_esp:
        .skip 4
saved_ss:
        .skip 2

        .globl interruptSeen
interruptSeen:
        .skip 1

        .section .data
        .balign 4
        .globl interruptHandler
interruptHandler:
        .long no_handler

        .section .text
        .globl interrupt_entry
interrupt_entry:
        pushw %ds
        pushw %es
        pushw %gs
        pushal
        movw %cs, %ax
        movw %ax, %ds
        movw %ax, %es
        movw farSegment, %gs
        movw %ss, saved_ss
        movl %esp, saved_esp
        movw %ax, %ss
        movl $interrupt_stack_top, %esp
        cld
        calll *interruptHandler
        movb $1, interruptSeen
        movw saved_ss, %ss
        movl saved_esp, %esp
        popal
        popw %gs
        popw %es
        popw %ds
        iret

no_handler:
        retl

        # Returning with iret tells DOS to carry on.
        .globl break_entry
break_entry:
        iret

        # AL = 3: fail the call that met the error, without asking the user.
        .globl critical_error_entry
critical_error_entry:
        movb $3, %al
        iret

        .section .note.GNU-stack, "", @progbits
