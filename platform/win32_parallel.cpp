// The parallel port on Windows: the port instructions on its registers.
// Current Windows lets a program use them only when a driver has granted it
// the ports; otherwise the first one faults. Opening therefore probes the
// status register once with the fault caught, and fails when it faults.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace cardrw::platform {

namespace {

#if defined(__i386__)

// Always the DX forms (one byte each), so that a faulting one can be skipped.
uint8_t port_in(uint16_t port) {
    uint8_t v = 0xFF;
    __asm__ volatile("inb %w1, %b0" : "+a"(v) : "d"(port));
    return v;
}
void port_out(uint16_t port, uint8_t v) { __asm__ volatile("outb %b0, %w1" : : "a"(v), "d"(port)); }

std::atomic<DWORD> probing_thread{0};
std::atomic<bool> probe_faulted{false};

// Skips the faulting one-byte port instruction of the probe, on the probing thread only.
LONG CALLBACK skip_probe_fault(EXCEPTION_POINTERS* e) {
    const DWORD code = e->ExceptionRecord->ExceptionCode;
    if ((code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_ACCESS_VIOLATION) &&
        probing_thread.load() == GetCurrentThreadId()) {
        probe_faulted = true;
        e->ContextRecord->Eip += 1;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

bool ports_allowed(uint16_t base) {
    static SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockExclusive(&lock);
    void* handler = AddVectoredExceptionHandler(1, skip_probe_fault);
    bool allowed = false;
    if (handler) {
        probe_faulted = false;
        probing_thread = GetCurrentThreadId();
        port_in(uint16_t(base + 1));
        probing_thread = 0;
        allowed = !probe_faulted;
        RemoveVectoredExceptionHandler(handler);
    }
    ReleaseSRWLockExclusive(&lock);
    return allowed;
}

class port_registers final : public parallel_port {
public:
    explicit port_registers(uint16_t base) : base_(base) {}
    // The port instructions know no owner: nothing to take or give back.
    bool claim(uint32_t) override { return true; }
    void release() override {}
    void write_data(uint8_t value) override { port_out(base_, value); }
    uint8_t read_data() override { return port_in(base_); }
    uint8_t read_status() override { return port_in(uint16_t(base_ + 1)); }
    void write_control(uint8_t value) override { port_out(uint16_t(base_ + 2), value); }

private:
    uint16_t base_;
};

#endif

}  // namespace

std::string default_lpt_name(uint16_t base) {
    switch (base) {
    case 0x378:
        return "LPT1";
    case 0x278:
        return "LPT2";
    case 0x3BC:
        return "LPT3";
    default:
        return "";
    }
}

// The name plays no part: the registers are reached by their addresses.
std::unique_ptr<parallel_port> open_native_parallel(uint16_t base, const char*, open_status& status) {
    status = open_status::failed;
#if defined(__i386__)
    if (!ports_allowed(base)) return nullptr;
    status = open_status::ok;
    return std::make_unique<port_registers>(base);
#else
    (void)base;
    return nullptr;
#endif
}

}  // namespace cardrw::platform
