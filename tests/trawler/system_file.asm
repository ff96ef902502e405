; A stand-in for the first system file of a boot disk: loaded to 0070:0000 by the boot record that
; trawler wrote, it names the BIOS drive it was handed in DL on the debug console (port E9h) and
; stops. Padded to two sectors, so that both boot records find whole sectors to load.
        cpu     8086
        bits    16
        org     0

kDebugPort      equ 0xE9
kFileSize       equ 1024

start:
        push    cs
        pop     ds
        cld
        mov     bl, dl                  ; the boot drive: 00h diskette, 80h fixed disk
        mov     si, loaded
        call    print
        mov     al, bl
        mov     cl, 4
        shr     al, cl
        call    hex_digit
        mov     al, bl
        and     al, 0x0F
        call    hex_digit
        mov     al, 10
        out     kDebugPort, al
stop:
        cli
        hlt
        jmp     stop

; Writes the zero-terminated text at DS:SI. Clobbers AL, SI.
print:
        lodsb
        test    al, al
        jz      .done
        out     kDebugPort, al
        jmp     print
.done:
        ret

; Writes the low four bits of AL as one hexadecimal digit (upper case). Clobbers AL.
hex_digit:
        add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 'A' - '9' - 1
.out:
        out     kDebugPort, al
        ret

loaded: db      "trawler test system file, drive ", 0

        times   kFileSize - ($ - $$) db 0
