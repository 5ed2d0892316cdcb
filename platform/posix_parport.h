// The parport device (/dev/parportN) as the POSIX backend drives it: the
// requests it makes, and the calls it makes them with. The calls can be
// replaced by a model of the device (the tests' model of the kernel's claim
// and of a reader behind the registers); nothing else goes through them.
#pragma once

#if defined(__linux__)
#include <linux/ioctl.h>

namespace cardrw::platform::parport {

// The requests, numbered as in the kernel's user API (<linux/ppdev.h>).
constexpr unsigned long read_status = _IOR('p', 0x81, unsigned char);
constexpr unsigned long write_control = _IOW('p', 0x84, unsigned char);
constexpr unsigned long read_data = _IOR('p', 0x85, unsigned char);
constexpr unsigned long write_data = _IOW('p', 0x86, unsigned char);
constexpr unsigned long claim = _IO('p', 0x8b);
constexpr unsigned long release = _IO('p', 0x8c);
constexpr unsigned long data_direction = _IOW('p', 0x90, int);
// Answered on any parport descriptor, claimed or not.
constexpr unsigned long get_mode = _IOR('p', 0x98, int);

struct device_calls {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*close)(int fd);
};

// The calls in use: the system's, unless set_device_calls installed others.
const device_calls& calls();
// c must outlive its use; nullptr restores the system's calls.
void set_device_calls(const device_calls* c);

}  // namespace cardrw::platform::parport

#endif
