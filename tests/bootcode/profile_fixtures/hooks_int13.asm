; Inert fixture of the profile tests: points INT 13h at a handler in the record that passes each
; call on to the BIOS, calls INT 13h once (a reset) through it, then boots again.
        cpu     8086
        bits    16
        org     0x7C00
%include "profile_fixtures/segments.inc"

        zero_segments
        mov     ax, [0x13 * 4]
        mov     [old13], ax
        mov     ax, [0x13 * 4 + 2]
        mov     [old13 + 2], ax
        mov     word [0x13 * 4], handler
        mov     word [0x13 * 4 + 2], 0
        mov     ah, 0x00                ; reset the boot drive (DL)
        int     0x13
        int     0x19

old13:  dd      0

; At 0000:7D00, where the tests look for it.
        times   0x100 - ($ - $$) db 0
handler:
        pushf
        call    far [cs:old13]
        retf    2                       ; with the flags the BIOS answered

        times   510 - ($ - $$) db 0
        dw      0xAA55
