// The block exchange engine without a reader: its two steps are driven by a
// script of replies, and every frame it sends is recorded.
#include <cstring>

#include "cpu/apdu.h"
#include "cpu/engine.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

// One reader answer: a reply frame, or a failure of the send or the receive.
struct scripted {
    bytes reply;
    result send_fails = err_ok;
    result receive_fails = err_ok;
};

// A reply frame of status 0 carrying data.
scripted answer(const std::string& data) {
    // The frame is 55, the status, a length field and the data, closed by the BCC. Only the low
    // length byte is filled, so data may be at most 255 bytes.
    const bytes d = hex(data);
    return {with_bcc(bytes{0x55, 0x00, 0x00, uint8_t(d.size())} + d)};
}
// The tests expect a nonzero status s back from the engine as the code -s, so status(5) comes out
// as -5.
scripted status(uint8_t s) { return {with_bcc(bytes{0x55, s, 0x00, 0x00})}; }

// Plays the reader. A send records its frame, even when it is scripted to fail, and moves on to
// the next entry; the receive that follows answers from that same entry. One entry is therefore
// one attempt, retries included.
class scripted_steps final : public cpu::steps {
public:
    std::vector<scripted> script;
    std::vector<bytes> sent;

    result send(const uint8_t* frame, size_t n) override {
        sent.emplace_back(frame, frame + n);
        // A script that ran out stands for a reader that went silent.
        current_ = next_ < script.size() ? script[next_++] : scripted{{}, err_ok, err_timeout};
        return current_.send_fails;
    }
    result receive(uint8_t* reply, size_t size) override {
        // A failing entry has no reply bytes, so the failure is looked at first. The engine gets a
        // result and no byte count from here, so it has to take the length from the frame itself.
        if (current_.receive_fails) return current_.receive_fails;
        if (current_.reply.size() > size) return err_length;
        std::memcpy(reply, current_.reply.data(), current_.reply.size());
        return err_ok;
    }

private:
    scripted current_;
    // The position outlives a call, so entries appended to script later are served to the next
    // call. Assigning {} to the whole object starts again at the first entry.
    size_t next_ = 0;
};

// A block with its LRC appended.
bytes block(const std::string& text) { return with_bcc(hex(text)); }

// A block exchange frame for target: header, block, and a check over the header.
bytes block_frame(uint8_t target, const bytes& b) {
    bytes f = hex("AA 21 80");
    // The length byte counts the target, the four zeros and the block, but neither the four bytes
    // up to itself nor the check: a 9-byte block gives 9 + 5 = 14, or 0E.
    f.push_back(uint8_t(b.size() + 5));
    f.push_back(target);
    f = f + hex("00 00 00 00");
    // Taken before the block is added, so it depends on length and target alone. For a 9-byte
    // block to target 20 it is AA ^ 21 ^ 80 ^ 0E ^ 20 = 25.
    const uint8_t check = link::bcc(f.data(), f.size());
    f = f + b;
    f.push_back(check);
    return f;
}

class Engine : public ::testing::Test {
protected:
    // Fills the response with EE first, so that a byte the engine leaves alone can be told from
    // one it writes.
    result protocol(const cpu::block_rule& rule, const bytes& b) {
        std::memset(response, 0xEE, sizeof response);
        return cpu::protocol(io, rule, int16_t(b.size()), b.data(), response);
    }
    bytes response_bytes(size_t n) const { return bytes(response, response + n); }

    scripted_steps io;
    uint8_t response[cpu::response_size + 8];
};

const bytes read_binary_16 = hex("00 00 05 00 B0 00 00 10 A5");

TEST_F(Engine, ReadBinaryBlockGoesOutInTheSlotFrameWithItsHeaderCheck) {
    io.script = {answer("00 00 04 01 02 90 00 97")};
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_ok);
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(to_hex(io.sent[0]), "AA 21 80 0E 20 00 00 00 00 00 00 05 00 B0 00 00 10 A5 25");
    // The response keeps NAD, PCB, LEN and INF. The LRC 97 is dropped, which is why byte 7 must
    // still be EE.
    EXPECT_EQ(to_hex(response_bytes(7)), "00 00 04 01 02 90 00");
    EXPECT_EQ(response[7], 0xEE) << "nothing is written past the response";
}

TEST_F(Engine, MoreDataIsGatheredWithGetResponse) {
    io.script = {answer("00 40 05 01 02 03 61 05 21"), answer("00 00 07 04 05 06 07 08 90 00 9F")};
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_ok);
    ASSERT_EQ(io.sent.size(), 2u);
    EXPECT_EQ(to_hex(io.sent[1]), "AA 21 80 0E 20 00 00 00 00 00 40 05 00 C0 00 00 05 80 25");
    // LEN is counted anew: 3 + 5 data bytes and the final status word make 0A. The 61 05 in
    // between is dropped, and NAD and PCB are those of the last answer.
    EXPECT_EQ(to_hex(response_bytes(13)), "00 00 0A 01 02 03 04 05 06 07 08 90 00");
}

TEST_F(Engine, WrongLengthSendsTheCallersBlockAgainWithTheLengthTheCardNamed) {
    io.script = {answer("00 40 02 6C 08 26"), answer("00 00 02 90 00 92")};
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_ok);
    ASSERT_EQ(io.sent.size(), 2u);
    // Le goes from 10 to 08 and PCB from 00 to 40, and the LRC follows: 40 ^ 05 ^ B0 ^ 08 = FD.
    EXPECT_EQ(io.sent[1], block_frame(0x20, hex("00 40 05 00 B0 00 00 08 FD")));
    EXPECT_EQ(to_hex(response_bytes(5)), "00 00 02 90 00") << "the 6C answer adds nothing";
}

TEST_F(Engine, WrongLengthForGetResponseSendsGetResponseAgain) {
    // AA is gathered, and 61 10 leads to a GET RESPONSE for 10 hex. The 6C 04 that answers it
    // corrects that GET RESPONSE and not the caller's read, which was already answered. Both built
    // blocks carry PCB 40: it follows the caller's PCB and does not alternate.
    io.script = {answer("00 40 03 AA 61 10 98"), answer("00 00 02 6C 04 6A"), answer("00 40 06 01 02 03 04 90 00 D2")};
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_ok);
    ASSERT_EQ(io.sent.size(), 3u);
    EXPECT_EQ(io.sent[1], block_frame(0x20, block("00 40 05 00 C0 00 00 10")));
    EXPECT_EQ(io.sent[2], block_frame(0x20, block("00 40 05 00 C0 00 00 04")));
    EXPECT_EQ(to_hex(response_bytes(10)), "00 40 07 AA 01 02 03 04 90 00");
}

TEST_F(Engine, BuiltBlocksGetPcb40WhenTheCallersIsZeroAndZeroOtherwise) {
    struct row {
        const char* caller;
        const char* get_response;
    };
    const row rows[] = {
        {"00 00 05 00 B0 00 00 10", "00 40 05 00 C0 00 00 02"},
        {"00 40 05 00 B0 00 00 10", "00 00 05 00 C0 00 00 02"},
        {"15 01 05 00 B0 00 00 10", "15 00 05 00 C0 00 00 02"},  // NAD kept, PCB 0 for any PCB but 0
    };
    for (const row& r : rows) {
        // Setting the script alone would not do: the position would stand past the two new
        // entries, and sent[1] would still be a frame of the first row.
        io = {};
        io.script = {answer("00 00 02 61 02 61"), answer("00 00 04 01 02 90 00 97")};
        EXPECT_EQ(protocol(cpu::card_rule, block(r.caller)), err_ok) << r.caller;
        ASSERT_EQ(io.sent.size(), 2u) << r.caller;
        EXPECT_EQ(io.sent[1], block_frame(0x20, block(r.get_response))) << r.caller;
    }
}

// A block with a right LRC XORs to zero, so a check over the header and one over the whole frame
// would be the same byte. The wrong LRC leaves A5 ^ A6 = 03 behind, and the two rules give
// different checks: 24 for the SAM's header becomes 27 for its whole frame.
TEST_F(Engine, FirstFrameCheckCoversTheHeaderOrTheWholeFrame) {
    // The LRC of this block is wrong (A6 for A5).
    const bytes wrong_lrc = hex("00 00 05 00 B0 00 00 10 A6");
    io.script = {answer("00 00 02 90 00 92")};
    EXPECT_EQ(protocol(cpu::card_rule, wrong_lrc), err_ok);
    io.script.push_back(answer("00 00 02 90 00 92"));
    EXPECT_EQ(protocol(cpu::sam_protocol_rule(0x21), wrong_lrc), err_ok);
    ASSERT_EQ(io.sent.size(), 2u);
    const bytes& card = io.sent[0];
    const bytes& sam = io.sent[1];
    EXPECT_EQ(card.back(), 0x25);
    EXPECT_NE(link::bcc(card.data(), card.size()), 0) << "the card frame checks the header only";
    EXPECT_EQ(sam[4], 0x21);
    EXPECT_EQ(link::bcc(sam.data(), sam.size()), 0) << "the SAM's first frame checks every byte";
}

TEST_F(Engine, SamRebuiltFramesCheckTheHeaderOnly) {
    const bytes wrong_lrc = hex("00 00 05 00 B0 00 00 10 A6");
    // 6C 08 rebuilds the caller's block, then 61 02 builds a GET RESPONSE. Both get a newly
    // computed LRC, so the caller's wrong A6 is not carried on.
    io.script = {answer("00 40 02 6C 08 26"), answer("00 00 02 61 02 61"), answer("00 00 02 90 00 92")};
    EXPECT_EQ(protocol(cpu::sam_protocol_rule(0x23), wrong_lrc), err_ok);
    ASSERT_EQ(io.sent.size(), 3u);
    EXPECT_EQ(io.sent[1], block_frame(0x23, hex("00 40 05 00 B0 00 00 08 FD")));
    EXPECT_EQ(io.sent[2], block_frame(0x23, block("00 40 05 00 C0 00 00 02")));
}

TEST_F(Engine, FailedAttemptsAreCountedOverTheWholeCall) {
    // The frames sent: C the caller's block, G a GET RESPONSE for 2 bytes.
    const bytes caller = block_frame(0x20, read_binary_16);
    const bytes get_response = block_frame(0x20, block("00 40 05 00 C0 00 00 02"));
    struct row {
        const char* what;
        std::vector<scripted> script;
        const char* frames;
        result code;
    };
    // The third failure ends the call, whichever frame it hits. In the third row one failure on C,
    // a good 61 02 that moves on to G, and two failures on G make three, and the last one, status
    // 9, gives the code. The first row's fourth entry must stay unused.
    const row rows[] = {
        {"status 5 on every reply", {status(5), status(5), status(5), status(5)}, "CCC", -5},
        {"the last failure's code", {status(5), {{}, err_ok, err_timeout}, {{}, err_write}}, "CCC", err_write},
        {"a good reply does not reset the count",
         {status(7), answer("00 00 02 61 02 61"), status(7), status(9)},
         "CCGG",
         -9},
        {"two failures are retried", {status(5), {{}, err_ok, err_bcc}, answer("00 00 02 90 00 92")}, "CCC", err_ok},
    };
    for (const row& r : rows) {
        io = {};
        io.script = r.script;
        EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), r.code) << r.what;
        std::vector<bytes> expected;
        for (const char* f = r.frames; *f; ++f) expected.push_back(*f == 'C' ? caller : get_response);
        EXPECT_EQ(io.sent, expected) << r.what;
    }
}

TEST_F(Engine, ResetTriesFourTimesAndCopiesOnlyTheBytesReceived) {
    // The fifth entry keeps the script from running out, so one attempt too many would show in the
    // number of frames while the code stayed -5.
    io.script = {status(5), status(5), status(5), status(5), status(5)};
    uint8_t atr[300];
    size_t n = 99;
    EXPECT_EQ(cpu::reset(io, 0x20, cpu::card_reset_attempts, atr, &n), -5);
    ASSERT_EQ(io.sent.size(), 4u);
    for (const bytes& f : io.sent) EXPECT_EQ(to_hex(f), "AA 20 80 05 20 00 00 00 00 2F");
    EXPECT_EQ(n, 99u) << "the count is untouched by a failure";

    // 16-bit length 01 03 read as a short reply: 3 bytes came and only they are copied.
    io = {};
    // The low length byte 03 matches the three data bytes. Taken as 16 bits the field would say
    // 259, far more than the reply holds.
    io.script = {{with_bcc(hex("55 00 01 03 3B 02 14"))}};
    std::memset(atr, 0xEE, sizeof atr);
    EXPECT_EQ(cpu::reset(io, 0x21, cpu::sam_reset_attempts, atr, &n), err_ok);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(to_hex(bytes(atr, atr + 4)), "3B 02 14 EE");
    EXPECT_EQ(to_hex(io.sent[0]), "AA 20 80 05 21 00 00 00 00 2E");
}

TEST_F(Engine, ComresSendsTheBlockUnchangedAndCopiesTheAnswerWhole) {
    const bytes b = hex("00 00 05 00 B0 00 00 10 A6");  // wrong LRC: still sent as given
    // A failed attempt is retried as in protocol, but the status word is not acted on: 6C 08 is
    // handed back, LRC included, and no corrected block follows.
    io.script = {status(3), answer("00 40 02 6C 08 26")};
    uint8_t reply[300];
    std::memset(reply, 0xEE, sizeof reply);
    size_t n = 0;
    EXPECT_EQ(cpu::comres(io, cpu::sam_comres_rule, int16_t(b.size()), b.data(), reply, &n), err_ok);
    ASSERT_EQ(io.sent.size(), 2u);
    // The frame check covers the header only, unlike the first frame under sam_protocol_rule.
    EXPECT_EQ(io.sent[1], block_frame(0x21, b));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(to_hex(bytes(reply, reply + 7)), "00 40 02 6C 08 26 EE");

    io = {};
    io.script = {status(3), status(3), status(3)};
    EXPECT_EQ(cpu::comres(io, cpu::card_rule, int16_t(b.size()), b.data(), reply, &n), -3);
    EXPECT_EQ(io.sent.size(), 3u);

    // A reply without data copies nothing.
    io = {};
    // An answer without data is a success here, while protocol refuses it with err_length.
    io.script = {answer("")};
    std::memset(reply, 0xEE, sizeof reply);
    EXPECT_EQ(cpu::comres(io, cpu::card_rule, int16_t(b.size()), b.data(), reply, &n), err_ok);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(reply[0], 0xEE);
}

TEST_F(Engine, BlockLengthOutside4To250IsRefusedBeforeSending) {
    uint8_t big[300] = {};
    uint8_t out[300];
    size_t n = 0;
    // Four bytes are NAD, PCB, LEN and LRC around an empty INF, and 251 + 5 would not fit the
    // length byte. Negative values are tried because the length is signed and would turn huge as
    // an unsigned size.
    for (int16_t length : {int16_t(-1), int16_t(0), int16_t(3), int16_t(251), int16_t(-32768)}) {
        EXPECT_EQ(cpu::protocol(io, cpu::card_rule, length, big, out), err_length) << length;
        EXPECT_EQ(cpu::comres(io, cpu::card_rule, length, big, out, &n), err_length) << length;
    }
    EXPECT_TRUE(io.sent.empty());
    // 250 fits: the length byte says 255.
    big[2] = 246;
    big[249] = link::bcc(big, 249);
    io.script = {answer("00 00 02 90 00 92")};
    EXPECT_EQ(cpu::protocol(io, cpu::card_rule, 250, big, out), err_ok);
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].size(), 260u);
    EXPECT_EQ(io.sent[0][3], 0xFF);
}

TEST_F(Engine, MalformedAnswerBlocksEndTheCallWithoutReadingPastThem) {
    struct row {
        const char* what;
        const char* data;
    };
    // A block of LEN n needs n + 4 bytes, and its INF at least the two status bytes. LEN 05 came
    // with eight bytes of nine, and LEN 02 without its LRC has five of six. The last two rows are
    // complete blocks whose INF is too short for a status word.
    const row rows[] = {
        {"no data", ""},
        {"three bytes", "00 00 02"},
        {"LEN says more than came", "00 00 05 01 02 90 00 93"},
        {"the LRC missing", "00 00 02 90 00"},
        {"no status word", "00 00 01 90 91"},
        {"an empty INF", "00 81 00 81"},
    };
    for (const row& r : rows) {
        io = {};
        io.script = {answer(r.data)};
        EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_length) << r.what;
        EXPECT_EQ(io.sent.size(), 1u) << r.what << ": a malformed answer is not retried";
        EXPECT_EQ(response[3], 0xEE) << r.what;
    }
}

TEST_F(Engine, EndlessMoreDataStopsAfter32Exchanges) {
    // 61 10 without data, forever.
    io.script.assign(100, answer("00 00 02 61 10 73"));
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_length);
    EXPECT_EQ(io.sent.size(), size_t(cpu::max_exchanges));
    // 6C forever.
    io = {};
    io.script.assign(100, answer("00 00 02 6C 10 7E"));
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_length);
    EXPECT_EQ(io.sent.size(), size_t(cpu::max_exchanges));
    // The 32nd frame's final answer still counts.
    io = {};
    io.script.assign(31, answer("00 00 02 61 10 73"));
    io.script.push_back(answer("00 00 02 90 00 92"));
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_ok);
    EXPECT_EQ(io.sent.size(), 32u);
}

TEST_F(Engine, ResponsePast255BytesIsRefused) {
    // Eight answers of 32 data bytes and 61 xx: 256 bytes would be gathered.
    bytes inf(32, 0x5A);
    // LEN 34 is the 32 data bytes with 61 and sw2; the frame's length byte also counts the block's
    // header and LRC, 3 + 34 + 1 = 38.
    auto more = [&](uint8_t sw2) {
        bytes b = bytes{0x00, 0x00, 34} + inf + bytes{0x61, sw2};
        return scripted{with_bcc(bytes{0x55, 0x00, 0x00, uint8_t(b.size() + 1)} + with_bcc(b))};
    };
    for (int i = 0; i < 7; ++i) io.script.push_back(more(0x20));
    io.script.push_back(answer("00 00 03 77 90 00 E4"));  // 224 + 1 + SW = 227: fits
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_ok);
    EXPECT_EQ(response[2], 227);
    EXPECT_EQ(response[3 + 224], 0x77);

    io = {};
    for (int i = 0; i < 8; ++i) io.script.push_back(more(0x20));  // 256 bytes of data
    io.script.push_back(answer("00 00 02 90 00 92"));
    // The eighth answer would bring the data to 256 bytes, more than LEN can count. The call stops
    // there and the ninth entry is not asked for.
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_length);
    EXPECT_EQ(io.sent.size(), 8u);
    EXPECT_EQ(response[3 + 223], 0x5A) << "the part gathered before stays";
    EXPECT_EQ(response[3 + 224], 0xEE) << "the answer that would not fit is not written";

    // 253 data bytes and SW1 SW2: exactly 255.
    io = {};
    for (int i = 0; i < 7; ++i) io.script.push_back(more(0x20));
    // 224 + 29 = 253 data bytes, and with the status word the largest LEN there is.
    bytes last = bytes{0x00, 0x00, 31} + bytes(29, 0x33) + bytes{0x90, 0x00};
    io.script.push_back({with_bcc(bytes{0x55, 0x00, 0x00, uint8_t(last.size() + 1)} + with_bcc(last))});
    EXPECT_EQ(protocol(cpu::card_rule, read_binary_16), err_ok);
    EXPECT_EQ(response[2], 255);
}

TEST_F(Engine, TransmitApduWrapsTheCommandInABlockAndReturnsTheResponseApdu) {
    io.script = {answer("00 40 05 01 02 03 61 02 26"), answer("00 00 04 04 05 90 00 95")};
    const bytes apdu = hex("00 B0 00 00 05");
    uint8_t out[16];
    size_t n = 0;
    // Slot 2 becomes target 22, and out receives the gathered data and status word without NAD,
    // PCB, LEN and LRC.
    EXPECT_EQ(cpu::transmit_apdu(io, 2, apdu, out, n), err_ok);
    EXPECT_EQ(to_hex(bytes(out, out + n)), "01 02 03 04 05 90 00");
    ASSERT_EQ(io.sent.size(), 2u);
    EXPECT_EQ(io.sent[0], block_frame(0x22, block("00 00 05 00 B0 00 00 05")));
    EXPECT_EQ(io.sent[1], block_frame(0x22, block("00 40 05 00 C0 00 00 02")));

    // Refused before sending: slot, APDU length, and an output that cannot hold the answer.
    io = {};
    EXPECT_EQ(cpu::transmit_apdu(io, 4, apdu, out, n), err_slot);
    EXPECT_EQ(cpu::transmit_apdu(io, 0, {}, out, n), err_length);
    const bytes too_long(cpu::max_apdu + 1, 0);
    EXPECT_EQ(cpu::transmit_apdu(io, 0, too_long, out, n), err_length);
    EXPECT_TRUE(io.sent.empty());
    io.script = {answer("00 00 04 01 02 90 00 97")};
    // The answer 01 02 90 00 takes four bytes and the span has three.
    EXPECT_EQ(cpu::transmit_apdu(io, 0, apdu, std::span<uint8_t>(out, 3), n), err_length);
}

// A card answer of data bytes of value fill and the status word sw1 sw2, as
// a reply frame.
scripted data_answer(size_t n, uint8_t fill, uint8_t sw1, uint8_t sw2) {
    // The frame's length byte is n + 6, so n must not pass 249; 200 gives 206.
    const bytes b = bytes{0x00, 0x00, uint8_t(n + 2)} + bytes(n, fill) + bytes{sw1, sw2};
    return {with_bcc(bytes{0x55, 0x00, 0x00, uint8_t(b.size() + 1)} + with_bcc(b))};
}

TEST_F(Engine, TheApduEntryGathers256BytesAndHandsBackWhatLiesBeyond) {
    const bytes read_all = hex("00 B0 00 00 00");
    uint8_t out[cpu::max_apdu_response];
    size_t n = 0;
    // 200 bytes, then GET RESPONSE for the 56 the card names: 256 and 90 00.
    io.script = {data_answer(200, 0x11, 0x61, 56), data_answer(56, 0x22, 0x90, 0x00)};
    ASSERT_EQ(cpu::transmit_apdu(io, 0, read_all, out, n), err_ok);
    EXPECT_EQ(n, 258u);
    EXPECT_EQ(out[199], 0x11);
    EXPECT_EQ(out[200], 0x22);
    // The data fill out[0] to out[255], so the status word starts at 256 and n is 258, which a
    // one-byte count could not hold.
    EXPECT_EQ(out[256], 0x90);
    ASSERT_EQ(io.sent.size(), 2u);
    EXPECT_EQ(io.sent[1], block_frame(0x20, block("00 40 05 00 C0 00 00 38")));

    // 61 00 (256 more) after 200: GET RESPONSE asks for the 56 that fit, and
    // the card's 61 xx for the rest is handed back with the 256 bytes.
    io = {};
    // The request is cut to 256 - 200 = 56, or 38 hex. The C8 of the second status word tells the
    // caller that 200 bytes are still waiting in the card.
    io.script = {data_answer(200, 0x11, 0x61, 0x00), data_answer(56, 0x22, 0x61, 0xC8)};
    ASSERT_EQ(cpu::transmit_apdu(io, 0, read_all, out, n), err_ok);
    EXPECT_EQ(n, 258u);
    EXPECT_EQ(to_hex(bytes(out + 255, out + 258)), "22 61 C8");
    ASSERT_EQ(io.sent.size(), 2u) << "nothing is fetched past 256 bytes";
    EXPECT_EQ(io.sent[1], block_frame(0x20, block("00 40 05 00 C0 00 00 38")));

    // Exactly 256 gathered with the card still saying 61 xx: handed back at once.
    io = {};
    io.script = {data_answer(128, 0x11, 0x61, 0x80), data_answer(128, 0x22, 0x61, 0x10)};
    ASSERT_EQ(cpu::transmit_apdu(io, 0, read_all, out, n), err_ok);
    EXPECT_EQ(n, 258u);
    EXPECT_EQ(to_hex(bytes(out + 256, out + 258)), "61 10");
    EXPECT_EQ(io.sent.size(), 2u);

    // A card that gives more than it was asked for is refused.
    io = {};
    io.script = {data_answer(200, 0x11, 0x61, 0x00), data_answer(60, 0x22, 0x90, 0x00)};
    EXPECT_EQ(cpu::transmit_apdu(io, 0, read_all, out, n), err_length);

    // cpu_protocol's exchange keeps the count byte's bound of 255.
    io = {};
    io.script = {data_answer(200, 0x11, 0x61, 56), data_answer(56, 0x22, 0x90, 0x00)};
    const bytes b = block("00 00 05 00 B0 00 00 00");
    // The script that gave 258 bytes above fails here, since the same bytes would need a LEN above
    // 255.
    EXPECT_EQ(protocol(cpu::card_rule, b), err_length);
}

}  // namespace
}  // namespace cardrw::test
