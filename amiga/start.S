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

| Level 5 straight from the 68000's autovector, ahead of exec: a received
| byte costs no pass through exec's dispatch, which under AROS took longer
| than the two scan lines a byte lasts at 38400 bit/s. Anything else at this
| level (DSKSYNC, or RBF while the sender polls with its interrupt off) goes
| on to exec's own handler, kept in tovrel_exec_level5.
    .globl  tovrel_level5_entry
tovrel_level5_entry:
    btst    #3,0xdff01c             | INTENAR bit 11: RBF on
    beq.s   1f
    btst    #3,0xdff01e             | INTREQR bit 11: a byte is waiting
    beq.s   1f
    movem.l %d0-%d1/%a0-%a1,-(%sp)
    bsr.w   rbf_fast_service
    movem.l (%sp)+,%d0-%d1/%a0-%a1
    rte
1:  move.l  tovrel_exec_level5(%pc),-(%sp)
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
