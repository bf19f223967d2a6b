; The boot program of the target drive's first sector: it starts the boot
; sector of the first primary partition marked active.
;
; Assembled with "nasm -f bin" into the 184-byte block that the installer
; copies into bytes 0 to 183 of sector 0 (the partition table follows at 446).
; The layout is fixed, and the assembly fails when it is not kept:
;     0 to 123   code
;   124 to 154   "Error loading operating system", NUL
;   155 to 179   "Missing operating system", NUL
;   180 to 183   zero
;
; The BIOS loads the sector to 0000:7C00 and jumps to it with DL = boot drive.
; The program first moves itself to 0000:0600, out of the way of the
; partition's boot sector, which it then loads to 0000:7C00 and starts with
; DS:SI pointing at the chosen partition entry, as partition boot sectors
; expect. Everything after the far jump runs in the copy, hence "org 0x600";
; the code before it only uses absolute addresses, so it runs anywhere.

        bits 16
        org 0x600

loadAddress     equ 0x7C00          ; where the BIOS puts a boot sector
relocated       equ 0x0600          ; where this program moves itself
partitionTable  equ relocated + 446
signature       equ loadAddress + 510
entrySize       equ 16
entryCount      equ 4
statusActive    equ 0x80
readAttempts    equ 5

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, loadAddress
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, sp                  ; = loadAddress, one byte shorter
        mov di, relocated
        mov cx, 256                 ; words: the whole sector
        rep movsw
        jmp 0:inCopy

; The far jump lands here, at 0000:061D, the same instruction in the copy.
inCopy:
%if inCopy - start != 0x1D
%error "the relocated code must start at 0000:061D"
%endif

; Find the active entry. CX is 0 after the copy, so CL alone sets the count.
        mov si, partitionTable
        mov cl, entryCount
.scan:
        cmp byte [si], statusActive
        je found
        cmp byte [si], 0
        jne missing                 ; neither 0 nor 80h: the table is invalid
        add si, entrySize
        loop .scan
        int 0x18                    ; nothing bootable: the BIOS decides
        jmp halt

; DL = status (80h, the first hard drive), DH = start head, CX = start
; sector and cylinder, exactly as INT 13h function 02h wants them.
found:
        mov dx, [si]
        mov cx, [si + 2]
        mov bp, si                  ; the entry, for the partition's boot sector
        mov di, readAttempts
.read:
        mov bx, loadAddress         ; ES:BX, reloaded as some BIOSes change BX
        mov ax, 0x0201              ; read one sector
        int 0x13
        jnc loaded
        xor ax, ax                  ; reset the disk system, then try again
        int 0x13
        dec di
        jnz .read
        mov si, errorLoading
        jmp print

loaded:
        cmp word [signature], 0xAA55
        jne missing
        mov si, bp
        jmp 0:loadAddress

missing:
        mov si, missingSystem
; Prints the NUL-terminated text at DS:SI through the BIOS teletype and stops.
print:
        lodsb
        test al, al
        jz halt
        mov ah, 0x0E
        mov bx, 0x0007              ; page 0, light grey
        int 0x10
        jmp print
halt:
        jmp halt

codeEnd:
%if codeEnd - start > 124
%error "the boot code is longer than 124 bytes"
%endif
        times 124 - (codeEnd - start) db 0

errorLoading:
        db "Error loading operating system", 0
missingSystem:
        db "Missing operating system", 0
%if missingSystem - start != 155
%error "the second text must start at byte 155"
%endif
        times 4 db 0
blockEnd:
%if blockEnd - start != 184
%error "the boot code block must be 184 bytes"
%endif
