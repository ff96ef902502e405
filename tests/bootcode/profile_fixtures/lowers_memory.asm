; Inert fixture of the profile tests: takes 1 KB of base memory from DOS, then gives up the boot.
        cpu     8086
        bits    16
        org     0x7C00

        xor     ax, ax
        mov     ds, ax
        dec     word [0x413]            ; base memory in KB, 0040:0013
        int     0x18

        times   510 - ($ - $$) db 0
        dw      0xAA55
