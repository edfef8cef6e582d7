| A program with absolute addresses, for the bootstrap's unpacker: each
| longword in the table holds a label's address once relocated, which must
| equal the label's address taken PC-relative. Writes the result to its
| output, ending with the line the harness waits for, and returns 0 when
| every address is right, 20 otherwise.

    .equ    EXEC_BASE, 4
    .equ    LVO_OPEN_LIBRARY, -552
    .equ    LVO_CLOSE_LIBRARY, -414
    .equ    LVO_OUTPUT, -60
    .equ    LVO_WRITE, -48
    .equ    RETURN_FAIL, 20
    .equ    ENTRIES, 3

    .text
    .globl  probe_start
probe_start:
    movem.l %d2-%d4/%a2/%a6,-(%sp)
    move.l  EXEC_BASE.w,%a6
    lea     dos_name(%pc),%a1
    moveq   #0,%d0
    jsr     LVO_OPEN_LIBRARY(%a6)
    move.l  %d0,%a6

    moveq   #0,%d4
    lea     table(%pc),%a2
    lea     first(%pc),%a0
    cmp.l   (%a2)+,%a0
    sne     %d0
    or.b    %d0,%d4
    lea     second(%pc),%a0
    cmp.l   (%a2)+,%a0
    sne     %d0
    or.b    %d0,%d4
    lea     dos_name(%pc),%a0
    cmp.l   (%a2)+,%a0
    sne     %d0
    or.b    %d0,%d4

    jsr     LVO_OUTPUT(%a6)
    move.l  %d0,%d1
    lea     good(%pc),%a0
    moveq   #good_end-good,%d3
    tst.b   %d4
    beq.s   report
    lea     bad(%pc),%a0
    moveq   #bad_end-bad,%d3
report:
    move.l  %a0,%d2
    jsr     LVO_WRITE(%a6)
    move.l  %a6,%a1
    move.l  EXEC_BASE.w,%a6
    jsr     LVO_CLOSE_LIBRARY(%a6)
    moveq   #0,%d0
    tst.b   %d4
    beq.s   done
    moveq   #RETURN_FAIL,%d0
done:
    movem.l (%sp)+,%d2-%d4/%a2/%a6
    rts

first:
    nop
second:
    nop
    .balign 4
table:
    .long   first, second, dos_name
dos_name:
    .asciz  "dos.library"
good:
    .ascii  "relocated\nCtrl-C ends.\n"
good_end:
bad:
    .ascii  "not relocated\nCtrl-C ends.\n"
bad_end:
    .balign 4

    .section .note.GNU-stack,"",%progbits
