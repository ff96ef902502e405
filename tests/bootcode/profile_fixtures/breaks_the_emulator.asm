; Inert fixture of the profile tests: an instruction no x86 has, CALL FAR with a register for its
; operand (FF /3, mod 3), which a CPU refuses with an invalid-opcode fault and which Unicorn
; 2.0.1 cannot translate.
        cpu     8086
        bits    16
        org     0x7C00

        xor     ax, ax
        db      0xFF, 0xD8              ; CALL FAR AX
        int     0x19

        times   510 - ($ - $$) db 0
        dw      0xAA55
