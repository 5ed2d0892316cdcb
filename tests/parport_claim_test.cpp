// The parallel port through the system's own backend, with a model of the
// kernel's parport driver behind its device calls: a regular file stands for
// /dev/parportN, claiming it takes an exclusive flock on the open file (so a
// claim waits, in the kernel's way, while any other descriptor, in this
// process or another, holds the port, and closing a descriptor releases its
// claim), register requests on an unclaimed descriptor are refused as the
// kernel refuses them, and behind the registers is a virtual reader at the
// real time. The tests look at the device from outside: its descriptors in
// /proc, and a claim of their own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "device/device.h"
#include "link/parallel.h"
#include "platform/posix_parport.h"
#include "sim/lpt_link.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

namespace parport = platform::parport;

uint64_t now_us() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A claim held from granted to released, in microseconds of the monotonic
// clock, which all processes share.
struct claim_span {
    uint64_t granted = 0;
    uint64_t released = 0;
};

class parport_model {
public:
    parport_model(std::string path, platform::virtual_lpt_peer& peer) : path_(std::move(path)), peer_(peer) {
        active = this;
        parport::set_device_calls(&calls);
    }
    // Waits (a little) for claims the backend gave up on to come to their end.
    ~parport_model() {
        wait_until_closed(std::chrono::seconds(5));
        parport::set_device_calls(nullptr);
        active = nullptr;
    }

    // The backend's descriptors of the device still open.
    size_t descriptors() {
        std::lock_guard lock(m_);
        return fds_.size();
    }
    bool wait_until_closed(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (descriptors() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return descriptors() == 0;
    }
    uint64_t unclaimed_requests() {
        std::lock_guard lock(m_);
        return unclaimed_;
    }
    uint64_t longest_claim_wait_us() {
        std::lock_guard lock(m_);
        return longest_wait_us_;
    }
    std::vector<claim_span> claims() {
        std::lock_guard lock(m_);
        return spans_;
    }

private:
    struct descriptor {
        bool claimed = false;
        bool reverse = false;
        uint64_t granted = 0;
    };

    static int open_device(const char* path, int flags) {
        const int fd = ::open(path, flags);
        if (fd >= 0 && active && active->path_ == path) {
            std::lock_guard lock(active->m_);
            active->fds_[fd] = {};
        }
        return fd;
    }
    static int close_device(int fd) {
        if (active) {
            std::lock_guard lock(active->m_);
            auto it = active->fds_.find(fd);
            if (it != active->fds_.end()) {
                if (it->second.claimed) active->spans_.push_back({it->second.granted, now_us()});
                active->fds_.erase(it);
            }
        }
        return ::close(fd);  // the flock, and with it the claim, goes with the descriptor
    }
    static int request(int fd, unsigned long what, void* arg) {
        parport_model* m = active;
        if (!m) return ::ioctl(fd, what, arg);
        std::unique_lock lock(m->m_);
        auto it = m->fds_.find(fd);
        if (it == m->fds_.end()) {
            lock.unlock();
            return ::ioctl(fd, what, arg);  // not the device: the system answers
        }
        descriptor& d = it->second;
        if (what == parport::get_mode) {
            *static_cast<int*>(arg) = 0;
            return 0;
        }
        if (what == parport::claim) {
            if (d.claimed) return fail(EINVAL);
            lock.unlock();
            const uint64_t start = now_us();
            const int r = flock(fd, LOCK_EX);  // waits while another holds the port, like the kernel
            const int error = errno;
            lock.lock();
            m->longest_wait_us_ = std::max(m->longest_wait_us_, now_us() - start);
            if (r != 0) return fail(error);
            auto again = m->fds_.find(fd);
            if (again == m->fds_.end()) return fail(EBADF);
            again->second.claimed = true;
            again->second.granted = now_us();
            return 0;
        }
        // Everything else needs the claim, as in the kernel.
        if (!d.claimed) {
            ++m->unclaimed_;
            return fail(EINVAL);
        }
        const uint64_t t = now_us();
        unsigned char* byte = static_cast<unsigned char*>(arg);
        if (what == parport::release) {
            m->spans_.push_back({d.granted, t});
            d.claimed = false;
            flock(fd, LOCK_UN);
        } else if (what == parport::data_direction) {
            d.reverse = *static_cast<int*>(arg) != 0;
        } else if (what == parport::write_control) {
            m->peer_.host_control(uint8_t(*byte | (d.reverse ? 0x20 : 0)), t);
        } else if (what == parport::write_data) {
            m->data_ = *byte;
            m->peer_.host_data(*byte, t);
        } else if (what == parport::read_data) {
            *byte = d.reverse ? m->peer_.data_lines(t) : m->data_;
        } else if (what == parport::read_status) {
            *byte = m->peer_.status(t);
        } else {
            return fail(ENOTTY);
        }
        return 0;
    }
    static int fail(int error) {
        errno = error;
        return -1;
    }

    static inline parport_model* active = nullptr;
    static constexpr parport::device_calls calls{open_device, request, close_device};

    std::string path_;
    platform::virtual_lpt_peer& peer_;
    std::mutex m_;
    std::map<int, descriptor> fds_;
    uint8_t data_ = 0;
    uint64_t unclaimed_ = 0;
    uint64_t longest_wait_us_ = 0;
    std::vector<claim_span> spans_;
};

constexpr int16_t base = 0x278;
constexpr int32_t nibble = CARDRW_HANDLE_NIBBLE;
constexpr int32_t byte = CARDRW_HANDLE_BYTE;

// Another program's claim of the port: an exclusive flock on a descriptor of
// its own.
class other_program {
public:
    explicit other_program(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~other_program() { ::close(fd_); }
    bool claim() { return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0; }
    void release() { flock(fd_, LOCK_UN); }

private:
    int fd_;
};

class NativeParport : public ::testing::Test {
protected:
    NativeParport() {
        std::random_device rd;
        dir_ =
            std::filesystem::temp_directory_path() / ("cardrw-parport-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "parport1").string();
        ::close(::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        model_.emplace(path_, lpt_);
        EXPECT_EQ(cardrw_set_lpt_path(base, path_.c_str()), err_ok);
        for (size_t i = 0; i < 144; ++i) reader_.memory.bytes[i] = uint8_t(i * 7 + 3);
    }
    ~NativeParport() override {
        cardrw_set_lpt_path(base, nullptr);
        EXPECT_TRUE(model_->wait_until_closed(std::chrono::seconds(5))) << "a claim given up on never ended";
        model_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void reader_mode(bool byte_mode) {
        reader_.memory.bytes[sim::reader_memory::config_address] = byte_mode ? 0xF4 : 0x04;
    }
    void fault(const std::string& spec) {
        std::string error;
        auto f = sim::parse_fault(spec, error);
        ASSERT_TRUE(f) << error;
        reader_.add_fault(*f);
    }
    // The descriptors of the device open in this process, seen in /proc.
    size_t open_here() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == path_) ++n;
        }
        return n;
    }
    // Whether a claim of another program's would be granted at once.
    bool port_free() {
        other_program p(path_);
        return p.claim();
    }
    // others: descriptors of the device the test itself keeps open.
    void expect_given_back(const std::string& after, size_t others = 0) {
        EXPECT_EQ(model_->descriptors(), 0u) << "the device is still open after " << after;
        EXPECT_EQ(open_here(), others) << "a descriptor of the device is left after " << after;
        EXPECT_TRUE(port_free()) << "the port is still claimed after " << after;
        EXPECT_EQ(model_->unclaimed_requests(), 0u) << "registers were used without the claim by " << after;
    }
    // Reads the reader's first 144 bytes of memory on handle and compares them.
    bool memory_read(int32_t handle) {
        uint8_t got[144] = {};
        return srd_eeprom(handle, 0, 144, got) == err_ok &&
               bytes(got, got + 144) == bytes(reader_.memory.bytes.begin(), reader_.memory.bytes.begin() + 144);
    }

    std::filesystem::path dir_;
    std::string path_;
    sim::reader reader_;
    sim::lpt_link lpt_{reader_};
    std::optional<parport_model> model_;
};

TEST_F(NativeParport, EachExportClaimsThePortAndGivesItBackAtItsEnd) {
    int16_t state = 0;
    const std::tuple<const char*, std::function<bool()>> steps[] = {
        {"ic_init", [] { return ic_init(base, 0) == nibble; }},
        {"a reader-memory read on 6666", [&] { return memory_read(nibble); }},
        {"ic_exit(6666)", [] { return ic_exit(nibble) == err_ok; }},
        {"a state query on 6666 after ic_exit", [&] { return get_status0(nibble, &state) == err_ok; }},
        {"chk_baud", [] { return chk_baud(base) == 0; }},
        {"a failed auto_init",
         [&] {
             fault("bcc@cmd=b9");
             return auto_init(base, 0) == err_port;
         }},
        {"a failed ic_init",
         [&] {
             fault("bcc@cmd=b0");
             fault("bcc@cmd=b9");
             return ic_init(base, 0) == err_port;
         }},
    };
    for (const auto& [what, run] : steps) {
        EXPECT_TRUE(run()) << what;
        expect_given_back(what);
    }
    EXPECT_EQ(model_->claims().size(), std::size(steps) - 1) << "one claim per export that sends a frame";
}

// Each export that meets a held port, with what it takes to fail.
struct held_case {
    const char* name;
    const char* what;
    int32_t (*run)();
};

void PrintTo(const held_case& c, std::ostream* os) { *os << c.what; }

class NativeParportHeld : public NativeParport, public ::testing::WithParamInterface<held_case> {};

TEST_P(NativeParportHeld, APortAnotherProgramHoldsGivesErrPortWithinTheLimit) {
    ASSERT_EQ(ic_init(base, 0), nibble);  // lpt_base names the port
    other_program holder(path_);
    ASSERT_TRUE(holder.claim());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetParam().run(), err_port) << GetParam().what;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(link::lpt_claim_limit - 10));
    EXPECT_LT(waited, std::chrono::milliseconds(link::lpt_claim_limit + 1500))
        << GetParam().what << " waits the claim's limit, no longer";
    EXPECT_LE(model_->descriptors(), 1u) << "one waiting claim at most";
    // When the other program lets go, the claim given up on hands the port
    // back and closes the device; the next export claims it again.
    holder.release();
    EXPECT_TRUE(model_->wait_until_closed(std::chrono::seconds(3)));
    EXPECT_TRUE(port_free());
    int16_t state = 0;
    EXPECT_EQ(get_status0(nibble, &state), err_ok);
    expect_given_back("the export after the other program let go", 1);
}

const held_case held_cases[] = {
    {"ic_init", "ic_init", [] { return ic_init(base, 0); }},
    {"chk_baud", "chk_baud", [] { return chk_baud(base); }},
    {"get_status0", "a state query on 6666",
     [] {
         int16_t state = 0;
         return int32_t(get_status0(nibble, &state));
     }},
};
INSTANTIATE_TEST_SUITE_P(Exports, NativeParportHeld, ::testing::ValuesIn(held_cases),
                         [](const ::testing::TestParamInfo<held_case>& c) { return std::string(c.param.name); });

TEST_F(NativeParport, RetriesOnAHeldPortKeepOneClaimWaiting) {
    other_program holder(path_);
    ASSERT_TRUE(holder.claim());
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(ic_init(base, 1), err_port) << "attempt " << attempt;
        // The claim given up on waits on in the kernel; the retry took it over.
        EXPECT_EQ(model_->descriptors(), 1u) << "attempt " << attempt;
    }
    holder.release();
    EXPECT_TRUE(model_->wait_until_closed(std::chrono::seconds(3)));
    reader_mode(true);
    EXPECT_EQ(ic_init(base, 1), byte);
    expect_given_back("ic_init after the other program let go", 1);
}

TEST_F(NativeParport, TwoThreadsTakeTurnsOnOnePort) {
    reader_mode(true);
    ASSERT_EQ(ic_init(base, 1), byte);
    fault("late=400@cmd=b9");  // the first thread's state query holds the port a while
    int16_t state = -1;
    result first = err_port;
    std::thread holder([&] { first = get_status0(byte, &state); });
    // The second thread starts once the first holds the port.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (port_free() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = std::chrono::steady_clock::now();
    const int32_t second = ic_init(base, 1);  // its opening waits for the first thread's turn
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    EXPECT_EQ(first, err_ok);
    EXPECT_EQ(second, byte);
    EXPECT_GE(waited, std::chrono::milliseconds(200)) << "the opening did not wait for the other thread";
    EXPECT_LT(waited, std::chrono::milliseconds(link::lpt_claim_limit));
    const std::vector<claim_span> spans = model_->claims();
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].released, spans[i].granted) << "claim " << i;
    expect_given_back("the two threads' turns");
}

// What a child process tells of its turns: everything it did succeeded, its
// longest export and longest claim wait, and the claims it held.
struct turn_report {
    bool ok = false;
    uint64_t longest_export_us = 0;
    uint64_t longest_claim_wait_us = 0;
    uint64_t unclaimed_requests = 0;
    uint32_t spans = 0;
    claim_span span[16];
};

TEST_F(NativeParport, TwoProcessesTakeTurnsOnOnePort) {
    constexpr int rounds = 4;
    // Each reader-memory read holds the port a while, so that the two meet.
    fault("late=150@cmd=b7*always");
    int go[2], results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    pid_t children[2] = {};
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child > 0) continue;
        char c = 0;
        turn_report r;
        r.ok = read(go[0], &c, 1) == 1;
        for (int i = 0; i < rounds && r.ok; ++i) {
            const uint64_t t0 = now_us();
            r.ok = ic_init(base, 0) == nibble;
            const uint64_t t1 = now_us();
            r.ok = r.ok && memory_read(nibble);
            const uint64_t t2 = now_us();
            r.ok = r.ok && ic_exit(nibble) == err_ok;
            r.longest_export_us = std::max({r.longest_export_us, t1 - t0, t2 - t1});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the application's own work
        }
        r.longest_claim_wait_us = model_->longest_claim_wait_us();
        r.unclaimed_requests = model_->unclaimed_requests();
        const std::vector<claim_span> spans = model_->claims();
        r.spans = uint32_t(std::min(spans.size(), std::size(r.span)));
        std::copy_n(spans.begin(), r.spans, r.span);
        const bool sent = write(results[1], &r, sizeof r) == ssize_t(sizeof r);
        _exit(sent ? 0 : 1);
    }
    close(go[0]);
    close(results[1]);
    ASSERT_EQ(write(go[1], "gg", 2), 2);  // both start at once
    close(go[1]);
    std::vector<turn_report> reports;
    for (turn_report r; read(results[0], &r, sizeof r) == ssize_t(sizeof r);) reports.push_back(r);
    close(results[0]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(reports.size(), 2u);
    uint64_t longest_wait = 0;
    for (const turn_report& r : reports) {
        EXPECT_TRUE(r.ok) << "every ic_init and reader-memory read of a child succeeds";
        EXPECT_EQ(r.spans, 2u * rounds) << "a claim for each ic_init and each read";
        EXPECT_LT(r.longest_export_us, uint64_t(link::lpt_claim_limit) * 1000) << "no export waits past the limit";
        EXPECT_LT(r.longest_claim_wait_us, uint64_t(link::lpt_claim_limit) * 1000);
        EXPECT_EQ(r.unclaimed_requests, 0u);
        longest_wait = std::max(longest_wait, r.longest_claim_wait_us);
    }
    EXPECT_GE(longest_wait, 20'000u) << "the two never met: the test shows no turn-taking";
    // The kernel's claim is exclusive: no claim of one overlaps one of the other.
    for (uint32_t i = 0; i < reports[0].spans; ++i)
        for (uint32_t j = 0; j < reports[1].spans; ++j) {
            const claim_span& a = reports[0].span[i];
            const claim_span& b = reports[1].span[j];
            EXPECT_TRUE(a.released <= b.granted || b.released <= a.granted) << "claims " << i << " and " << j;
        }
    expect_given_back("the two processes' turns");
}

}  // namespace
}  // namespace cardrw::test
