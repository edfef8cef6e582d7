| Entry points that the system calls, in front of the C++ code.

    .section .text.start,"ax"

| The first instruction of the hunk: AmigaDOS enters here from the CLI with
| the argument line in A0, its length in D0 and the return address on the
| stack, and takes the return code from D0.
    .globl  tovrel_start
tovrel_start:
    move.l  %d0,-(%sp)
    move.l  %a0,-(%sp)
    bsr.w   server_main
    addq.l  #8,%sp
    rts

| Paula's serial interrupts, as exec calls an interrupt vector's code (JSR,
| is_Data in A1). The C++ handlers keep D2-D7 and A2-A6 by the calling
| convention; exec lets a handler change D0, D1, A0, A1, A5 and A6.
    .globl  tovrel_rbf_entry
tovrel_rbf_entry:
    bsr.w   rbf_service
    rts

    .globl  tovrel_tbe_entry
tovrel_tbe_entry:
    bsr.w   tbe_service
    rts

| A vertical-blank server: it returns with Z set, so the servers after it run.
    .globl  tovrel_vbl_entry
tovrel_vbl_entry:
    bsr.w   vbl_service
    moveq   #0,%d0
    rts

    .section .note.GNU-stack,"",%progbits
