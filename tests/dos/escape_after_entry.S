# ESCAPE.COM's timer tick (int 1Ch): until it has typed its Escape, it looks
# for a text row of page 0 that begins with escapeText, and when one does,
# puts Escape at the tail of the BIOS keyboard buffer (a full buffer waits
# for the next tick). Then on to the tick's old handler.

        .code16

        SCREEN_SEGMENT = 0xB800
        ROW_BYTES = 160                 # 80 columns of character and attribute
        ROWS = 25
        CELL_BYTES = 2
        BIOS_DATA_SEGMENT = 0x40
        KEYBOARD_HEAD = 0x1A
        KEYBOARD_TAIL = 0x1C
        KEYBOARD_BUFFER_START = 0x80
        KEYBOARD_BUFFER_END = 0x82
        KEY_WORD_BYTES = 2
        ESCAPE_KEY_WORD = 0x011B        # scan code 1, ASCII 27
        TEXT_MAX = 16

        .section .bss
        .globl escapeOldTick
escapeOldTick:
        .skip 4
        .globl escapeLength
escapeLength:
        .skip 2
        .globl escapeText
escapeText:
        .skip TEXT_MAX
escape_typed:
        .skip 1

        .section .text
        .globl escape_tick_entry
escape_tick_entry:
        pushw %ax
        pushw %bx
        pushw %cx
        pushw %si
        pushw %di
        pushw %ds
        pushw %es
        cmpb $0, %cs:escape_typed
        jne done
        movw $SCREEN_SEGMENT, %ax
        movw %ax, %es
        xorw %bx, %bx
        movw $ROWS, %cx
row:
        xorw %si, %si
        movw %bx, %di
compare:
        cmpw %cs:escapeLength, %si
        je found
        movb %cs:escapeText(%si), %al
        cmpb %es:(%di), %al
        jne next_row
        incw %si
        addw $CELL_BYTES, %di
        jmp compare
next_row:
        addw $ROW_BYTES, %bx
        loop row
        jmp done
found:
        movw $BIOS_DATA_SEGMENT, %ax
        movw %ax, %ds
        movw KEYBOARD_TAIL, %di
        movw %di, %ax
        addw $KEY_WORD_BYTES, %ax
        cmpw KEYBOARD_BUFFER_END, %ax
        jne 1f
        movw KEYBOARD_BUFFER_START, %ax
1:
        cmpw KEYBOARD_HEAD, %ax
        je done
        movw $ESCAPE_KEY_WORD, (%di)
        movw %ax, KEYBOARD_TAIL
        movb $1, %cs:escape_typed
done:
        popw %es
        popw %ds
        popw %di
        popw %si
        popw %cx
        popw %bx
        popw %ax
        ljmpw *%cs:escapeOldTick

        .section .note.GNU-stack, "", @progbits
