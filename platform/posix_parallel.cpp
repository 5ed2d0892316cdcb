// The parallel port on Linux: the parport device (/dev/parportN), whose
// register ioctls need no I/O privilege, only access to the device file.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace cardrw::platform {

namespace {

#if defined(__linux__)

// The parport device's requests, numbered as in the kernel's user API.
constexpr unsigned long pp_read_status = _IOR('p', 0x81, unsigned char);
constexpr unsigned long pp_write_control = _IOW('p', 0x84, unsigned char);
constexpr unsigned long pp_read_data = _IOR('p', 0x85, unsigned char);
constexpr unsigned long pp_write_data = _IOW('p', 0x86, unsigned char);
constexpr unsigned long pp_claim = _IO('p', 0x8b);
constexpr unsigned long pp_release = _IO('p', 0x8c);
constexpr unsigned long pp_data_direction = _IOW('p', 0x90, int);

constexpr uint8_t control_reverse = 0x20;
// The control lines the device lets a program set: strobe, auto feed,
// initialise, select in. The direction bit goes through its own request.
constexpr uint8_t control_lines = 0x0F;

class parport final : public parallel_port {
public:
    explicit parport(int fd) : fd_(fd) {}
    ~parport() override {
        ioctl(fd_, pp_release);
        ::close(fd_);
    }

    void write_data(uint8_t value) override { ioctl(fd_, pp_write_data, &value); }
    uint8_t read_data() override {
        unsigned char v = 0;
        return ioctl(fd_, pp_read_data, &v) == 0 ? v : 0;
    }
    uint8_t read_status() override {
        unsigned char v = 0;
        return ioctl(fd_, pp_read_status, &v) == 0 ? v : 0;
    }
    void write_control(uint8_t value) override {
        const int reverse = (value & control_reverse) ? 1 : 0;
        if (reverse != reverse_) {
            if (ioctl(fd_, pp_data_direction, &reverse) == 0) reverse_ = reverse;
        }
        unsigned char lines = value & control_lines;
        ioctl(fd_, pp_write_control, &lines);
    }

private:
    int fd_;
    int reverse_ = -1;  // not known until first set
};

#endif

}  // namespace

std::string default_lpt_name(uint16_t base) {
    switch (base) {
        case 0x378:
            return "/dev/parport0";
        case 0x278:
            return "/dev/parport1";
        case 0x3BC:
            return "/dev/parport2";
        default:
            return "";
    }
}

std::unique_ptr<parallel_port> open_native_parallel(uint16_t, const char* name, open_status& status) {
    status = open_status::failed;
#if defined(__linux__)
    if (!name || !*name) return nullptr;
    const int fd = ::open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) status = open_status::access_denied;
        return nullptr;
    }
    // Claiming fails on anything but a parport device, and while another
    // program holds the port exclusively.
    if (ioctl(fd, pp_claim) != 0) {
        ::close(fd);
        return nullptr;
    }
    status = open_status::ok;
    return std::make_unique<parport>(fd);
#else
    (void)name;
    return nullptr;
#endif
}

}  // namespace cardrw::platform
