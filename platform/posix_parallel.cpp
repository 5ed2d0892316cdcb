// The parallel port on Linux: the parport device (/dev/parportN), whose
// register ioctls need no I/O privilege, only access to the device file.
//
// The device is shared: a program claims the port (PPCLAIM) for its
// transfers and releases it after, and the kernel makes a claim of a port
// that another program holds wait until that program lets go, for as long
// as it takes. Here the claim is made on a thread of its own, which the
// claiming caller waits for only up to its limit. A claim given up on stays
// in the kernel's queue; when it is granted later, its thread hands the port
// straight back and closes the device, unless a later opening of the same
// device has taken the waiting claim over. So at most one thread waits per
// device, however often the callers retry.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/posix_parport.h"

namespace cardrw::platform {

#if defined(__linux__)

namespace parport {

namespace {

const device_calls system_calls{
    [](const char* path, int flags) { return ::open(path, flags); },
    [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
    [](int fd) { return ::close(fd); },
};

std::atomic<const device_calls*> installed{nullptr};

}  // namespace

const device_calls& calls() {
    const device_calls* c = installed.load(std::memory_order_acquire);
    return c ? *c : system_calls;
}

void set_device_calls(const device_calls* c) { installed.store(c, std::memory_order_release); }

}  // namespace parport

namespace {

constexpr uint8_t control_reverse = 0x20;
// The control lines the device lets a program set: strobe, auto feed,
// initialise, select in. The direction bit goes through its own request.
constexpr uint8_t control_lines = 0x0F;

int request(int fd, unsigned long what, void* arg = nullptr) { return parport::calls().ioctl(fd, what, arg); }

std::string system_reason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

// One open descriptor of a parport device and its claim.
struct device_state {
    std::string name;
    int fd = -1;
    bool waiting = false;  // a thread is in the kernel's claim
    bool granted = false;  // the port is claimed on fd
    bool in_use = true;    // a port object has fd; when not, the waiting thread closes it
    int error = 0;         // why the last claim failed
    std::condition_variable changed;
};

// The claims of this process. Never destroyed: a claiming thread may still be
// waiting in the kernel when the process ends.
struct claim_registry {
    std::mutex lock;
    // Devices whose claim was given up on while still waiting, by name.
    std::map<std::string, std::shared_ptr<device_state>> abandoned;
};

claim_registry& registry() {
    static claim_registry* r = new claim_registry;
    return *r;
}

// Closes a device nobody uses any more. Called with the registry's lock held.
void finish(const std::shared_ptr<device_state>& d) {
    if (d->granted) request(d->fd, parport::release);
    d->granted = false;
    parport::calls().close(d->fd);
    d->fd = -1;
}

// The claiming thread: waits in the kernel for the port, then tells the
// caller, or hands the port back when nobody waits for it any more.
void wait_for_claim(std::shared_ptr<device_state> d) {
    int r = 0;
    do r = request(d->fd, parport::claim);
    while (r != 0 && errno == EINTR);
    const int error = r == 0 ? 0 : errno;
    claim_registry& reg = registry();
    std::lock_guard lock(reg.lock);
    d->waiting = false;
    d->granted = r == 0;
    d->error = error;
    if (!d->in_use) {
        auto it = reg.abandoned.find(d->name);
        if (it != reg.abandoned.end() && it->second == d) reg.abandoned.erase(it);
        finish(d);
    }
    d->changed.notify_all();
}

// A claiming thread may outlive its caller in the kernel's wait: from the
// first claim on the library stays loaded (a dlclose leaves it mapped), so
// that the thread never returns into code that is gone.
void keep_library_loaded() {
    static std::once_flag once;
    static const char anchor = 0;
    std::call_once(once, [] {
        Dl_info info{};
        if (dladdr(&anchor, &info) && info.dli_fname) dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

// Starts the claiming thread with every signal blocked, so that it never
// takes a signal meant for the application's own threads.
bool start_claim(const std::shared_ptr<device_state>& d) {
    keep_library_loaded();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread(wait_for_claim, d).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

class parport_device final : public parallel_port {
public:
    explicit parport_device(std::shared_ptr<device_state> d) : d_(std::move(d)), fd_(d_->fd) {}
    ~parport_device() override {
        claim_registry& reg = registry();
        std::lock_guard lock(reg.lock);
        d_->in_use = false;
        if (d_->waiting)
            reg.abandoned[d_->name] = d_;  // its thread closes the device, or a later opening takes it over
        else
            finish(d_);
    }

    bool claim(uint32_t limit_ms) override {
        claim_registry& reg = registry();
        std::unique_lock lock(reg.lock);
        if (d_->granted) return true;
        if (!d_->waiting) {
            d_->waiting = true;
            if (!start_claim(d_)) {
                d_->waiting = false;
                set_last_error("claiming the port: no thread to wait in");
                return false;
            }
        }
        if (!d_->changed.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return !d_->waiting; })) {
            set_last_error("claiming the port: another program holds it (waited " + std::to_string(limit_ms) + " ms)");
            return false;
        }
        if (!d_->granted) set_last_error(system_reason("claiming the port", d_->error));
        return d_->granted;
    }
    void release() override {
        std::lock_guard lock(registry().lock);
        if (d_->granted) request(fd_, parport::release);
        d_->granted = false;
    }

    void write_data(uint8_t value) override { request(fd_, parport::write_data, &value); }
    uint8_t read_data() override {
        unsigned char v = 0;
        return request(fd_, parport::read_data, &v) == 0 ? v : 0;
    }
    uint8_t read_status() override {
        unsigned char v = 0;
        return request(fd_, parport::read_status, &v) == 0 ? v : 0;
    }
    void write_control(uint8_t value) override {
        int reverse = (value & control_reverse) ? 1 : 0;
        if (reverse != reverse_) {
            if (request(fd_, parport::data_direction, &reverse) == 0) reverse_ = reverse;
        }
        unsigned char lines = value & control_lines;
        request(fd_, parport::write_control, &lines);
    }

private:
    std::shared_ptr<device_state> d_;
    int fd_;
    int reverse_ = -1;  // not known until first set
};

}  // namespace

#endif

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
    {
        // A claim of this device still waiting in the kernel is taken over.
        claim_registry& reg = registry();
        std::lock_guard lock(reg.lock);
        auto it = reg.abandoned.find(name);
        if (it != reg.abandoned.end()) {
            std::shared_ptr<device_state> d = std::move(it->second);
            reg.abandoned.erase(it);
            d->in_use = true;
            status = open_status::ok;
            return std::make_unique<parport_device>(std::move(d));
        }
    }
    const int fd = parport::calls().open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) status = open_status::access_denied;
        set_last_error(system_reason("open", error));
        return nullptr;
    }
    // Anything but a parport device refuses the mode query, which needs no claim.
    int mode = 0;
    if (request(fd, parport::get_mode, &mode) != 0) {
        set_last_error(system_reason("not a parport device", errno));
        parport::calls().close(fd);
        return nullptr;
    }
    auto d = std::make_shared<device_state>();
    d->name = name;
    d->fd = fd;
    status = open_status::ok;
    return std::make_unique<parport_device>(std::move(d));
#else
    (void)name;
    return nullptr;
#endif
}

}  // namespace cardrw::platform
