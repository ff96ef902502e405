; BootTemplateV4: the DOS boot record that trawler writes for DOS 4.00 and later.  Its program
; checks that the first two root entries are the system files and loads the first three sectors
; of the first one to 0070:0000.  8086 only: the 32-bit sector numbers are DX:AX pairs.
        cpu     8086
        bits    16
%include "layout.inc"

        org     kBootAddress

        jmp     short start
        nop
%if ($ - $$) != kV4OemName
%error "OEM name misplaced"
%endif
        db      "IBM  4.0"
%if ($ - $$) != kBpbOffset
%error "BPB misplaced"
%endif
        times   kBpbSize db 0           ; always replaced by the BPB of the medium
%if ($ - $$) != kV4Drive
%error "drive field misplaced"
%endif
        db      0x80                    ; the program replaces it in memory by the drive in DL
        db      0                       ; head of the current read, at run time
        db      0x29                    ; the extended fields follow
        dd      0x1610622C
        db      "DOS400     "
        db      "FAT16   "
%if ($ - $$) != kV4ProgramStart
%error "boot program misplaced"
%endif

%define Field(offset) bp + (offset)    ; record fields through BP = 7C00, short where possible

; Entered from the BIOS at 0000:7C00 with the boot drive in DL.  Everything up to after_params
; runs once: the diskette parameter table is copied over its first bytes.
start:
disk_params:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, kBootAddress
        mov     bp, sp
        mov     ds, ax
        mov     es, ax
        ; The record may have been written on another drive than the one it starts from: read
        ; the disk the BIOS started, whatever the record says.
        mov     [Field(kV4Drive)], dl
        lds     si, [kDiskParamsVector]
        push    ds                      ; kept to be put back before booting again
        push    si
        mov     di, disk_params
        mov     cx, kDiskParamsSize
        cld
        rep     movsb
after_params:
%if (after_params - disk_params) < kDiskParamsSize
%error "the diskette parameters would overwrite code that still runs"
%endif
        push    es
        pop     ds
        mov     byte [disk_params + kDiskParamsHeadSettle], kV4HeadSettle
        mov     al, [Field(kBpbSectorsPerTrack)]
        mov     [disk_params + kDiskParamsSectorsPerTrack], al
        mov     word [kDiskParamsVector], disk_params
        mov     [kDiskParamsVector + 2], ds
        sti
        xor     ax, ax
        int     0x13                    ; DL still holds the drive
        jc      show_message

        mov     ax, [Field(kBpbTotalSectors16)]
        test    ax, ax
        jz      have_total
        mov     [Field(kBpbTotalSectors32)], ax
have_total:

        ; Root directory sectors = (32 x entries + bytes per sector - 1) / bytes per sector.  The
        ; quotient must fit in 16 bits, which also keeps a zero sector size from dividing.
        mov     ax, kDirEntrySize
        mul     word [Field(kBpbRootEntries)]
        mov     cx, [Field(kBpbBytesPerSector)]
        dec     cx
        add     ax, cx
        adc     dx, 0
        inc     cx
        cmp     dx, cx
        jae     show_message
        div     cx
        xchg    ax, si                  ; SI = root directory sectors
        ; Root start = FATs x sectors per FAT + hidden sectors + reserved sectors, in 32 bits.
        mov     al, [Field(kBpbFatCount)]
        mov     ah, 0
        mul     word [Field(kBpbSectorsPerFat)]
        add     ax, [Field(kBpbHiddenSectors)]
        adc     dx, [Field(kBpbHiddenSectors) + 2]
        add     ax, [Field(kBpbReservedSectors)]
        adc     dx, 0
        mov     bx, ax
        mov     cx, dx
        add     bx, si
        adc     cx, 0
        push    cx                      ; first data sector, high and low word
        push    bx

        mov     bx, kRootBufferAddress
        call    read_sector
        jc      show_message
        mov     si, kRootBufferAddress
        mov     di, kBootAddress + kV4SystemFile1
        mov     cx, kDirNameSize
        repe    cmpsb
        jne     show_message
        mov     si, kRootBufferAddress + kDirEntrySize
        mov     cl, kDirNameSize        ; DI already stands at the second name
        repe    cmpsb
        jne     show_message

        ; The first sectors of the first system file, one read each.
        pop     ax
        pop     dx
        push    dx
        push    ax
        mov     bx, kSystemLoadSegment
        mov     es, bx
        xor     bx, bx
        mov     di, kV4LoadSectors
load_next:
        call    read_sector
        jc      show_message
        add     ax, 1
        adc     dx, 0
        add     bx, kBootRecordSize
        dec     di
        jnz     load_next

        pop     bx                      ; AX:BX = first data sector
        pop     ax
        mov     ch, [Field(kBpbMedia)]
        mov     dl, [Field(kV4Drive)]
        jmp     kSystemLoadSegment:0

; Writes the message through the teletype service, waits for a key, puts the BIOS diskette
; parameters back and asks the BIOS to boot again.
show_message:
        mov     si, message
next_char:
        lodsb
        test    al, al
        jz      wait_key
        mov     ah, 0x0E
        mov     bx, 0x0007              ; page 0, colour 7
        int     0x10
        jmp     short next_char
wait_key:
        xor     ax, ax
        int     0x16
        mov     sp, kSavedVectorStack
        pop     word [kDiskParamsVector]
        pop     word [kDiskParamsVector + 2]
        int     0x19

; Reads logical sector DX:AX into ES:BX.  Returns CF set on failure: also when the sector has no
; register form (a track number over 16 bits, a sector over 6 or a cylinder over 10) or the BPB
; has no geometry.  Keeps AX, BX, DX; clobbers CX.
read_sector:
        push    ax
        push    dx
        mov     cx, [Field(kBpbHeads)]
        jcxz    read_refused
        mov     cx, [Field(kBpbSectorsPerTrack)]
        cmp     dx, cx                  ; also refuses zero sectors per track
        jae     read_refused
        div     cx                      ; AX = track, DX = sector index on it
        inc     dx
        cmp     dx, 0x3F
        ja      read_refused
        mov     cx, dx
        xor     dx, dx
        div     word [Field(kBpbHeads)] ; AX = cylinder, DX = head
        cmp     ax, 0x3FF
        ja      read_refused
        ror     ah, 1
        ror     ah, 1
        or      cl, ah                  ; cylinder bits 8-9 go to CL bits 6-7
        mov     ch, al
        mov     [Field(kV4Head)], dl
        mov     dh, dl
        mov     dl, [Field(kV4Drive)]
        mov     ax, 0x0201
        int     0x13
        jmp     short read_done
read_refused:
        stc
read_done:
        pop     dx
        pop     ax
        ret

%if ($ - $$) > kV4Message
%error "boot program does not fit before its message"
%endif
        times   kV4Message - ($ - $$) db 0
message:
        db      13, 10, "Non-System disk or disk error", 13, 10
        db      "Replace and press any key when ready", 13, 10, 0
%if ($ - $$) != kV4SystemFile1
%error "system file names misplaced"
%endif
        db      "IBMBIO  COM"
        db      "IBMDOS  COM"
%if ($ - $$) != kV4ZeroFill
%error "zero fill misplaced"
%endif
        times   kBootSignature - ($ - $$) db 0
        dw      kBootSignatureWord
%if ($ - $$) != kBootRecordSize
%error "boot record is not one sector"
%endif
