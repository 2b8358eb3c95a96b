# A 512-byte guest for console tests, booted by the BIOS from a raw disk.
#
# On COM1 (115200 8N1) it prints "ready\r\n", then echoes every byte it receives. A received
# Ctrl-A (0x01) starts a stream of numbered lines "line XXXXXXXX\r\n" (hex counter); Ctrl-B
# (0x02) stops it. It also writes "ready" into the VGA text screen, for screen tests.
        .code16
        .text
        .globl _start
_start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %ss
        movw    $0x7c00, %sp
        cld

        # COM1: divisor 1 (115200 baud), 8 data bits, no parity, 1 stop bit, FIFOs on.
        movw    $0x3f9, %dx
        xorb    %al, %al
        outb    %al, %dx            # interrupts off
        movw    $0x3fb, %dx
        movb    $0x80, %al
        outb    %al, %dx            # divisor latch on
        movw    $0x3f8, %dx
        movb    $1, %al
        outb    %al, %dx
        movw    $0x3f9, %dx
        xorb    %al, %al
        outb    %al, %dx
        movw    $0x3fb, %dx
        movb    $0x03, %al
        outb    %al, %dx            # 8N1, latch off
        movw    $0x3fa, %dx
        movb    $0xc7, %al
        outb    %al, %dx            # FIFOs on and cleared
        movw    $0x3fc, %dx
        movb    $0x03, %al
        outb    %al, %dx            # DTR and RTS

        # VGA text: "ready" at the top left, white on blue.
        movw    $0xb800, %ax
        movw    %ax, %es
        xorw    %di, %di
        movw    $ready, %si
        movb    $0x1f, %ah
vga:    lodsb
        cmpb    $'\r', %al
        je      vga_done
        stosw
        jmp     vga
vga_done:

        movw    $ready, %si
        call    puts

        xorb    %bl, %bl            # streaming off
        xorl    %ebp, %ebp          # line counter
main:
        movw    $0x3fd, %dx
        inb     %dx, %al
        testb   $1, %al
        jz      no_input
        movw    $0x3f8, %dx
        inb     %dx, %al
        cmpb    $0x01, %al
        jne     1f
        movb    $1, %bl
1:      cmpb    $0x02, %al
        jne     2f
        xorb    %bl, %bl
2:      call    putc
        jmp     main
no_input:
        testb   %bl, %bl
        jz      main
        # One numbered line.
        movw    $line, %si
        call    puts
        movl    %ebp, %ecx
        movw    $8, %di
hex:    roll    $4, %ecx
        movb    %cl, %al
        andb    $0x0f, %al
        addb    $'0', %al
        cmpb    $'9', %al
        jbe     3f
        addb    $('a' - '9' - 1), %al
3:      call    putc
        decw    %di
        jnz     hex
        movw    $crlf, %si
        call    puts
        incl    %ebp
        jmp     main

# Writes the NUL-terminated text at %si.
puts:   lodsb
        testb   %al, %al
        jz      4f
        call    putc
        jmp     puts
4:      ret

# Writes %al once the transmitter has room.
putc:   pushw   %dx
        movb    %al, %ah
        movw    $0x3fd, %dx
5:      inb     %dx, %al
        testb   $0x20, %al
        jz      5b
        movw    $0x3f8, %dx
        movb    %ah, %al
        outb    %al, %dx
        popw    %dx
        ret

ready:  .asciz  "ready\r\n"
line:   .asciz  "line "
crlf:   .asciz  "\r\n"

        .org    510
        .byte   0x55, 0xaa
