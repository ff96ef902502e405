; Inert fixture of the profile tests: writes one sector of the filler a format leaves (F6h) to
; sector 3 of its disk, then boots again.
        cpu     8086
        bits    16
        org     0x7C00

kBuffer equ 0x0500

        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        cld
        mov     di, kBuffer
        mov     cx, 256
        mov     ax, 0xF6F6
        rep     stosw
        mov     ax, 0x0301              ; write one sector
        mov     cx, 0x0003              ; cylinder 0, sector 3
        xor     dh, dh                  ; head 0, the boot drive in DL
        mov     bx, kBuffer
        int     0x13
        int     0x19

        times   510 - ($ - $$) db 0
        dw      0xAA55
