; Inert fixture of the profile tests: loads sector 2 of its disk to 0000:7C00 and runs it. The
; code cannot run where the sector lands, so the BIOS's return is the jump: INT 13h is called as
; a far call whose return address is 0000:7C00.
        cpu     8086
        bits    16
        org     0x7C00
%include "profile_fixtures/segments.inc"

        zero_segments
        mov     ax, 0x0201              ; read one sector
        mov     cx, 0x0002              ; cylinder 0, sector 2
        xor     dh, dh                  ; head 0, the boot drive in DL
        mov     bx, 0x7C00
        pushf
        push    es
        push    bx
        jmp     far [0x13 * 4]

        times   510 - ($ - $$) db 0
        dw      0xAA55
