| The unpacker in front of the server when it travels by the bootstrap: a
| whole AmigaDOS program whose bytes avoid XON (0x11) and XOFF (0x13). The
| packed stream after it decodes to
|   relocation count (longword), that many offsets (longwords), the image
| and the image is relocated in fresh memory and called as the CLI calls a
| program: argument line in A0, its length in D0, the return code in D0.
|
| Packing: ESCAPE then x stands for x ^ FLIP (for 0x10, 0x11 and 0x13);
| ESCAPE then 0 ends the stream. Every other byte stands for itself.

    .equ    ESCAPE, 0x10
    .equ    FLIP, 0x80
    .equ    EXEC_BASE, 4
    .equ    LIB_VERSION, 20
    .equ    KICKSTART_2, 37
    .equ    LVO_ALLOC_MEM, -198
    .equ    LVO_FREE_MEM, -210
    .equ    LVO_CACHE_CLEAR_U, -636
    .equ    MEMF_PUBLIC, 1
    .equ    RETURN_FAIL, 20
    .equ    SAVED_A0, 28        | offset of A0 in the saved registers

    .text
    .globl  boot_start
boot_start:
    movem.l %d0/%d2-%d7/%a0/%a2-%a6,-(%sp)
    move.l  EXEC_BASE.w,%a6

| First pass: the decoded length, into D2.
    lea     packed(%pc),%a2
    move.l  %a2,%a0
    moveq   #0,%d2
count_next:
    move.b  (%a0)+,%d1
    cmp.b   #ESCAPE,%d1
    bne.s   count_one
    tst.b   (%a0)+
    beq.s   counted
count_one:
    addq.l  #1,%d2
    bra.s   count_next
counted:
    move.l  %d2,%d0
    moveq   #MEMF_PUBLIC,%d1
    jsr     LVO_ALLOC_MEM(%a6)
    tst.l   %d0
    beq.s   no_memory
    move.l  %d0,%a3

| Second pass: decode into the new memory.
    move.l  %a2,%a0
    move.l  %a3,%a1
decode_next:
    move.b  (%a0)+,%d1
    cmp.b   #ESCAPE,%d1
    bne.s   decode_one
    move.b  (%a0)+,%d1
    beq.s   decoded
    eor.b   #FLIP,%d1
decode_one:
    move.b  %d1,(%a1)+
    bra.s   decode_next
decoded:

| Relocate: each offset names a longword of the image that gets the image's
| address added. A4 is the image.
    move.l  %a3,%a0
    move.l  (%a0)+,%d1
    move.l  %d1,%d3
    add.l   %d3,%d3
    add.l   %d3,%d3
    lea     0(%a0,%d3.l),%a4
    move.l  %a4,%d4
    bra.s   relocate_test
relocate_next:
    move.l  (%a0)+,%d3
    add.l   %d4,0(%a4,%d3.l)
relocate_test:
    subq.l  #1,%d1
    bcc.s   relocate_next

| Code just written must not meet a stale instruction cache (68020 and up).
    cmp.w   #KICKSTART_2,LIB_VERSION(%a6)
    bcs.s   cache_clean
    jsr     LVO_CACHE_CLEAR_U(%a6)
cache_clean:

    move.l  SAVED_A0(%sp),%a0
    move.l  (%sp),%d0
    jsr     (%a4)
    move.l  %d0,(%sp)
    move.l  EXEC_BASE.w,%a6
    move.l  %a3,%a1
    move.l  %d2,%d0
    jsr     LVO_FREE_MEM(%a6)
    bra.s   done
no_memory:
    moveq   #RETURN_FAIL,%d0
    move.l  %d0,(%sp)
done:
    movem.l (%sp)+,%d0/%d2-%d7/%a0/%a2-%a6
    rts

    .balign 2
packed:

    .section .note.GNU-stack,"",%progbits
