// The frame trace: what the callback sees of frames, codes and failures.
#include "link/trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cardrw.h"
#include "sim/cards.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

// Records trace events through the library's callback and checks them against known frames. A
// trace_recorder registers itself when built and unregisters when destroyed, and its callback
// copies each event into an event_copy, so tests can inspect events after the callback has
// returned. The fixture tests drive a simulated reader, inserting a card and opening the port
// before recording so that the frames of the open stay out of the list. The last two tests use no
// simulated reader: they cover the parallel port and a real failed open.
struct event_copy {
    int32_t direction;
    std::string port, operation, text;
    bytes data, hidden;
    int32_t result;
};

// Collects the events of the trace while it lives.
class trace_recorder {
public:
    // The library holds a pointer to this object until the trace is cleared, so the destructor
    // must clear it. It clears whatever trace is set, so two recorders should not overlap.
    trace_recorder() { cardrw_set_trace(record, this); }
    ~trace_recorder() { cardrw_set_trace(nullptr, nullptr); }
    std::vector<event_copy> events;

private:
    // The library takes a plain function pointer, hence a static member; the context pointer leads
    // back to the recorder.
    static void CARDRW_CALL record(void* context, const cardrw_trace_event* e) {
        auto* self = static_cast<trace_recorder*>(context);
        // data and hidden are parallel arrays of e->size bytes: hidden holds one flag for the data
        // byte at the same index.
        self->events.push_back({e->direction, e->port, e->operation, e->text, bytes(e->data, e->data + e->size),
                                bytes(e->hidden, e->hidden + e->size), e->result});
    }
};

// A code no card holds by default, so that its bytes stand out in a trace.
const bytes code = hex("C3 5A 96 69 C3 5A 96 69 C3 5A 96 69 C3 5A 96 69");

class Trace : public reader_test {
protected:
    // A failed ASSERT here leaves only this helper, not the calling test, which goes on without a
    // card.
    void insert(const std::string& chip) {
        auto card = sim::make_card(chip);
        ASSERT_TRUE(card) << chip;
        reader.insert(std::move(card));
    }
};

// Each row is one export that sends or receives a code or key, with the card it needs. The return
// values are ignored: most compares fail with this code, and only the traced frames matter. A new
// export of this kind needs a row here.
TEST_F(Trace, NoCodeOrKeyByteOfAnyCodeExportReachesTheCallback) {
    using call = std::function<int16_t(int32_t)>;
    struct row {
        const char* chip;
        const char* name;
        call run;
    };
    // Each call takes as many bytes as its length argument says from the start of this 16-byte
    // pattern.
    const uint8_t* c = code.data();
    const row rows[] = {
        {"sle4442", "csc_4442", [&](int32_t h) { return csc_4442(h, 3, c); }},
        {"sle4442", "wsc_4442", [&](int32_t h) { return wsc_4442(h, 3, c); }},
        {"sle4442", "rsc_4442",
         [&](int32_t h) {
             uint8_t b[3];
             return rsc_4442(h, 3, b);
         }},
        {"2042", "csc_2042", [&](int32_t h) { return csc_2042(h, 3, c); }},
        {"2042", "wsc_2042", [&](int32_t h) { return wsc_2042(h, 3, c); }},
        {"2042", "rsc_2042",
         [&](int32_t h) {
             uint8_t b[3];
             return rsc_2042(h, 3, b);
         }},
        {"sle4428", "csc_4428", [&](int32_t h) { return csc_4428(h, 2, c); }},
        {"sle4428", "wsc_4428", [&](int32_t h) { return wsc_4428(h, 2, c); }},
        {"sle4428", "rsc_4428",
         [&](int32_t h) {
             uint8_t b[2];
             return rsc_4428(h, 2, b);
         }},
        {"sle4404", "csc_4404", [&](int32_t h) { return csc_4404(h, 2, c); }},
        {"sle4404", "wsc_4404", [&](int32_t h) { return wsc_4404(h, 2, c); }},
        {"sle4404", "rsc_4404",
         [&](int32_t h) {
             uint8_t b[2];
             return rsc_4404(h, 2, b);
         }},
        {"sle4404", "cesc_4404", [&](int32_t h) { return cesc_4404(h, 4, c); }},
        {"sle4404", "wesc_4404", [&](int32_t h) { return wesc_4404(h, 4, c); }},
        {"sle4404", "resc_4404",
         [&](int32_t h) {
             uint8_t b[4];
             return resc_4404(h, 4, b);
         }},
        {"sle4406", "csc_4406", [&](int32_t h) { return csc_4406(h, 3, c); }},
        {"sle4406", "wsc_4406", [&](int32_t h) { return wsc_4406(h, 3, c); }},
        {"sle4406", "rsc_4406",
         [&](int32_t h) {
             uint8_t b[3];
             return rsc_4406(h, 3, b);
         }},
        {"1608", "csc_1608", [&](int32_t h) { return csc_1608(h, 1, 3, 0, c); }},
        {"1608", "wsc_1608", [&](int32_t h) { return wsc_1608(h, 1, 3, 1, c); }},
        {"1608", "rsc_1608",
         [&](int32_t h) {
             uint8_t b[3];
             return rsc_1608(h, 1, 3, 0, b);
         }},
        {"1608", "init_auth_1608", [&](int32_t h) { return init_auth_1608(h, 16, c); }},
        {nullptr, "cmp_dvsc", [&](int32_t h) { return cmp_dvsc(h, 3, c); }},
        {nullptr, "swr_dvsc", [&](int32_t h) { return swr_dvsc(h, 3, c); }},
        {nullptr, "srd_dvsc",
         [&](int32_t h) {
             uint8_t b[3];
             return srd_dvsc(h, 3, b);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Rows share the fixture, so the previous row's port is closed and its card removed before
        // the next is set up.
        if (handle > 0) ic_exit(handle);
        reader.remove();
        // Rows without a chip use the reader's own memory and run with no card inserted.
        if (r.chip) insert(r.chip);
        open();
        // Created after open(), or the frames of opening would be recorded and fail the name check
        // below.
        trace_recorder trace;
        r.run(handle);
        size_t frames = 0;
        for (const event_copy& e : trace.events) {
            if (e.direction == CARDRW_TRACE_ERROR) continue;
            // A prefix match, because nested operations are joined with '>' and may follow the
            // export's name.
            EXPECT_EQ(e.operation.rfind(r.name, 0), 0u) << e.text;
            // Behind a command's address or a reply's header every byte,
            // the block check included, is hidden and zero.
            const size_t start = e.direction == CARDRW_TRACE_OUT ? 9 : 4;
            for (size_t i = 0; i < e.data.size(); ++i) {
                EXPECT_EQ(e.hidden[i], i >= start ? 1 : 0) << i << ": " << e.text;
                if (i >= start) {
                    EXPECT_EQ(e.data[i], 0) << i << ": " << e.text;
                }
            }
            // Two overlapping pairs are searched, so a fragment of the pattern that starts at an
            // odd offset is found as well.
            EXPECT_EQ(e.text.find("C3 5A"), std::string::npos) << e.text;
            EXPECT_EQ(e.text.find("5A 96"), std::string::npos) << e.text;
            ++frames;
        }
        // A command and its reply make two frames. Without this check a call that sent nothing
        // would pass the loop above untested.
        EXPECT_GE(frames, 2u) << "the call was not traced";
    }
}

TEST_F(Trace, OtherFramesShowEveryByteWithDirectionPortAndOperation) {
    insert("sle4442");
    open();
    trace_recorder trace;
    uint8_t data[4];
    ASSERT_EQ(srd_4442(handle, 0, 4, data), 0);
    ASSERT_EQ(trace.events.size(), 2u);
    const event_copy& out = trace.events[0];
    const event_copy& in = trace.events[1];
    EXPECT_EQ(out.direction, CARDRW_TRACE_OUT);
    // The expected bytes stop before the block check, which with_bcc appends.
    EXPECT_EQ(out.data, with_bcc(hex("AA 61 00 07 79 00 00 00 00 00 04")));
    EXPECT_EQ(in.direction, CARDRW_TRACE_IN);
    EXPECT_EQ(in.data, with_bcc(hex("55 00 00 04 A2 13 10 91")));
    EXPECT_EQ(in.result, 0);
    for (const event_copy& e : trace.events) {
        EXPECT_EQ(e.port, path);
        EXPECT_EQ(e.operation, "srd_4442");
        // The hidden flags must be as many as the data bytes, and all zero.
        EXPECT_EQ(e.hidden, bytes(e.data.size(), 0));
    }
    EXPECT_NE(in.text.find(" in " + path + " srd_4442: 55 00 00 04 A2 13 10 91"), std::string::npos) << in.text;
}

TEST_F(Trace, ACodeExportCalledInsideAnotherIsHiddenAndNamedByBoth) {
    insert("sle4442");
    open();
    trace_recorder trace;
    {
        // Stands for an export that calls another. Its scope puts its own name first, giving
        // "exp_dis>csc_4442", and the hiding must still apply to the inner call.
        link::operation_scope outer("exp_dis");
        csc_4442(handle, 3, code.data());
    }
    ASSERT_EQ(trace.events.size(), 2u);
    EXPECT_EQ(trace.events[0].operation, "exp_dis>csc_4442");
    EXPECT_EQ(trace.events[0].text.find("C3 5A 96"), std::string::npos) << trace.events[0].text;
    // Index 9 is the first byte behind the nine bytes of command header and address, so it is the
    // first code byte.
    EXPECT_EQ(trace.events[0].hidden[9], 1);
}

TEST_F(Trace, AReplyTimeOutAndAFailedReadAreTracedWithTheirReasons) {
    open();
    trace_recorder trace;
    int16_t state = 0;
    fault("silent@cmd=b9");
    EXPECT_EQ(get_status0(handle, &state), err_timeout);
    // A reply that never comes still yields a second event: it has no data and carries the timeout
    // as its result.
    ASSERT_EQ(trace.events.size(), 2u);
    EXPECT_EQ(trace.events[1].result, err_timeout);
    EXPECT_TRUE(trace.events[1].data.empty());
    EXPECT_NE(trace.events[1].text.find("-> -132 err_timeout"), std::string::npos) << trace.events[1].text;

    // Emptied so that the count and the indexes below refer to the next call alone.
    trace.events.clear();
    backend->faults(path).fail_read = true;
    EXPECT_EQ(get_status0(handle, &state), err_read);
    // Switched off before the ASSERT below, which would leave the test early.
    backend->faults(path).fail_read = false;
    ASSERT_EQ(trace.events.size(), 3u);  // the frame out, the failed read, what arrived (nothing)
    EXPECT_EQ(trace.events[1].direction, CARDRW_TRACE_ERROR);
    EXPECT_EQ(trace.events[1].result, err_read);
    EXPECT_NE(trace.events[1].text.find("read failed: read: the virtual device fails its reads"), std::string::npos)
        << trace.events[1].text;
    EXPECT_NE(trace.events[2].text.find("-> -128 err_read"), std::string::npos) << trace.events[2].text;
}

TEST_F(Trace, NothingReachesACallbackOnceTheTraceIsOff) {
    open();
    std::vector<event_copy> seen;
    {
        trace_recorder trace;
        dv_beep(handle, 1);
        // Copied out because the recorder and its list end with this block.
        seen = trace.events;
    }
    EXPECT_EQ(seen.size(), 2u);
    trace_recorder later;
    // The recorder is still alive here, so an empty list proves that clearing the trace stops the
    // events, not the recorder's destruction.
    cardrw_set_trace(nullptr, nullptr);
    dv_beep(handle, 1);
    EXPECT_TRUE(later.events.empty());
}

TEST(TraceOfParallelPort, AFrameToTheParallelPortIsTracedWithItsPort) {
    std::vector<event_copy> events;
    {
        trace_recorder trace;
        // The result is ignored and only the first event is checked: the outgoing frame is traced
        // whatever becomes of it.
        dv_beep(CARDRW_HANDLE_NIBBLE, 1);
        events = trace.events;
    }
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].direction, CARDRW_TRACE_OUT);
    EXPECT_EQ(events[0].port, "parallel port");
    EXPECT_EQ(events[0].operation, "dv_beep");
    EXPECT_EQ(events[0].data, with_bcc(hex("AA B4 00 07 80 00 00 00 00 00 01")));
}

// The real backend: the system's reason for a failed open.
TEST(TraceOfOpen, AFailedOpenShowsTheSystemsReason) {
    const char* device =
#ifdef _WIN32
        "\\\\.\\COM200";
#else
        "/dev/cardrw-no-such-device";
#endif
    // Maps port 0 to a path that does not exist, so that ic_init reaches the system's open call
    // and fails there.
    ASSERT_EQ(cardrw_set_port_path(0, device), 0);
    std::vector<event_copy> events;
    {
        trace_recorder trace;
        EXPECT_EQ(ic_init(0, 9600), err_port);
        events = trace.events;
    }
    // Undone before the ASSERT, which would return early and leave later tests with the mapping.
    cardrw_set_port_path(0, nullptr);
    ASSERT_EQ(events.size(), 1u);
    const event_copy& e = events[0];
    EXPECT_EQ(e.direction, CARDRW_TRACE_ERROR);
    EXPECT_EQ(e.port, device);
    EXPECT_EQ(e.operation, "ic_init");
    EXPECT_EQ(e.result, err_port);
#ifdef _WIN32
    EXPECT_NE(e.text.find("CreateFile: "), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("(error 2)"), std::string::npos) << e.text;
#else
    // The expected wording comes from strerror itself, so the check does not depend on the
    // system's message text.
    EXPECT_NE(e.text.find(std::string("open: ") + std::strerror(ENOENT) + " (errno 2)"), std::string::npos) << e.text;
#endif
}

}  // namespace
}  // namespace cardrw::test
