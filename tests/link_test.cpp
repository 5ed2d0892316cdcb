/*
 * Checks the checksum helpers, the byte layout of request frames, the receive routines and the
 * delay. The receive tests queue a scripted answer in peer.replies, send one fixed request through
 * send_and_receive and compare the result code, the buffer and sometimes the time passed. Time is
 * read from the backend's own clock, which a test can also move forward. Bytes left over from one
 * exchange could disturb the next, so tests that loop over several replies either read each one
 * whole or let the rest arrive before the next send purges it.
 */
#include "link/frame.h"
#include "link/transport.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

// The checksum is the XOR of the bytes: 01 ^ 02 ^ 04 = 07. ck_bcc counts the checksum byte in its
// length, so good data gives 0, while a last byte of 06 leaves 01 and gives the positive code 118.
// A zero or negative length gives 0 even for the bad bytes.
TEST(Bcc, ComputesAndChecks) {
    const uint8_t data[] = {0x01, 0x02, 0x04, 0x07};
    const uint8_t bad[] = {0x01, 0x02, 0x04, 0x06};
    EXPECT_EQ(cr_bcc(0, data), 0);
    EXPECT_EQ(cr_bcc(-5, data), 0);
    EXPECT_EQ(cr_bcc(3, data), 0x07);
    EXPECT_EQ(ck_bcc(4, data), 0);
    EXPECT_EQ(ck_bcc(4, bad), 118);
    EXPECT_EQ(ck_bcc(0, bad), 0);
    EXPECT_EQ(ck_bcc(-1, bad), 0);
}

// A frame is AA, the command, a two-byte length, the body and the checksum. In the first one the
// length 5 covers 80 00 00 00 00, and the checksum takes in the start byte too: AA ^ B9 ^ 05 ^ 80
// = 96.
TEST(Frame, BuildsTheThreeForms) {
    uint8_t f[32];
    size_t n = link::build_bare(f, 0xB9, 0x80, 0);
    EXPECT_EQ(to_hex(bytes(f, f + n)), "AA B9 00 05 80 00 00 00 00 96");
    n = link::build_read(f, 0x61, 0x7A, 1, 1);
    EXPECT_EQ(to_hex(bytes(f, f + n)), "AA 61 00 07 7A 00 00 00 01 00 01 B6");
    const uint8_t data[] = {0x30};
    n = link::build_write(f, 0x60, 0x7A, 1, data, 1);
    EXPECT_EQ(bytes(f, f + n), with_bcc(hex("AA 60 00 06 7A 00 00 00 01 30")));
    // Address and count differ in both of their bytes here, so a swap of the two values or of
    // their byte order would show; both go out high byte first.
    n = link::build_read(f, 0xB7, 0x80, 0x0180, 0x0102);
    EXPECT_EQ(bytes(f, f + n), with_bcc(hex("AA B7 00 07 80 00 00 01 80 01 02")));
}

// The receive routines against a peer that answers with scripted bytes.
class Receive : public scripted_reader_test {
protected:
    result send_and_receive(link::receiver how, uint8_t* reply, size_t size) {
        uint8_t f[16];
        size_t n = link::build_bare(f, 0xB9, 0x80, 0);
        // A failed send returns at once and no receiver runs, which is how a write error reaches
        // the caller.
        if (result r = link::send_frame(handle, int16_t(n), f)) return r;
        switch (how) {
            case link::receiver::reply: return link::receive_reply(handle, reply, size);
            case link::receiver::long_reply: return link::receive_long_reply(handle, reply, size);
            default: return link::receive_block_reply(handle, reply, size);
        }
    }
};

// No reply is queued, so the wait runs to its limit: 2000 to 2350 ms for the short receiver, 8000
// to 8350 ms for the long one.
TEST_F(Receive, SilentReaderTimesOutAfterTheFirstByteLimit) {
    struct row {
        link::receiver how;
        uint64_t limit_ms;
    };
    for (row r : {row{link::receiver::reply, 2000}, row{link::receiver::long_reply, 8000}}) {
        uint8_t reply[160];
        const uint64_t start = backend->now_ms();
        EXPECT_EQ(send_and_receive(r.how, reply, sizeof reply), err_timeout);
        const uint64_t waited = backend->now_ms() - start;
        EXPECT_GE(waited, r.limit_ms);
        EXPECT_LE(waited, r.limit_ms + 300 + 50);  // one more empty read of up to 300 ms at 9600
    }
}

// The 7 bytes are 4 of header, 2 of data and the checksum. The high length byte 01 does not count
// towards the size, but it is still part of the checksum.
TEST_F(Receive, ShortReplyUsesOnlyTheLowLengthByte) {
    // Length bytes 01 02: receive_reply takes 2 data bytes and checks 7 bytes.
    bytes reply_bytes = with_bcc(hex("55 00 01 02 11 22"));
    peer.replies.push_back({reply_bytes});
    uint8_t reply[160] = {};
    EXPECT_EQ(send_and_receive(link::receiver::reply, reply, sizeof reply), err_ok);
    EXPECT_EQ(bytes(reply, reply + 7), reply_bytes);
}

// Length 01 02 is 0x0102 = 258 data bytes, 263 with header and checksum, hence the larger buffer
// of 400.
TEST_F(Receive, LongAndBlockRepliesUseTheFullLength) {
    for (auto how : {link::receiver::long_reply, link::receiver::block_reply}) {
        bytes body = hex("55 00 01 02");
        for (int i = 0; i < 258; ++i) body.push_back(uint8_t(i));
        bytes reply_bytes = with_bcc(body);
        peer.replies.push_back({reply_bytes});
        std::vector<uint8_t> reply(400);
        EXPECT_EQ(send_and_receive(how, reply.data(), reply.size()), err_ok);
        EXPECT_EQ(bytes(reply.begin(), reply.begin() + long(reply_bytes.size())), reply_bytes);
    }
}

TEST_F(Receive, ReportsBadStartBadBccAndOverflow) {
    struct row {
        const char* reply;
        link::receiver how;
        result expected;
    };
    // The 5A replies carry a correct checksum, so only their start byte is wrong. In the others
    // the XOR of the first five bytes is 53, not the 00 sent.
    const row rows[] = {
        {"5A 00 00 00 5A", link::receiver::reply, err_reply_start},
        {"5A 00 00 00 5A", link::receiver::block_reply, err_reply_start},
        {"55 00 00 01 07 00", link::receiver::reply, err_bcc},
        {"55 00 00 01 07 00", link::receiver::long_reply, err_bcc},
        {"55 00 00 01 07 00", link::receiver::block_reply, err_bcc},
    };
    for (const row& r : rows) {
        peer.replies.push_back({hex(r.reply)});
        uint8_t reply[160] = {};
        EXPECT_EQ(send_and_receive(r.how, reply, sizeof reply), r.expected) << r.reply;
        // What was received stays in the buffer.
        EXPECT_EQ(reply[0], hex(r.reply)[0]);
        backend->advance_us(100'000);  // let the unread rest arrive, for the next purge
    }
}

// The reply is 4 + 16 + 1 = 21 bytes, but the receiver is told it has room for 12. The header and
// the data bytes A0 to A7 fit; the four EE bytes behind them must stay untouched.
TEST_F(Receive, ReplyLongerThanTheBufferIsReadButNotStoredPastIt) {
    for (auto how : {link::receiver::reply, link::receiver::long_reply, link::receiver::block_reply}) {
        bytes body = hex("55 00 00 10");
        for (int i = 0; i < 16; ++i) body.push_back(uint8_t(0xA0 + i));
        peer.replies.push_back({with_bcc(body)});
        uint8_t reply[12 + 4];
        std::fill(std::begin(reply), std::end(reply), 0xEE);
        EXPECT_EQ(send_and_receive(how, reply, 12), err_length);
        EXPECT_EQ(bytes(reply, reply + 12), bytes(body.begin(), body.begin() + 12));
        EXPECT_EQ(bytes(reply + 12, reply + 16), bytes(4, 0xEE));
        // The whole reply was read: the next exchange is not disturbed.
        peer.replies.push_back({with_bcc(hex("55 00 00 00"))});
        uint8_t next[160];
        EXPECT_EQ(send_and_receive(how, next, sizeof next), err_ok);
    }
}

// Each call adds one purge even when the length is zero or negative, and the peer gets no new
// bytes.
TEST_F(Receive, SendFrameWithNothingToSendOnlyPurges) {
    const auto purges = backend->record(path).purges;
    const size_t received = peer.received.size();
    uint8_t f[1] = {0xAA};
    EXPECT_EQ(link::send_frame(handle, 0, f), err_ok);
    EXPECT_EQ(link::send_frame(handle, -3, f), err_ok);
    EXPECT_EQ(backend->record(path).purges, purges + 2);
    EXPECT_EQ(peer.received.size(), received);
}

TEST_F(Receive, PortFailuresGiveReadAndWriteCodes) {
    uint8_t reply[160];
    backend->faults(path).fail_write = true;
    EXPECT_EQ(send_and_receive(link::receiver::reply, reply, sizeof reply), err_write);
    // The fault stays set until cleared; left on, the send would fail first and the read error
    // would never be reached.
    backend->faults(path).fail_write = false;
    backend->faults(path).fail_read = true;
    EXPECT_EQ(send_and_receive(link::receiver::reply, reply, sizeof reply), err_read);
    EXPECT_EQ(send_and_receive(link::receiver::block_reply, reply, sizeof reply), err_read);
}

// The virtual backend must exist before the delay starts, since the wait is measured on its clock.
// The allowed overshoot is below 10 ms.
TEST(DelayMs, WaitsAtLeastTheTime) {
    platform::scoped_virtual_backend backend;
    const uint64_t start = backend->now_ms();
    link::delay_ms(2550);
    EXPECT_GE(backend->now_ms() - start, 2550u);
    EXPECT_LT(backend->now_ms() - start, 2560u);
}

}  // namespace
}  // namespace cardrw::test
