// The reader's memory exports against the virtual reader.
#include <functional>

#include "link/results.h"
#include "sim/reader_memory.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

using sim::reader_memory;

// The constructor opens the reader, so each test body starts with a valid handle and with the
// version query already sent and absent from frames(). Tests compare frames() with what should
// cross the line and memory() with what the virtual reader holds, which separates a wrong request
// from a wrong result.
class ReaderMemory : public reader_test {
protected:
    ReaderMemory() { open(); }

    // Frames as written out in a row: each gets its block check.
    static std::vector<bytes> expected(const std::vector<std::string>& rows) {
        std::vector<bytes> out;
        for (const auto& r : rows) out.push_back(with_bcc(hex(r)));
        return out;
    }
    bytes memory(size_t address, size_t n) const {
        // Copies n bytes straight from the virtual reader without sending a frame. There is no
        // range check: address + n must not pass the end of the reader's memory.
        return {reader.memory.bytes.begin() + long(address), reader.memory.bytes.begin() + long(address + n)};
    }
};

TEST_F(ReaderMemory, UserMemoryReadsGoOutInPiecesOf144) {
    struct row {
        int16_t address, length;
        std::vector<std::string> frames;
    };
    // After the command byte come a two-byte length, 80, a four-byte address and a two-byte count,
    // high byte first. The length leaves out the block check, hence 00 07. For address 100 and
    // length 200 the first piece takes 144 bytes (0x90) at 0x64, and the second takes the other 56
    // (0x38) at 244 (0xF4).
    const row rows[] = {
        {0, 384,
         {"AA B7 00 07 80 00 00 00 00 00 90", "AA B7 00 07 80 00 00 00 90 00 90",
          "AA B7 00 07 80 00 00 01 20 00 60"}},
        {0, 288, {"AA B7 00 07 80 00 00 00 00 00 90", "AA B7 00 07 80 00 00 00 90 00 90"}},
        {100, 200, {"AA B7 00 07 80 00 00 00 64 00 90", "AA B7 00 07 80 00 00 00 F4 00 38"}},
        {383, 1, {"AA B7 00 07 80 00 00 01 7F 00 01"}},
    };
    // The factor 7 is odd, so the pattern repeats only after 256 bytes. A piece stored 144 bytes
    // off would therefore not match.
    for (size_t i = 0; i < reader_memory::user_size; ++i) reader.memory.bytes[i] = uint8_t(i * 7 + 3);
    for (const row& r : rows) {
        SCOPED_TRACE(r.address);
        clear_frames();
        // The buffer is longer than the longest read, 384 bytes, so a write past the requested
        // length shows up as a lost 0xEE.
        bytes buffer(400, 0xEE);
        ASSERT_EQ(srd_eeprom(handle, r.address, r.length, buffer.data()), err_ok);
        EXPECT_EQ(frames(), expected(r.frames));
        EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + r.length), memory(size_t(r.address), size_t(r.length)));
        EXPECT_EQ(bytes(buffer.begin() + r.length, buffer.end()), bytes(buffer.size() - size_t(r.length), 0xEE));
    }
}

TEST_F(ReaderMemory, UserMemoryWritesGoOutInPiecesOf144) {
    struct row {
        int16_t address, length;
        std::vector<std::string> headers;  // each piece's frame up to its data
    };
    // The length field counts 80, the four address bytes and the data: 5 + 144 = 149 = 0x95 for a
    // full piece, and 5 + 96 = 101 = 0x65 for the last piece of 384. Length 145 from address 10
    // leaves a second piece of one byte at 154 (0x9A).
    const row rows[] = {
        {0, 384,
         {"AA B6 00 95 80 00 00 00 00", "AA B6 00 95 80 00 00 00 90", "AA B6 00 65 80 00 00 01 20"}},
        {10, 145, {"AA B6 00 95 80 00 00 00 0A", "AA B6 00 06 80 00 00 00 9A"}},
        {383, 1, {"AA B6 00 06 80 00 00 01 7F"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.address);
        clear_frames();
        // A fresh memory for each row keeps bytes written by the row before from passing as this
        // row's result. The copy must be taken before the write, as it is the reference for the
        // untouched bytes.
        reader.memory = reader_memory{};
        const reader_memory before = reader.memory;
        bytes data(size_t(r.length));
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
        ASSERT_EQ(swr_eeprom(handle, r.address, r.length, data.data()), err_ok);
        std::vector<bytes> want;
        for (size_t p = 0; p < r.headers.size(); ++p) {
            bytes f = hex(r.headers[p]);
            // Piece p starts at p * 144 and is cut at the end of the data. With 145 bytes, piece 1
            // runs from 144 to min(145, 288) = 145.
            const size_t from = p * 144, to = std::min(data.size(), from + 144);
            f.insert(f.end(), data.begin() + long(from), data.begin() + long(to));
            want.push_back(with_bcc(f));
        }
        EXPECT_EQ(frames(), want);
        EXPECT_EQ(memory(size_t(r.address), data.size()), data);
        // Nothing around the range changed.
        bytes outside = memory(0, size_t(r.address)), old = bytes(before.bytes.begin(), before.bytes.begin() + r.address);
        EXPECT_EQ(outside, old);
        const size_t end = size_t(r.address + r.length);
        // This goes to the end of the whole memory and not just of the user area, so a write that
        // spills into the code, counter or serial number is caught too.
        EXPECT_EQ(memory(end, reader_memory::size - end),
                  bytes(before.bytes.begin() + long(end), before.bytes.end()));
    }
}

TEST_F(ReaderMemory, ArgumentChecksComeBeforeAnyFrame) {
    uint8_t buffer[400] = {};
    struct row {
        const char* call;
        std::function<result()> run;
        result expected;
    };
    // The address is checked before the length, as (-1, 0) shows. A range must also end inside the
    // 384 bytes: 383 + 2 = 385 is refused. 200 + 32767 = 32967 does not fit in 16 bits, where it
    // would turn negative and look short, so the sum needs a wider type. The serial number and
    // security code calls are given lengths other than their 16 and 3.
    const row rows[] = {
        {"srd_eeprom(-1, 1)", [&] { return srd_eeprom(handle, -1, 1, buffer); }, err_address},
        {"srd_eeprom(384, 1)", [&] { return srd_eeprom(handle, 384, 1, buffer); }, err_address},
        {"srd_eeprom(-1, 0): address first", [&] { return srd_eeprom(handle, -1, 0, buffer); }, err_address},
        {"srd_eeprom(0, 0)", [&] { return srd_eeprom(handle, 0, 0, buffer); }, err_length},
        {"srd_eeprom(0, -1)", [&] { return srd_eeprom(handle, 0, -1, buffer); }, err_length},
        {"srd_eeprom(0, 385)", [&] { return srd_eeprom(handle, 0, 385, buffer); }, err_length},
        {"swr_eeprom(384, 1)", [&] { return swr_eeprom(handle, 384, 1, buffer); }, err_address},
        {"swr_eeprom(383, 2)", [&] { return swr_eeprom(handle, 383, 2, buffer); }, err_length},
        {"swr_eeprom(0, 0)", [&] { return swr_eeprom(handle, 0, 0, buffer); }, err_length},
        {"swr_eeprom(200, 32767)", [&] { return swr_eeprom(handle, 200, 32767, buffer); }, err_length},
        {"srd_snr(15)", [&] { return srd_snr(handle, 15, buffer); }, err_length},
        {"swr_snr(17)", [&] { return swr_snr(handle, 17, buffer); }, err_length},
        {"srd_dvsc(4)", [&] { return srd_dvsc(handle, 4, buffer); }, err_length},
        {"swr_dvsc(2)", [&] { return swr_dvsc(handle, 2, buffer); }, err_length},
        {"cmp_dvsc(0)", [&] { return cmp_dvsc(handle, 0, buffer); }, err_length},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.run(), r.expected) << r.call;
        // Frames are not cleared between rows, so one row that sends a frame makes the rows after
        // it fail here as well; the first failure is the one to look at.
        EXPECT_TRUE(frames().empty()) << r.call;
    }
}

TEST_F(ReaderMemory, StopsAtTheFirstFailedPiece) {
    // ic_init's version query was frame 1: the pieces are frames 2, 3, 4.
    fault("silent@frame=3");
    for (size_t i = 0; i < reader_memory::user_size; ++i) reader.memory.bytes[i] = uint8_t(i);
    bytes buffer(384, 0xEE);
    EXPECT_EQ(srd_eeprom(handle, 0, 384, buffer.data()), err_timeout);
    // The second piece gets no answer and the third is not sent. The bytes of the first piece stay
    // in the caller's buffer although the call as a whole fails.
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 144), memory(0, 144));
    EXPECT_EQ(bytes(buffer.begin() + 144, buffer.end()), bytes(240, 0xEE));

    // The frame count of the faults runs on from the read and is not reset by clear_frames(). The
    // read used frames 2 and 3, so the write's pieces begin at 4, and frame 5 is its second piece.
    fault("status=0x99@frame=5");
    const bytes data(384, 0x42);
    clear_frames();
    // A status that the reader refuses with comes back negated, here -153.
    EXPECT_EQ(swr_eeprom(handle, 0, 384, data.data()), -0x99);
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_EQ(memory(0, 144), bytes(144, 0x42));
    // The refused piece leaves the ramp stored before the read in place, while the first piece
    // stays written: a failed write is not rolled back.
    EXPECT_NE(memory(144, 144), bytes(144, 0x42));
}

TEST_F(ReaderMemory, SerialNumberAndSecurityCode) {
    const bytes serial = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    uint8_t buffer[16] = {};
    ASSERT_EQ(swr_snr(handle, 16, serial.data()), err_ok);
    // The serial number lies at 0x190 = 400, beyond the user area. The write is followed by a read
    // of the same 16 bytes, which lets the call compare what was stored.
    EXPECT_EQ(frames(), expected({"AA B6 00 15 80 00 00 01 90 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",
                                  "AA B7 00 07 80 00 00 01 90 00 10"}));
    clear_frames();
    ASSERT_EQ(srd_snr(handle, 16, buffer), err_ok);
    EXPECT_EQ(frames(), expected({"AA B7 00 07 80 00 00 01 90 00 10"}));
    EXPECT_EQ(bytes(buffer, buffer + 16), serial);

    const bytes code = hex("12 34 56");
    clear_frames();
    ASSERT_EQ(swr_dvsc(handle, 3, code.data()), err_ok);
    EXPECT_EQ(frames(), expected({"AA B6 00 08 80 00 00 01 82 12 34 56", "AA B7 00 07 80 00 00 01 82 00 03"}));
    EXPECT_EQ(memory(reader_memory::code_address, 3), code);
    // The fourth byte is a guard: a three-byte read must leave its 0xEE alone.
    uint8_t read_code[4] = {0, 0, 0, 0xEE};
    ASSERT_EQ(srd_dvsc(handle, 3, read_code), err_ok);
    EXPECT_EQ(bytes(read_code, read_code + 4), hex("12 34 56 EE"));

    clear_frames();
    EXPECT_EQ(cmp_dvsc(handle, 3, code.data()), err_ok);
    const bytes wrong = hex("12 34 57");
    // The comparison takes place in the reader. The host sends the code with command B5 and gets
    // the verdict as a status, so no stored code is read back and each call sends a single frame.
    EXPECT_EQ(cmp_dvsc(handle, 3, wrong.data()), -0x91);
    EXPECT_EQ(frames(), expected({"AA B5 00 08 80 00 00 01 82 12 34 56", "AA B5 00 08 80 00 00 01 82 12 34 57"}));
}

TEST_F(ReaderMemory, SecurityCodeModeIsOnForAnyModeButZero) {
    struct row {
        int16_t mode;
        uint8_t written;
    };
    // 0x100: a non-zero high byte counts.
    for (row r : {row{7, 0xFF}, row{0, 0x00}, row{0x100, 0xFF}, row{-1, 0xFF}}) {
        SCOPED_TRACE(r.mode);
        // Starting from the complement of the expected byte means that the check after the call
        // passes only if the call really stored it.
        reader.memory.bytes[reader_memory::mode_address] = uint8_t(~r.written);
        clear_frames();
        EXPECT_EQ(setsc_md(handle, r.mode), err_ok);
        char write[64];
        std::snprintf(write, sizeof write, "AA B6 00 06 80 00 00 01 81 %02X", r.written);
        EXPECT_EQ(frames(), expected({write, "AA B7 00 07 80 00 00 01 81 00 01"}));
        EXPECT_EQ(reader.memory.bytes[reader_memory::mode_address], r.written);
    }
}

TEST_F(ReaderMemory, CounterArithmetic) {
    enum op { set, inc, dec };
    struct row {
        int32_t start;
        op what;
        int32_t amount;
        result expected;
        int32_t after;
        const char* written;  // the value bytes sent, or nullptr when nothing is written
    };
    // Amounts are signed, so taking away -5 from 10 gives 15. val_inc wraps: 0x7FFFFFFF + 1 is
    // stored as 00 00 00 80, which is INT32_MIN. val_dec does not: 0x7FFFFFFF - (-1) would reach
    // the same bits but is refused with err_value_short, and the counter keeps its value.
    const row rows[] = {
        {0, set, 0x01020304, err_ok, 0x01020304, "04 03 02 01"},
        {10, dec, 11, err_value_short, 10, nullptr},
        {10, dec, 10, err_ok, 0, "00 00 00 00"},
        {10, dec, -5, err_ok, 15, "0F 00 00 00"},
        {0x7FFFFFFF, inc, 1, err_ok, INT32_MIN, "00 00 00 80"},
        {5, inc, -3, err_ok, 2, "02 00 00 00"},
        {0x7FFFFFFF, dec, -1, err_value_short, 0x7FFFFFFF, nullptr},
    };
    const std::string read = "AA B7 00 07 80 00 00 01 85 00 04";
    for (const row& r : rows) {
        SCOPED_TRACE(r.start);
        reader.memory.set_counter(r.start);
        clear_frames();
        const result got = r.what == set   ? val_set(handle, r.amount)
                           : r.what == inc ? val_inc(handle, r.amount)
                                           : val_dec(handle, r.amount);
        EXPECT_EQ(got, r.expected);
        EXPECT_EQ(reader.memory.counter(), r.after);
        std::vector<std::string> want;
        // val_inc and val_dec work out the new value on the host, so they read the counter first;
        // val_set has no need to. Each write is followed by a read-back. That makes two frames for
        // a set, three for a completed inc or dec, and one for a refused dec.
        if (r.what != set) want.push_back(read);
        if (r.written) {
            want.push_back(std::string("AA B6 00 09 80 00 00 01 85 ") + r.written);
            want.push_back(read);
        }
        EXPECT_EQ(frames(), expected(want));
    }
}

TEST_F(ReaderMemory, CounterReadsLeastSignificantByteFirst) {
    reader.memory.set_counter(0x12345678);
    EXPECT_EQ(memory(reader_memory::counter_address, 4), hex("78 56 34 12"));
    int32_t value = 0;
    ASSERT_EQ(val_read(handle, &value), err_ok);
    EXPECT_EQ(value, 0x12345678);
    fault("silent@cmd=b7");
    // The preset 7 shows that a failed read leaves the caller's variable as it was.
    value = 7;
    EXPECT_EQ(val_read(handle, &value), err_timeout);
    EXPECT_EQ(value, 7);
}

TEST_F(ReaderMemory, ReadBackThatDiffersGivesWriteError) {
    const bytes serial(16, 0xA5);
    const bytes code = hex("01 02 03");
    struct row {
        const char* fault;
        const char* call;
        std::function<result()> run;
        result expected;
    };
    // The value written must differ from the one in memory, or a dropped write would read back as
    // correct. With the counter at 10, val_inc writes 11, reads 10 again and reports err_write.
    // val_inc and val_dec get only the dropped write, because they also read before writing and a
    // fault on B7 could hit that read instead.
    const row rows[] = {
        {"alter-read@cmd=b7", "swr_snr", [&] { return swr_snr(handle, 16, serial.data()); }, err_write},
        {"drop-write@cmd=b6", "swr_snr", [&] { return swr_snr(handle, 16, serial.data()); }, err_write},
        {"alter-read@cmd=b7", "swr_dvsc", [&] { return swr_dvsc(handle, 3, code.data()); }, err_write},
        {"drop-write@cmd=b6", "setsc_md", [&] { return setsc_md(handle, 1); }, err_write},
        {"alter-read@cmd=b7", "val_set", [&] { return val_set(handle, 5); }, err_write},
        {"drop-write@cmd=b6", "val_inc", [&] { return val_inc(handle, 1); }, err_write},
        {"drop-write@cmd=b6", "val_dec", [&] { return val_dec(handle, 1); }, err_write},
        // A read-back that fails is returned as it is.
        {"status=0x99@cmd=b7", "swr_snr", [&] { return swr_snr(handle, 16, serial.data()); }, -0x99},
        {"silent@cmd=b7", "val_set", [&] { return val_set(handle, 5); }, err_timeout},
    };
    for (const row& r : rows) {
        reader.memory = reader_memory{};
        // From 10, val_dec(1) passes its range check and gets as far as the write. From 0 it would
        // stop earlier with err_value_short.
        reader.memory.set_counter(10);
        fault(r.fault);
        EXPECT_EQ(r.run(), r.expected) << r.call << " with " << r.fault;
        reader.faults.clear();
    }
}

}  // namespace
}  // namespace cardrw::test
