// The virtual AT24C and AT93C cards: where each target and address lands.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/frame.h"
#include "sim/cards.h"
#include "sim/reader.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

// A decoded reply. Status 0 means the card took the command, and a refused command comes back with
// a nonzero status and empty data.
struct outcome {
    uint8_t status = 0;
    bytes data;
};

// Sends one frame to a reader holding the card and decodes its reply.
outcome send(sim::reader& r, const bytes& frame) {
    const sim::wire_reply w = r.exchange(frame.data(), frame.size());
    EXPECT_GE(w.bytes.size(), 5u);
    // The check runs over the whole reply, its closing check byte included, so an intact reply
    // comes to 0.
    EXPECT_EQ(link::bcc(w.bytes.data(), w.bytes.size()), 0);
    // The status is byte 1, and the data runs from byte 4 up to the check byte. A reply of 5 bytes
    // therefore carries no data.
    return {w.bytes[1], bytes(w.bytes.begin() + 4, w.bytes.end() - 1)};
}

// The count is in the target's own unit: 1 at target 0x68 brings back a two-byte word, elsewhere a
// single byte.
bytes read_frame(uint8_t target, uint32_t address, uint16_t count) {
    uint8_t f[16];
    return bytes(f, f + link::build_read(f, 0x61, target, address, count));
}

// The command is a parameter so that the refusal rows can pair a target with the wrong one. The
// data length is in bytes even for the word target 0x68, and the whole frame has to fit the
// 300-byte buffer.
bytes write_frame(uint8_t command, uint8_t target, uint32_t address, const bytes& data) {
    uint8_t f[300];
    return bytes(f, f + link::build_write(f, command, target, address, data.data(), data.size()));
}

// The write command the reader uses for a target.
uint8_t write_command(uint8_t target) { return target >= 0x68 && target <= 0x6A ? 0x60 : 0x62; }

class EepromCard : public ::testing::Test {
protected:
    // Puts a card with every byte set to fill into the reader, which then owns it. The reference
    // is taken before the move and serves the tests to load and inspect the memory directly,
    // without frames.
    sim::card_model& insert(const std::string& chip, uint8_t fill = 0x00) {
        auto card = sim::make_card(chip);
        EXPECT_TRUE(card) << chip;
        sim::card_model& c = *card;
        // A load must match the card's size exactly, so the length comes from the card's own saved
        // state.
        EXPECT_TRUE(c.load(bytes(c.save().size(), fill)));
        reader.insert(std::move(card));
        return c;
    }
    sim::reader reader;
};

TEST_F(EepromCard, EveryChipIsRegisteredWithItsSize) {
    const std::pair<const char*, size_t> rows[] = {
        {"24c01a", 128}, {"24c02", 256}, {"24c04", 512},  {"24c08", 1024}, {"24c16", 2048}, {"24c32", 4096},
        {"24c64", 8192}, {"93c46a", 128}, {"93c46", 128}, {"93c57", 256},  {"93c66", 512},
    };
    for (auto [chip, size] : rows) {
        auto card = sim::make_card(chip);
        // Stops the test here on an unknown name, since the next lines dereference the card.
        ASSERT_TRUE(card) << chip;
        EXPECT_EQ(card->name(), chip);
        // A new card is erased.
        EXPECT_EQ(card->save(), bytes(size, 0xFF)) << chip;
    }
}

// Each row writes a marker into a zeroed card and compares the whole memory, so a byte landing
// anywhere else fails too. Reading back through the same target and address then shows that both
// directions decode alike.
TEST_F(EepromCard, TargetsAndAddressesLandWhereThePartDecodesThem) {
    struct row {
        const char* chip;
        uint8_t target;
        uint32_t address;
        size_t lands_at;  // byte offset in the card's memory
    };
    // Worked examples: 4095 is 0x0FFF, so a 24c16 behind target 0x65 uses 0x0F, byte 15. 0xFF00
    // gives 0xFF, which a 128-byte 24c01a wraps to 127. Word 63 of a 93c46a starts at byte 126,
    // and word 64 wraps to 0.
    const row rows[] = {
        // One-byte-address targets: address mod size.
        {"24c01a", 0x60, 255, 127},
        {"24c01a", 0x61, 127, 127},
        {"24c02", 0x62, 511, 255},
        {"24c04", 0x62, 1023, 511},
        {"24c08", 0x63, 1024, 0},
        {"24c08", 0x64, 2047, 1023},
        {"24c16", 0x64, 2047, 2047},
        {"24c64", 0x60, 300, 300},
        // Two-byte-address targets: a small part takes the first address byte.
        {"24c16", 0x65, 4095, 15},
        {"24c16", 0x66, 8191, 31},
        {"24c16", 0x66, 7936, 31},
        {"24c02", 0x65, 3840, 15},
        {"24c01a", 0x66, 0xFF00, 127},
        {"24c32", 0x65, 4095, 4095},
        {"24c32", 0x66, 8191, 4095},
        {"24c64", 0x66, 8191, 8191},
        {"24c64", 0x65, 7936, 7936},
        // AT93C: words for the 46A, bytes for the others.
        {"93c46a", 0x68, 63, 126},
        {"93c46a", 0x68, 64, 0},
        {"93c46", 0x69, 255, 127},
        {"93c46", 0x6A, 200, 72},
        {"93c57", 0x6B, 511, 255},
        {"93c66", 0x6B, 511, 511},
        {"93c66", 0x69, 300, 300},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + " target " + to_hex({r.target}) + " address " + std::to_string(r.address));
        sim::card_model& card = insert(r.chip);
        const bytes marker = {0x5A, 0xA5};
        // Target 0x68 moves whole words, so it needs both marker bytes. They differ, so a swapped
        // pair would show.
        const bytes data(marker.begin(), marker.begin() + (r.target == 0x68 ? 2 : 1));
        EXPECT_EQ(send(reader, write_frame(write_command(r.target), r.target, r.address, data)).status, 0);
        bytes expected(card.save().size(), 0x00);
        for (size_t i = 0; i < data.size(); ++i) expected[(r.lands_at + i) % expected.size()] = data[i];
        EXPECT_EQ(card.save(), expected);
        const outcome o = send(reader, read_frame(r.target, r.address, 1));
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.data, data);
    }
}

// A refused frame must return its status with no data and leave the memory untouched.
TEST_F(EepromCard, OtherTargetsAndCommandsAreRefused) {
    struct row {
        const char* chip;
        bytes frame;
        uint8_t status;
    };
    // The target is judged before the command: 0x60 is also the wrong write command for target
    // 0x66, yet the 93c57 reports 0x85, not 0x82.
    const row rows[] = {
        // Targets the card does not answer: status 0x85.
        {"24c16", read_frame(0x68, 0, 1), 0x85},
        {"24c64", read_frame(0x6A, 0, 1), 0x85},
        {"24c02", read_frame(0x67, 0, 1), 0x85},
        {"93c46a", read_frame(0x69, 0, 1), 0x85},
        {"93c46", read_frame(0x68, 0, 1), 0x85},
        {"93c66", read_frame(0x60, 0, 1), 0x85},
        {"93c57", read_frame(0x79, 0, 1), 0x85},
        {"93c57", write_frame(0x60, 0x66, 0, {1}), 0x85},
        // The wrong write command for the target, erase-all on an AT24C card.
        {"24c02", write_frame(0x60, 0x61, 0, {1}), 0x82},
        {"93c66", write_frame(0x60, 0x6B, 0, {1}), 0x82},
        {"93c57", write_frame(0x62, 0x6A, 0, {1}), 0x82},
        {"24c02", with_bcc(hex("AA 78 00 05 61 00 00 00 00")), 0x82},
        // Bodies that do not fit: no count, count 0, an odd byte count for words.
        {"24c02", with_bcc(hex("AA 61 00 05 61 00 00 00 00")), 0x8A},
        {"24c02", read_frame(0x61, 0, 0), 0x8A},
        {"93c46a", write_frame(0x60, 0x68, 0, {1, 2, 3}), 0x8A},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.chip) + ": " + to_hex(r.frame));
        // The fill 0x11 differs from the data bytes in the rows and from the 0xFF of an erase, so
        // an unwanted write or erase would show.
        sim::card_model& card = insert(r.chip, 0x11);
        const bytes before = card.save();
        const outcome o = send(reader, r.frame);
        EXPECT_EQ(o.status, r.status);
        EXPECT_TRUE(o.data.empty());
        EXPECT_EQ(card.save(), before);
    }
}

TEST_F(EepromCard, SequentialTransfersWrapAtTheEndOfMemory) {
    sim::card_model& small = insert("24c01a");
    bytes contents(128);
    // Each byte holds its own address, so the data read back tells which addresses were visited.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i);
    ASSERT_TRUE(small.load(contents));
    // Reads 126, 127, 0 and 1. This comes before the write below, which changes bytes 127 and 0.
    EXPECT_EQ(send(reader, read_frame(0x60, 126, 4)).data, hex("7E 7F 00 01"));
    EXPECT_EQ(send(reader, write_frame(0x62, 0x60, 127, hex("A1 A2"))).status, 0);
    EXPECT_EQ(small.save()[127], 0xA1);
    EXPECT_EQ(small.save()[0], 0xA2);

    sim::card_model& words = insert("93c46a");
    ASSERT_TRUE(words.load(contents));
    // Two words from word 63: bytes 126, 127, 0, 1.
    EXPECT_EQ(send(reader, read_frame(0x68, 63, 2)).data, hex("7E 7F 00 01"));
}

TEST_F(EepromCard, EraseAllSetsEveryByte) {
    for (const char* chip : {"93c46a", "93c46", "93c57", "93c66"}) {
        // Starts from zeros because a new card is already all 0xFF, which would hide an erase that
        // did nothing.
        sim::card_model& card = insert(chip, 0x00);
        // Each part is addressed by a target it answers, since a foreign one is refused with 0x85.
        const uint8_t target = std::string(chip) == "93c46a" ? 0x68
                               : std::string(chip) == "93c46" ? 0x69
                               : std::string(chip) == "93c57" ? 0x6A
                                                              : 0x6B;
        uint8_t f[16];
        const bytes frame(f, f + link::build_bare(f, 0x78, target, 0));
        EXPECT_EQ(send(reader, frame).status, 0) << chip;
        EXPECT_EQ(card.save(), bytes(card.save().size(), 0xFF)) << chip;
    }
}

// Sizes one byte short and one byte over are both turned down. A saved state must also load into a
// second, fresh card of the same kind and come out unchanged.
TEST_F(EepromCard, StateLoadsOnlyAtTheCardsSize) {
    sim::card_model& card = insert("24c04");
    EXPECT_FALSE(card.load(bytes(511, 0)));
    EXPECT_FALSE(card.load(bytes(513, 0)));
    bytes contents(512);
    // The product is cut to its low byte: i = 20 gives 260, stored as 4. Neighbouring bytes always
    // differ, so shifted contents would not compare equal.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i * 13);
    ASSERT_TRUE(card.load(contents));
    EXPECT_EQ(card.save(), contents);
    auto other = sim::make_card("24c04");
    ASSERT_TRUE(other->load(card.save()));
    EXPECT_EQ(other->save(), contents);
}

}  // namespace
}  // namespace cardrw::test
