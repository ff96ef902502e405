; Inert fixture of the profile tests: prints a line with INT 10h and waits for a key.
        cpu     8086
        bits    16
        org     0x7C00

        xor     ax, ax
        mov     ds, ax
        cld
        mov     si, message
next:   lodsb
        test    al, al
        jz      wait_key
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     short next
wait_key:
        mov     ah, 0x00
        int     0x16
        int     0x19

message: db     "Press a key", 13, 10, 0

        times   510 - ($ - $$) db 0
        dw      0xAA55
