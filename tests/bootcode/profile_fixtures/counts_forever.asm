; Inert fixture of the profile tests: counts in a double word of memory, which would take some
; four billion rounds to come back to where it began: no state of the machine comes back within
; any budget. (A word would, after 65536.)
        cpu     8086
        bits    16
        org     0x7C00

        xor     ax, ax
        mov     ds, ax
count:  add     word [0x0500], 1
        adc     word [0x0502], 0
        jmp     short count

        times   510 - ($ - $$) db 0
        dw      0xAA55
