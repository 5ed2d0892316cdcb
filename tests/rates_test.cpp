// set_baud, chk_baud and auto_init against the virtual reader on the
// virtual clock.
#include <functional>

#include "device/device.h"
#include "sim/reader_memory.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

using sim::reader_memory;

// Passes the line on to the virtual reader and notes every frame the host
// sent, with the line rate it went at and the virtual time it ended, whether
// or not the reader could hear it.
class line_log final : public platform::virtual_peer {
public:
    explicit line_log(platform::virtual_peer& reader) : reader_(reader) {}
    struct sent {
        uint32_t rate;
        uint64_t end_us;
        bytes frame;
    };
    std::vector<sent> frames;
    std::function<void()> on_frame;  // after each frame has been noted

    std::vector<uint32_t> rates() const {
        std::vector<uint32_t> r;
        for (auto& f : frames) r.push_back(f.rate);
        return r;
    }
    // When the last byte the reader sent arrives at the host.
    uint64_t last_reply_us = 0;

    void host_byte(uint8_t byte, uint64_t time_us, uint32_t rate, platform::virtual_line& line) override {
        if (framer_.feed(byte)) {
            frames.push_back({rate, time_us, framer_.frame()});
            if (on_frame) on_frame();
        }
        noting_line noted{line, last_reply_us};
        reader_.host_byte(byte, time_us, rate, noted);
    }

    // The start of frame i on the line.
    uint64_t start_us(size_t i) const {
        const sent& f = frames[i];
        return f.end_us - platform::line_time_us(f.frame.size(), f.rate);
    }

private:
    struct noting_line final : platform::virtual_line {
        noting_line(platform::virtual_line& l, uint64_t& last) : line(l), last_us(last) {}
        void send(uint8_t byte, uint64_t arrival_us) override {
            last_us = std::max(last_us, arrival_us);
            line.send(byte, arrival_us);
        }
        platform::virtual_line& line;
        uint64_t& last_us;
    };
    platform::virtual_peer& reader_;
    sim::framer framer_;
};

const bytes status_query = hex("AA B9 00 05 80 00 00 00 00 96");
const bytes version_query = with_bcc(hex("AA B0 00 07 80 00 00 00 00 00 0A"));
const bytes config_read = with_bcc(hex("AA B7 00 07 80 00 00 01 80 00 01"));
bytes config_write(uint8_t v) { return with_bcc({0xAA, 0xB1, 0x00, 0x06, 0x80, 0x00, 0x00, 0x00, 0x00, v}); }

class Rates : public reader_test {
protected:
    Rates() { backend->attach(path, &log); }

    // The reader listens at the rate of config's code, config stored whole.
    void reader_config(uint8_t config) {
        reader.set_rate(reader_memory::rate_of_code(config & 0x0F));
        reader.memory.bytes[reader_memory::config_address] = config;
    }
    void close() {
        EXPECT_EQ(ic_exit(handle), err_ok);
        handle = 0;
    }

    line_log log{link};
};

TEST_F(Rates, SetBaudRewritesTheConfigurationByte) {
    struct row {
        uint8_t before;
        int32_t rate;
        uint8_t written;
    };
    const row rows[] = {
        {0xF4, 38400, 0xF7}, {0xF4, 0, 0x04},      {0x04, 1, 0xF4},      {0x07, 14400, 0x04},
        {0x04, 115200, 0x09}, {0xF8, 1200, 0xF1},  {0x05, 9600, 0x04},   {0x04, -9600, 0x04},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rate);
        reader_config(r.before);
        open(int32_t(reader.rate()));
        const uint64_t start = now_ms();
        EXPECT_EQ(set_baud(handle, r.rate), err_ok);
        EXPECT_GE(now_ms() - start, 2000u);
        EXPECT_EQ(frames(), (std::vector<bytes>{config_read, config_write(r.written)}));
        EXPECT_EQ(reader.memory.config(), r.written);
        // The virtual reader now listens at the new code's rate.
        EXPECT_EQ(reader.rate(), reader_memory::rate_of_code(r.written & 0x0F));
        close();
    }
}

TEST_F(Rates, SetBaudReturnsTheReadersRefusal) {
    struct row {
        const char* fault;
        std::vector<bytes> frames;
    };
    const row rows[] = {
        {"status=0x99@cmd=b7", {config_read}},
        {"status=0x99@cmd=b1", {config_read, config_write(0x08)}},
    };
    open();
    for (const row& r : rows) {
        clear_frames();
        fault(r.fault);
        EXPECT_EQ(set_baud(handle, 57600), -0x99) << r.fault;
        EXPECT_EQ(frames(), r.frames) << r.fault;
        EXPECT_EQ(reader.memory.config(), 0x04);
    }
}

TEST_F(Rates, AfterAcknowledgingANewRateTheReaderListensOnlyAtIt) {
    open(9600);
    ASSERT_EQ(set_baud(handle, 19200), err_ok);
    int16_t state = 0;
    EXPECT_EQ(get_status0(handle, &state), err_timeout);
    close();
    open(19200);
    EXPECT_EQ(get_status0(handle, &state), err_ok);
}

// What chk_baud sends: the plain open's state query at 9600, then the
// version query of each full open. A full open that gets no version falls
// back to one state query in the compatibility build.
std::vector<std::pair<uint32_t, bytes>> search_frames(const std::vector<uint32_t>& tried, bool found) {
    std::vector<std::pair<uint32_t, bytes>> out{{9600, status_query}};
    for (size_t i = 1; i < tried.size(); ++i) {
        out.push_back({tried[i], version_query});
        const bool failed = !found || i + 1 < tried.size();
        if (compat_build && failed) out.push_back({tried[i], status_query});
    }
    return out;
}

TEST_F(Rates, ChkBaudTriesTheRatesInOrder) {
    struct row {
        uint32_t reader_rate;
        int32_t expected;
        std::vector<uint32_t> tried;
    };
    const row rows[] = {
        {9600, 9600, {9600}},
        {38400, 38400, {9600, 115200, 19200, 28800, 38400}},
        {1200, 1200, {9600, 115200, 19200, 28800, 38400, 57600, 4800, 2400, 1200}},
        {14400, err_no_reader, {9600, 115200, 19200, 28800, 38400, 57600, 4800, 2400, 1200}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.reader_rate);
        reader.set_rate(r.reader_rate);
        log.frames.clear();
        EXPECT_EQ(chk_baud(0), r.expected);
        std::vector<std::pair<uint32_t, bytes>> sent;
        for (auto& f : log.frames) sent.push_back({f.rate, f.frame});
        EXPECT_EQ(sent, search_frames(r.tried, r.expected > 0));
        EXPECT_FALSE(backend->is_open(path)) << "chk_baud leaves nothing open";
    }
}

// After the plain open only the state query's time-out passes before the
// next frame; after each failed full open, its time-out and 500 ms.
TEST_F(Rates, ChkBaudPausesHalfASecondAfterEachFailedFullOpen) {
    reader.set_rate(38400);
    ASSERT_EQ(chk_baud(0), 38400);
    const auto& f = log.frames;
    ASSERT_EQ(f.size(), search_frames({9600, 115200, 19200, 28800, 38400}, true).size());
    for (size_t i = 1; i < f.size(); ++i) {
        SCOPED_TRACE(i);
        const uint64_t byte_us = (10'000'000ull + f[i].rate - 1) / f[i].rate;
        const uint64_t gap_us = f[i].end_us - f[i].frame.size() * byte_us - f[i - 1].end_us;
        const bool new_open = f[i].frame == version_query;
        const uint64_t pause_us = new_open && i > 1 ? 500'000 : 0;
        // The time-out ends with the first empty read past 2000 ms; each
        // read waits the multiplier of the open that sent the last frame.
        const uint32_t multiplier = i == 1 ? 200 : device::read_multiplier(int32_t(f[i - 1].rate));
        EXPECT_GT(gap_us, 2'000'000 + pause_us);
        EXPECT_LE(gap_us, 2'000'000 + pause_us + 1000ull * multiplier);
    }
}

// The pause follows the last rate too, before chk_baud gives up.
TEST_F(Rates, ChkBaudPausesAfterTheLastFailedRateBeforeGivingUp) {
    reader.set_rate(14400);
    ASSERT_EQ(chk_baud(0), err_no_reader);
    ASSERT_FALSE(log.frames.empty());
    const auto& last = log.frames.back();
    ASSERT_EQ(last.rate, 1200u);
    const uint64_t gap_us = backend->now_us() - last.end_us;
    // The time-out as above (multiplier 200 at 1200 bit/s), then 500 ms.
    EXPECT_GT(gap_us, 2'500'000u);
    EXPECT_LE(gap_us, 2'700'000u);
}

TEST_F(Rates, ChkBaudOpensPlainlyFirst) {
    EXPECT_EQ(chk_baud(0), 9600);
    const auto& rec = backend->record(path);
    EXPECT_EQ(rec.in_buffer, 1024u);
    EXPECT_EQ(rec.out_buffer, 1024u);
    EXPECT_EQ(rec.last_timeouts.read_interval_ms, 200u);
    EXPECT_EQ(rec.last_timeouts.read_total_multiplier_ms, 200u);
    EXPECT_EQ(rec.last_timeouts.write_total_constant_ms, 200u);
    EXPECT_EQ(rec.last_line.rate, 9600u);
}

TEST_F(Rates, ChkBaudOnAPortInUseFailsAtOnce) {
    open();
    const uint64_t start = now_ms();
    EXPECT_EQ(chk_baud(0), err_access_denied);
    EXPECT_EQ(now_ms(), start);
    EXPECT_TRUE(frames().empty());
}

TEST_F(Rates, ParallelPortIsRefusedForNow) {
    EXPECT_EQ(chk_baud(101), err_port);
    EXPECT_EQ(auto_init(0x378, 1), err_port);
    EXPECT_TRUE(log.frames.empty());
}

TEST_F(Rates, AutoInitSwitchesAReaderAt9600To57600) {
    // The reply the host had last when each frame began.
    std::vector<uint64_t> reply_before;
    log.on_frame = [&] { reply_before.push_back(log.last_reply_us); };
    handle = auto_init(0, 57600);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(log.rates(), (std::vector<uint32_t>{57600, 9600, 9600, 9600, 57600}));
    EXPECT_EQ(frames(), (std::vector<bytes>{status_query, config_read, config_write(0x08), status_query}));
    // After the reader acknowledged its new rate: set_baud's 2000 ms, then
    // 5 ms before the line changes and the last query goes out.
    // (Bytes go out one by one, each rounded up to a microsecond: a frame's
    // start is known to a few microseconds.)
    ASSERT_EQ(reply_before.size(), 5u);
    EXPECT_GE(log.start_us(4) - reply_before[4], 2'005'000u);
    EXPECT_LT(log.start_us(4) - reply_before[4], 2'005'100u);
    // The frames before follow their replies at once.
    for (size_t i = 2; i < 4; ++i) EXPECT_LT(log.start_us(i) - reply_before[i], 100u) << i;
    EXPECT_EQ(reader.rate(), 57600u);
    EXPECT_EQ(reader.memory.config(), 0x08);
    // The handle works at the new rate and keeps the plain open's settings.
    int32_t value = -1;
    EXPECT_EQ(val_read(handle, &value), err_ok);
    EXPECT_EQ(value, 0);
    const auto& rec = backend->record(path);
    EXPECT_EQ(rec.last_line.rate, 57600u);
    EXPECT_EQ(rec.in_buffer, 1024u);
    EXPECT_EQ(rec.last_timeouts.read_total_multiplier_ms, 200u);
}

TEST_F(Rates, AutoInitOutcomes) {
    struct row {
        uint32_t reader_rate;
        int32_t rate;
        int32_t expected;  // 1: a handle
        std::vector<uint32_t> tried;
    };
    const row rows[] = {
        // Already at the rate: one query, nothing changed.
        {19200, 19200, 1, {19200}},
        // Not found: the search tries 9600 twice, then gives up with the port closed.
        {38400, 9600, err_no_reader, {9600, 9600, 115200, 19200, 9600, 57600}},
        // 14400 has no rate code: the reader is set to 9600, the line to
        // 14400 as asked, and the last query gets no answer.
        {19200, 14400, err_timeout, {9600, 9600, 115200, 19200, 19200, 19200, 14400}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rate);
        reader.set_rate(r.reader_rate);
        log.frames.clear();
        const int32_t got = auto_init(0, r.rate);
        EXPECT_EQ(got > 0 ? 1 : got, r.expected);
        EXPECT_EQ(log.rates(), r.tried);
        EXPECT_EQ(backend->is_open(path), got > 0);
        if (got > 0) ic_exit(got);
    }
}

TEST_F(Rates, AutoInitClosesThePortWhenTheLineCannotBeSet) {
    reader.set_rate(19200);
    log.on_frame = [&] { backend->faults(path).fail_set_line = true; };
    EXPECT_EQ(auto_init(0, 9600), err_port);
    EXPECT_EQ(log.frames.size(), 1u);
    EXPECT_FALSE(backend->is_open(path));
}

}  // namespace
}  // namespace cardrw::test
