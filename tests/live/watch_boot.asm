; A boot sector that plays a resident R9 copy for live-memory tests: it lays the copy's eight
; signature bytes at the top of a 639 KB machine, says "ready" on the debug console, and then
; reports on that console every change that it sees in those bytes.
;
; The test steers it through a command word in RAM (it shares the RAM file with QEMU):
;   1 = change the signature bytes yourself (as a copy would that rewrites its own code),
;   2 = report the bytes as they stand and halt.
; Every report is one line: "<what>: XX XX XX XX XX XX XX XX".
cpu 8086
org 0x7C00

%include "platform/layout/boot_sector.inc"

DEBUG_PORT     equ 0xE9
BASE_MEMORY    equ 0x0413         ; 0040:0013, the BIOS count of base memory in KB
COPY_SEGMENT   equ 0x9FC0         ; 639 KB x 64 paragraphs
COPY_OFFSET    equ 0x00D8
SIGNATURE_SIZE equ 8
; Data lives on a page of its own, apart from the code: TCG drops the translated code of a page
; whenever that page is written, and the watch loop writes here.
SEEN           equ 0x8000         ; the bytes as last reported
COMMAND        equ 0x8100         ; written from outside; must match the test's linear address

COMMAND_CHANGE equ 1
COMMAND_REPORT equ 2

start:
    cli                           ; nothing of the BIOS runs from here on, only this loop
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7C00
    cld
    mov word [COMMAND], 0
    mov word [BASE_MEMORY], 639

    mov ax, COPY_SEGMENT
    mov es, ax
    mov si, signature
    mov di, COPY_OFFSET
    mov cx, SIGNATURE_SIZE
    rep movsb
    call remember

    mov si, ready_text
    call print

watch:
    mov si, SEEN
    mov di, COPY_OFFSET
    mov cx, SIGNATURE_SIZE
    repe cmpsb                    ; read as data: TCG may keep running code it translated before
    jne .changed
    mov ax, [COMMAND]
    cmp ax, COMMAND_CHANGE
    je .rewrite
    cmp ax, COMMAND_REPORT
    je .final
    jmp watch
.changed:
    call remember
    mov si, changed_text
    call report
    jmp stop
.rewrite:
    mov word [COMMAND], 0
    mov si, own_change
    mov di, COPY_OFFSET
    mov cx, SIGNATURE_SIZE
    rep movsb
    call remember
    mov si, rewrote_text
    call report
    jmp watch
.final:
    call remember
    mov si, final_text
    call report
stop:
    cli
    hlt
    jmp stop

; SEEN <- the eight bytes at ES:COPY_OFFSET.
remember:
    push ds
    push es
    mov ax, es
    mov ds, ax
    xor ax, ax
    mov es, ax
    mov si, COPY_OFFSET
    mov di, SEEN
    mov cx, SIGNATURE_SIZE
    rep movsb
    pop es
    pop ds
    ret

; Writes the text at DS:SI, then ": " and the bytes of SEEN in hexadecimal, and a line end.
report:
    call print
    mov si, SEEN
    mov cx, SIGNATURE_SIZE
.byte:
    mov al, ' '
    out DEBUG_PORT, al
    lodsb
    push cx
    mov ah, al
    mov cl, 4
    shr al, cl
    call hex_digit
    mov al, ah
    call hex_digit
    pop cx
    loop .byte
    mov al, 10
    out DEBUG_PORT, al
    ret

; AL's low four bits as one hexadecimal digit.
hex_digit:
    and al, 0x0F
    add al, '0'
    cmp al, '9'
    jbe .out
    add al, 'A' - '9' - 1
.out:
    out DEBUG_PORT, al
    ret

; The zero-ended text at DS:SI.
print:
    lodsb
    or al, al
    jz .done
    out DEBUG_PORT, al
    jmp print
.done:
    ret

signature    db 0x1E, 0x2E, 0x8E, 0x1E, 0xBC, 0x00, 0xF7, 0x06
own_change   db 0x1E, 0x2E, 0x8E, 0x1E, 0xBC, 0x00, 0xF7, 0x07
ready_text   db "ready", 10, 0
changed_text db "changed:", 0
rewrote_text db "rewrote:", 0
final_text   db "final:", 0

    times kBootSignature - ($ - $$) db 0
    dw kBootSignatureWord
