// Parallel ports of the virtual backend: the registers pass to a peer, and
// every access moves the virtual clock on.
#include "platform/virtual_serial.h"

namespace cardrw::platform {

class virtual_lpt_port final : public parallel_port {
public:
    using lpt_device = virtual_backend::lpt_device;
    virtual_lpt_port(virtual_backend& owner, lpt_device& dev) : owner_(owner), dev_(dev) {
        ++dev_.record.opens;
        ++dev_.record.open_now;
    }
    ~virtual_lpt_port() override {
        release();
        --dev_.record.open_now;
    }

    // The port is this process's one at a time, and not at all while another
    // program holds it.
    bool claim(uint32_t limit_ms) override {
        if (claimed_) return true;
        if (dev_.held_elsewhere || dev_.record.claimed) {
            owner_.now_us_ += uint64_t(limit_ms) * 1000;
            set_last_error("claiming the port: another program holds it (waited " + std::to_string(limit_ms) + " ms)");
            return false;
        }
        claimed_ = dev_.record.claimed = true;
        ++dev_.record.claims;
        return true;
    }
    void release() override {
        if (claimed_) dev_.record.claimed = false;
        claimed_ = false;
    }

    void write_data(uint8_t value) override {
        const uint64_t t = tick();
        dev_.record.data = value;
        if (dev_.peer) dev_.peer->host_data(value, t);
    }
    // With control bit 5 clear, or with no peer, this returns the byte last written; with 0x20
    // set, the peer supplies the lines.
    uint8_t read_data() override {
        const uint64_t t = tick();
        // With the lines turned to output the host reads back its own byte.
        if (!(dev_.record.control & 0x20) || !dev_.peer) return dev_.record.data;
        return dev_.peer->data_lines(t);
    }
    uint8_t read_status() override {
        const uint64_t t = tick();
        ++dev_.record.status_reads;
        return dev_.peer ? dev_.peer->status(t) : 0x00;
    }
    void write_control(uint8_t value) override {
        const uint64_t t = tick();
        dev_.record.control = value;
        ++dev_.record.control_writes;
        if (dev_.peer) dev_.peer->host_control(value, t);
    }

private:
    uint64_t tick() {
        if (!claimed_) ++dev_.record.unclaimed_accesses;
        return owner_.now_us_ += virtual_backend::register_access_us;
    }

    virtual_backend& owner_;
    lpt_device& dev_;
    bool claimed_ = false;
};

// Attaching again swaps only the peer; the record of an existing port carries on. The peer stays
// the caller's.
void virtual_backend::attach_parallel(const std::string& name, virtual_lpt_peer* peer) {
    lpt_devices_[name].peer = peer;
}

// The record goes with the entry, so read it before detaching.
void virtual_backend::detach_parallel(const std::string& name) { lpt_devices_.erase(name); }

void virtual_backend::hold_parallel(const std::string& name, bool held) {
    auto it = lpt_devices_.find(name);
    if (it != lpt_devices_.end()) it->second.held_elsewhere = held;
}

const virtual_lpt_record& virtual_backend::parallel_record(const std::string& name) {
    // An unknown name gets this shared empty record, so asking does not create a port.
    static const virtual_lpt_record none{};
    auto it = lpt_devices_.find(name);
    return it == lpt_devices_.end() ? none : it->second.record;
}

std::unique_ptr<parallel_port> virtual_backend::open_parallel(uint16_t, const char* name, open_status& status) {
    auto it = lpt_devices_.find(name ? name : "");
    if (it == lpt_devices_.end()) {
        status = open_status::failed;
        return nullptr;
    }
    status = open_status::ok;
    return std::make_unique<virtual_lpt_port>(*this, it->second);
}

}  // namespace cardrw::platform
