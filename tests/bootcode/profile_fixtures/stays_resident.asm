; Inert fixture of the profile tests: what a resident program does, with a handler that only
; passes each call on: takes 1 KB from the top of base memory, moves itself there, points INT 13h
; at its copy (keeping the BIOS's vector in the copy), then boots again.
        cpu     8086
        bits    16
        org     0x7C00
%include "profile_fixtures/segments.inc"

        zero_segments
        cld
        dec     word [0x413]
        mov     ax, [0x413]
        mov     cl, 6
        shl     ax, cl                  ; KB to paragraphs: the segment of the taken memory
        mov     es, ax
        xor     di, di
        mov     si, 0x7C00
        mov     cx, 256
        rep     movsw
        mov     ax, [0x13 * 4]
        mov     [es:old13 - 0x7C00], ax
        mov     ax, [0x13 * 4 + 2]
        mov     [es:old13 - 0x7C00 + 2], ax
        cli
        mov     word [0x13 * 4], handler - 0x7C00
        mov     [0x13 * 4 + 2], es
        sti
        int     0x19

handler:
        jmp     far [cs:old13 - 0x7C00]
old13:  dd      0

        times   510 - ($ - $$) db 0
        dw      0xAA55
