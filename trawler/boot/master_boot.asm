; trawler's master boot program: moves itself to 0000:0600, checks the partition table and starts
; the boot sector of the active partition.  8086 only; assembled into MasterBootTemplate.
        cpu     8086
        bits    16
%include "layout.inc"

        org     kRelocatedMbrAddress

; Entered from the BIOS at 0000:7C00 with the boot drive in DL.  Until the far jump the code runs
; at its load address, so nothing before it may refer to a label.
start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, kBootAddress
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, kBootAddress
        mov     di, kRelocatedMbrAddress
        mov     cx, kBootRecordSize / 2
        rep     movsw
        jmp     0:relocated

; Walks the four entries: SI = entry, CX = entries left including this one.
relocated:
        mov     si, kRelocatedMbrAddress + kPartitionTable
        mov     cx, kPartitionEntryCount
find_active:
        mov     al, [si + kPartitionBootIndicator]
        cmp     al, kBootIndicatorActive
        je      found_active
        test    al, al
        jnz     invalid_table
        add     si, kPartitionEntrySize
        loop    find_active
        int     0x18                    ; no active partition: the BIOS decides what comes next
hang:
        jmp     short hang

; Every entry after the active one must be inactive.  BP keeps the active entry.
found_active:
        mov     bp, si
check_rest:
        dec     cx
        jz      load_boot_sector
        add     si, kPartitionEntrySize
        cmp     byte [si + kPartitionBootIndicator], 0
        je      check_rest
invalid_table:
        mov     si, message_invalid_table
        jmp     short show_message

; Reads the partition's first sector to 0000:7C00; DI counts the reads left.
load_boot_sector:
        mov     di, kMbrReadAttempts
read_boot_sector:
        mov     dx, [bp + kPartitionBootIndicator]     ; DL = drive, DH = head
        mov     cx, [bp + kPartitionStartSector]       ; CL = sector, CH = cylinder
        mov     bx, kBootAddress
        mov     ax, 0x0201
        int     0x13
        jnc     check_signature
        dec     di
        jz      load_failed
        xor     ax, ax
        int     0x13                    ; reset before the next attempt
        jmp     short read_boot_sector
load_failed:
        mov     si, message_load_error
        jmp     short show_message

check_signature:
        cmp     word [kBootAddress + kBootSignature], kBootSignatureWord
        jne     missing_system
        mov     si, bp                  ; DS:SI = active entry; DL still holds its drive
        jmp     0:kBootAddress
missing_system:
        mov     si, message_missing_system

; Writes the zero-terminated text at DS:SI through the teletype service, then stops for good.
; Clobbers AX, BX, SI.
show_message:
        lodsb
        test    al, al
        jz      hang
        mov     ah, 0x0E
        mov     bx, 0x0007              ; page 0, colour 7
        int     0x10
        jmp     short show_message

%if ($ - $$) > kMbrProgramSize
%error "master boot program does not fit before its messages"
%endif
        times   kMbrInvalidTableMessage - ($ - $$) db 0
message_invalid_table:
        db      "Invalid partition table", 0
%if ($ - $$) != kMbrLoadErrorMessage
%error "second message misplaced"
%endif
message_load_error:
        db      "Error loading operating system", 0
%if ($ - $$) != kMbrMissingSystemMessage
%error "third message misplaced"
%endif
message_missing_system:
        db      "Missing operating system", 0
%if ($ - $$) != kMbrZeroFill
%error "zero fill misplaced"
%endif
        times   kMasterBootTemplateSize - ($ - $$) db 0
