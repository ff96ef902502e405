; A stand-in for the first system file: loaded to 0070:0000 by a boot record, it reports the
; registers it was handed and how many of its sectors arrived on the debug console (port E9h),
; then stops (on the stack it was handed).  Each later sector starts with the word 5300h + its number.
        cpu     8086
        bits    16
        org     0

kDebugPort      equ 0xE9
kSectorCount    equ 8
kFileSize       equ 4000                ; 7 sectors and part of an eighth
kSectorMarker   equ 0x5300

start:
        mov     [cs:saved + 0], ax
        mov     [cs:saved + 2], bx
        mov     [cs:saved + 4], cx
        mov     [cs:saved + 6], dx
        mov     [cs:saved + 8], si
        mov     [cs:saved + 10], ds
        mov     [cs:saved + 12], es
        mov     [cs:saved + 14], ss
        mov     [cs:saved + 16], sp
        mov     [cs:saved + 18], cs
        mov     ax, cs
        mov     ds, ax
        cld
        xor     ax, ax
        mov     es, ax
        mov     ax, [es:0x78]           ; INT 1Eh vector
        mov     [saved + 20], ax
        mov     ax, [es:0x7A]
        mov     [saved + 22], ax
        mov     al, [es:0x7C00 + 36]    ; drive byte of a version-4 record in memory
        mov     [saved + 24], al

        ; Consecutive sectors that arrived, this one included.
        mov     bx, 1
        mov     si, 512
count_sectors:
        cmp     bx, kSectorCount
        jae     counted
        mov     ax, kSectorMarker
        add     ax, bx
        cmp     [si], ax
        jne     counted
        inc     bx
        add     si, 512
        jmp     short count_sectors
counted:
        mov     [saved + 26], bx

        mov     si, names
        mov     di, saved
        mov     cx, 10
report_words:
        call    put_text
        mov     ax, [di]
        call    put_word
        inc     di
        inc     di
        loop    report_words
        call    put_text                ; " 1E="
        mov     ax, [saved + 22]
        call    put_word
        call    put_text                ; ":"
        mov     ax, [saved + 20]
        call    put_word
        call    put_text                ; " DRIVE36="
        mov     al, [saved + 24]
        call    put_byte
        call    put_text                ; " LOADED="
        mov     al, [saved + 26]
        call    put_byte
        call    put_text                ; " END", newline
stop:
        cli
        hlt
        jmp     short stop

; Writes the zero-terminated text at SI to the debug port and leaves SI after its zero.
put_text:
        lodsb
        test    al, al
        jz      put_text_done
        out     kDebugPort, al
        jmp     short put_text
put_text_done:
        ret

; Writes AX, or AL, as hexadecimal digits.
put_word:
        push    ax
        mov     al, ah
        call    put_byte
        pop     ax
put_byte:
        push    ax
        push    cx
        mov     cl, 4
        shr     al, cl
        call    put_digit
        pop     cx
        pop     ax
put_digit:
        push    ax
        and     al, 0x0F
        add     al, '0'
        cmp     al, '9'
        jbe     digit_ready
        add     al, 'A' - '9' - 1
digit_ready:
        out     kDebugPort, al
        pop     ax
        ret

names:
        db      "AX=", 0, " BX=", 0, " CX=", 0, " DX=", 0, " SI=", 0, " DS=", 0, " ES=", 0
        db      " SS=", 0, " SP=", 0, " CS=", 0, " 1E=", 0, ":", 0, " DRIVE36=", 0
        db      " LOADED=", 0, " END", 10, 0
saved:
        times   28 db 0
%if ($ - $$) > 512
%error "the report code must fit in the first sector"
%endif

%assign sector 1
%rep kSectorCount - 1
        times   sector * 512 - ($ - $$) db 0xF6
        dw      kSectorMarker + sector
%assign sector sector + 1
%endrep
        times   kFileSize - ($ - $$) db 0xF6
