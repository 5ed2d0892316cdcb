// ioctl for units that use the kernel's termios2 (<asm/termbits.h>):
// <sys/ioctl.h> drags in the C library's termios, which clashes with the
// kernel's; the one declaration needed is this.
#pragma once

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;
