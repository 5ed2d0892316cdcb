// What the library reports for each way the reader can misbehave.
#include "link/results.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

using Faults = reader_test;

TEST_F(Faults, EachMisbehaviourGivesItsCode) {
    open();
    struct row {
        const char* fault;
        int16_t expected;
    };
    const row rows[] = {
        {"cut=3@cmd=b9", err_timeout},        // the reply stops short
        {"length=2@cmd=b9", err_timeout},     // the length field promises more than comes
        {"garbage@cmd=b9", err_reply_start},  // noise before the reply
        {"late=1990@cmd=b9", err_ok},         // just inside the 2 s first-byte limit
        {"late=2400@cmd=b9", err_timeout},    // past it
        // The compatibility build's status query takes any status as an answer.
        {"status=0x85@cmd=b9", compat_build ? int16_t(0) : int16_t(err_card_type)},
        {"status=0x83@cmd=b9", compat_build ? int16_t(0) : int16_t(-131)},
        {"bcc@cmd=b9", err_bcc},
        {"start=0x5A@cmd=b9", err_reply_start},
        {"silent@cmd=b9", err_timeout},
    };
    for (const row& r : rows) {
        fault(r.fault);
        int16_t state = -1;
        EXPECT_EQ(get_status0(handle, &state), r.expected) << r.fault;
        backend->advance_us(5'000'000);  // let what is left of a bad reply arrive before the next purge
    }
}

TEST_F(Faults, TimeOutsHoldAcrossTheTickCounterWrap) {
    open();
    // 500 ms before the 32-bit millisecond counter wraps.
    const uint64_t wrap_us = (uint64_t(1) << 32) * 1000;
    backend->advance_us(wrap_us - 500'000 - backend->now_us() % wrap_us);
    fault("silent@cmd=b9");
    const uint64_t start = now_ms();
    int16_t state = -1;
    EXPECT_EQ(get_status0(handle, &state), err_timeout);
    EXPECT_GE(now_ms() - start, 2000u);
    EXPECT_LE(now_ms() - start, 2000u + 300u + 50u);
    const uint64_t beep_start = now_ms();
    EXPECT_EQ(dv_beep(handle, 100), 0);
    EXPECT_GE(now_ms() - beep_start, 1000u);
}

TEST_F(Faults, FailedSendsAreRetriedByTheStatusQuery) {
    open();
    backend->faults(path).fail_write = true;
    const uint32_t purges = backend->record(path).purges;
    int16_t state = -1;
    EXPECT_EQ(get_status(handle, &state), err_write);
    EXPECT_EQ(backend->record(path).purges, purges + 3);  // three attempts, each purging first
    EXPECT_EQ(state, -1);
}

}  // namespace
}  // namespace cardrw::test
