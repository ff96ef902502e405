; Inert fixture of the profile tests: asks the BIOS again and again whether a key is waiting
; (INT 16h AH=01h), without a timeout, and boots again once one is.
        cpu     8086
        bits    16
        org     0x7C00

poll:   mov     ah, 0x01
        int     0x16
        jz      poll
        int     0x19

        times   510 - ($ - $$) db 0
        dw      0xAA55
