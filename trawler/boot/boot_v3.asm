; BootTemplateV3: the DOS boot record that trawler writes for DOS before 4.00.  Its program checks
; that the first two root entries are the system files and loads the first of them to 0070:0000.
; 8086 only.
        cpu     8086
        bits    16
%include "layout.inc"

        org     kBootAddress

        jmp     short start
        nop
%if ($ - $$) != kV3OemName
%error "OEM name misplaced"
%endif
        db      "W.Z.    "
%if ($ - $$) != kBpbOffset
%error "BPB misplaced"
%endif
        times   kBpbSize db 0           ; always replaced by the BPB of the medium
%if ($ - $$) != kV3Workspace
%error "workspace misplaced"
%endif
        times   kV3DiskParams - kV3Workspace db 0
disk_params:
        db      0, 0, 0, 0, kV3SectorsPerTrackOverride, 0, 0, 0, 0, kV3HeadSettleOverride, 0
%if ($ - $$) != kV3ProgramStart || (disk_params - $$) + kDiskParamsSize != kV3ProgramStart
%error "boot program misplaced"
%endif

%define Field(offset) bp + (offset)    ; record fields through BP = 7C00, short where possible

; Entered from the BIOS at 0000:7C00.  The drive comes from the record, not from DL.
start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, kBootAddress
        mov     bp, sp
        mov     es, ax
        cld
        ; Keep the BIOS table's address on the stack, then copy the table with the record's
        ; non-zero bytes taking precedence.
        mov     ds, ax
        lds     si, [kDiskParamsVector]
        push    ds
        push    si
        mov     di, disk_params
        mov     cx, kDiskParamsSize
copy_param:
        mov     ah, [es:di]
        lodsb
        test    ah, ah
        jz      store_param
        mov     al, ah
store_param:
        stosb
        loop    copy_param
        push    es
        pop     ds
        mov     word [kDiskParamsVector], disk_params
        mov     [kDiskParamsVector + 2], ds
        sti
        mov     dl, [Field(kV3Drive)]
        xor     ax, ax
        int     0x13
        jc      boot_failure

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
        jae     non_system
        div     cx
        xchg    ax, bx                  ; BX = root directory sectors
        ; Root start = FATs x sectors per FAT + hidden sectors + reserved sectors, in 16 bits.
        mov     al, [Field(kBpbFatCount)]
        mov     ah, 0
        mul     word [Field(kBpbSectorsPerFat)]
        add     ax, [Field(kBpbHiddenSectors)]
        add     ax, [Field(kBpbReservedSectors)]
        add     bx, ax
        mov     [Field(kV3DataStart)], bx

        mov     bx, kRootBufferAddress
        mov     di, 1
        call    read_sectors
        jc      non_system
        mov     si, kRootBufferAddress
        mov     di, kBootAddress + kV3SystemFile1
        mov     cx, kDirNameSize
        repe    cmpsb
        jne     non_system
        mov     si, kRootBufferAddress + kDirEntrySize
        mov     cl, kDirNameSize        ; DI already stands at the second name
        repe    cmpsb
        je      load_system

non_system:
        mov     si, message_non_system
        jmp     short show_message
boot_failure:
        mov     si, message_boot_failure
; Writes the zero-terminated text at DS:SI through the teletype service, waits for a key, puts the
; BIOS diskette parameters back and asks the BIOS to boot again.
show_message:
        lodsb
        test    al, al
        jz      wait_key
        mov     ah, 0x0E
        mov     bx, 0x0007              ; page 0, colour 7
        int     0x10
        jmp     short show_message
wait_key:
        xor     ax, ax
        int     0x16
        mov     sp, kSavedVectorStack
        pop     word [kDiskParamsVector]
        pop     word [kDiskParamsVector + 2]
        int     0x19

        ; Sectors to load: low word of the size / bytes per sector + 1, counted in 8 bits.
load_system:
        mov     ax, [kRootBufferAddress + kDirFileSize]
        xor     dx, dx
        div     word [Field(kBpbBytesPerSector)]
        inc     ax
        mov     ah, 0
        xchg    ax, di                  ; DI = sectors still to load
        mov     si, [Field(kV3DataStart)]
        mov     ax, kSystemLoadSegment
        mov     es, ax
        xor     bx, bx
load_next:
        test    di, di
        jz      start_system
        mov     ax, si
        call    read_sectors
        jc      boot_failure
        mov     ah, 0
        add     si, ax
        sub     di, ax
        mov     dx, [Field(kBpbBytesPerSector)]
        mov     cl, 4
        shr     dx, cl                  ; paragraphs per sector
        mul     dx
        mov     dx, es
        add     dx, ax
        mov     es, dx
        jmp     short load_next

start_system:
        mov     ch, [Field(kBpbMedia)]
        mov     dl, [Field(kV3Drive)]
        mov     bx, [Field(kV3DataStart)]
        jmp     kSystemLoadSegment:0

; Reads from logical sector AX on into ES:BX, DI sectors (1-255) but no further than the end of
; the track.  Returns CF set on failure, else AL = sectors read.  Clobbers AX, CX, DX.
read_sectors:
        mov     cx, [Field(kBpbHeads)]
        jcxz    read_refused
        mov     cx, [Field(kBpbSectorsPerTrack)]
        jcxz    read_refused
        xor     dx, dx
        div     cx                      ; AX = track, DX = sector index on it
        sub     cx, dx                  ; sectors left on the track
        cmp     cx, di
        jb      have_count
        mov     cx, di
have_count:
        mov     [Field(kV3ReadCount)], cl
        inc     dx
        cmp     dx, 0x3F                ; the register form has six bits for the sector
        ja      read_refused
        mov     cx, dx
        xor     dx, dx
        div     word [Field(kBpbHeads)] ; AX = cylinder, DX = head
        cmp     ax, 0x3FF               ; and ten bits for the cylinder
        ja      read_refused
        ror     ah, 1
        ror     ah, 1
        or      cl, ah                  ; cylinder bits 8-9 go to CL bits 6-7
        mov     ch, al
        mov     dh, dl
        mov     dl, [Field(kV3Drive)]
        mov     al, [Field(kV3ReadCount)]
        mov     ah, 0x02
        int     0x13
        mov     al, [Field(kV3ReadCount)]
        ret
read_refused:
        stc
        ret

%if ($ - $$) > kV3NonSystemMessage
%error "boot program does not fit before its messages"
%endif
        times   kV3NonSystemMessage - ($ - $$) db 0
message_non_system:
        db      13, 10, "Non-System disk or disk error", 13, 10
        db      "Replace and strike any key when ready", 13, 10, 0
%if ($ - $$) != kV3BootFailureMessage
%error "second message misplaced"
%endif
message_boot_failure:
        db      13, 10, "Disk Boot failure", 13, 10, 0
%if ($ - $$) != kV3SystemFile1
%error "system file names misplaced"
%endif
        db      "IBMBIO  COM"
        db      "IBMDOS  COM"
%if ($ - $$) != kV3ZeroFill
%error "zero fill misplaced"
%endif
        times   kV3Drive - ($ - $$) db 0
        db      0                       ; the drive: set by the rebuild
        dw      kBootSignatureWord
%if ($ - $$) != kBootRecordSize
%error "boot record is not one sector"
%endif
