; Inert fixture of the profile tests: moves itself to 0000:0600, as a master boot program does,
; and stays there in an endless loop.
        cpu     8086
        bits    16
        org     0x7C00

%include "profile_fixtures/segments.inc"

kRelocated equ 0x0600

        zero_segments
        cld
        mov     si, 0x7C00
        mov     di, kRelocated
        mov     cx, 256
        rep     movsw
        jmp     0:relocated - 0x7C00 + kRelocated
relocated:
        jmp     short relocated

        times   510 - ($ - $$) db 0
        dw      0xAA55
