// The virtual microprocessor card on its own: its APDU responder and its
// blocks, as a host would see them.
#include "link/frame.h"
#include "sim/card_cpu.h"
#include "sim/statuses.h"
#include "support/cards.h"

namespace cardrw::test {
namespace {

// Sends apdu and gives the response as hex.
std::string ask(sim::cpu_card& card, const std::string& apdu) {
    // respond() takes the bare APDU, while handle() takes it wrapped in a block, so tests that go
    // through ask() need no reset first.
    const bytes a = hex(apdu);
    return to_hex(card.respond(a.data(), a.size()));
}

// Checks the status words a host steers by. 61 xx says that xx bytes wait for GET RESPONSE, and 6C
// xx that the command should be repeated with Le xx.
TEST(SimCpuCard, AnswersTheApdusItKnowsAsACardWould) {
    struct row {
        const char* what;
        std::vector<std::pair<const char*, const char*>> dialogue;  // command, response
    };
    // The numbers follow from the card's files. The FCI of 01 01 has 13 bytes: Le 0x20 gives 6C
    // 0D, and Le 4 returns four bytes and leaves nine, hence 61 09. That file holds 0x200 bytes,
    // so a read at 0x1FE with Le 4 gives 6C 02 and one at 0x200 gives 6B 00. A GET RESPONSE
    // refused with 6C keeps the waiting bytes; another command drops them.
    const row rows[] = {
        {"select the file, no response wanted", {{"00 A4 00 0C 02 01 01", "90 00"}}},
        {"select without Le: the FCI waits",
         {{"00 A4 00 00 02 3F 00", "61 09"}, {"00 C0 00 00 09", "62 07 82 01 38 83 02 3F 00 90 00"}}},
        {"select with Le too long", {{"00 A4 00 00 02 01 01 20", "6C 0D"}}},
        {"select with a short Le: the rest waits",
         {{"00 A4 00 00 02 01 01 04", "62 0B 82 01 61 09"}, {"00 C0 00 00 09", "01 83 02 01 01 80 02 02 00 90 00"}}},
        {"unknown file", {{"00 A4 00 00 02 12 34", "6A 82"}}},
        {"read with nothing selected", {{"00 B0 00 00 04", "69 86"}}},
        {"read by short identifier", {{"00 B0 81 08 04", "08 09 0A 0B 90 00"}}},
        {"read the selected file at an offset",
         {{"00 A4 00 0C 02 01 01", "90 00"}, {"00 B0 01 00 03", "00 01 02 90 00"}}},
        {"read past the end", {{"00 B0 81 00 04", "00 01 02 03 90 00"}, {"00 B0 02 00 01", "6B 00"}}},
        {"Le past the end", {{"00 A4 00 0C 02 01 01", "90 00"}, {"00 B0 01 FE 04", "6C 02"}}},
        {"unknown short identifier", {{"00 B0 82 00 04", "6A 82"}}},
        {"GET RESPONSE with nothing waiting", {{"00 C0 00 00 04", "69 85"}}},
        {"GET RESPONSE asking too much",
         {{"00 A4 00 00 02 3F 00", "61 09"}, {"00 C0 00 00 0A", "6C 09"}, {"00 C0 00 00 02", "62 07 61 07"}}},
        {"another command drops what waits",
         {{"00 A4 00 00 02 3F 00", "61 09"}, {"00 B0 81 00 01", "00 90 00"}, {"00 C0 00 00 09", "69 85"}}},
        {"class, instruction, length",
         {{"80 B0 81 00 01", "6E 00"},
          {"00 D6 00 00 01 00", "6D 00"},
          {"00 B0 81", "67 00"},
          {"00 A4 00 00 03 3F 00 00", "67 00"},
          {"00 A4 04 00 02 3F 00", "6A 86"}}},
    };
    for (const row& r : rows) {
        // The selected file and the waiting bytes carry over from command to command, so a row
        // needs a card of its own; "read with nothing selected" would fail on a used one.
        sim::cpu_card card;
        for (auto& [command, response] : r.dialogue)
            EXPECT_EQ(ask(card, command), response) << r.what << ": " << command;
    }
}

TEST(SimCpuCard, LongResponsesComeInChunksAnnouncedWith61) {
    sim::cpu_card card;
    // At most four data bytes per answer: a read of 10 comes as 4, 4 and 2, with 61 06 and 61 02
    // in between. The limit holds for GET RESPONSE too, which asks for 6 and gets 4. With Le 0 the
    // count starts at 256, and 256 - 4 = 252 = 0xFC.
    card.chunk = 4;
    EXPECT_EQ(ask(card, "00 B0 81 00 0A"), "00 01 02 03 61 06");
    EXPECT_EQ(ask(card, "00 C0 00 00 06"), "04 05 06 07 61 02");
    EXPECT_EQ(ask(card, "00 C0 00 00 02"), "08 09 90 00");
    // Le 0 reads up to 256 bytes.
    EXPECT_EQ(ask(card, "00 B0 81 00 00"), "00 01 02 03 61 FC");
}

TEST(SimCpuCard, LoopFaultsNeverLetTheHostFinish) {
    sim::cpu_card card;
    // No data ever comes with 61 10, so a host that keeps fetching needs a limit of its own.
    card.fault = sim::cpu_card::loop::endless_more;
    EXPECT_EQ(ask(card, "00 B0 81 00 04"), "61 10");
    EXPECT_EQ(ask(card, "00 C0 00 00 10"), "61 10");
    // The length named is one more than the length asked for, 4 to 5 and then 5 to 6, so repeating
    // with the corrected Le never succeeds.
    card.fault = sim::cpu_card::loop::endless_wrong_le;
    EXPECT_EQ(ask(card, "00 B0 81 00 04"), "6C 05");
    EXPECT_EQ(ask(card, "00 B0 81 00 05"), "6C 06");
}

// The card's answer to one command frame of code with the given body tail.
sim::answer slot_command(sim::cpu_card& card, uint8_t code, const bytes& tail = {}) {
    sim::command c;
    c.code = code;
    c.target = 0x20;
    // The command borrows the tail. A temporary passed by a caller lives until the whole call
    // expression ends, which covers handle().
    c.tail = tail.data();
    c.tail_size = tail.size();
    return card.handle(c);
}

TEST(SimCpuCard, BlocksAreAnsweredAfterAResetInTheSameLayout) {
    sim::cpu_card card;
    // A T=1 block: address 00, control byte 00, length 05, the five APDU bytes, then the XOR of
    // them all as LRC.
    const bytes read = with_bcc(hex("00 00 05 00 B0 81 00 02"));
    EXPECT_EQ(slot_command(card, 0x21, read).status, sim::status::not_powered);
    const sim::answer atr = slot_command(card, 0x20);
    EXPECT_EQ(atr.data, sim::cpu_card::default_atr());
    // The sum starts at index 1 because TS, the first byte, is not covered by TCK.
    EXPECT_EQ(link::bcc(atr.data.data() + 1, atr.data.size() - 1), 0) << "TCK makes T0..TCK XOR to 0";
    // I-blocks with alternating N(S), then the R-block for a wrong LRC or LEN.
    EXPECT_EQ(to_hex(slot_command(card, 0x21, read).data), "00 00 04 00 01 90 00 95");
    // The host's block is the same as before, yet the card's own sequence bit flips: control byte
    // 00 becomes 40, and the LRC 95 becomes 95 ^ 40 = D5.
    EXPECT_EQ(to_hex(slot_command(card, 0x21, read).data), "00 40 04 00 01 90 00 D5");
    bytes bad = read;
    bad.back() ^= 1;
    EXPECT_EQ(to_hex(slot_command(card, 0x21, bad).data), "00 81 00 81");
    // The LRC is right here, so the length of 9 over five bytes is the sole reason for the
    // R-block.
    EXPECT_EQ(to_hex(slot_command(card, 0x21, with_bcc(hex("00 00 09 00 B0 81 00 02"))).data), "00 81 00 81");
    // The addresses of the answer are those of the command, swapped.
    EXPECT_EQ(slot_command(card, 0x21, with_bcc(hex("12 00 05 00 B0 81 00 02"))).data[0], 0x21);
    // Power off ends it until the next reset.
    EXPECT_EQ(slot_command(card, 0xB3).status, sim::status::ok);
    EXPECT_EQ(slot_command(card, 0x21, read).status, sim::status::not_powered);
}

TEST(SimCpuCard, SamOptionTakesASlotAndAnAnswerToReset) {
    int slot = 0;
    bytes atr;
    std::string error;
    EXPECT_TRUE(sim::parse_sam_option("2", slot, atr, error));
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(atr, sim::cpu_card::default_sam_atr(2));
    EXPECT_TRUE(sim::parse_sam_option("3=3B0211", slot, atr, error));
    EXPECT_EQ(to_hex(atr), "3B 02 11");
    // The refused forms are a missing slot, slots out of range, two digits, an empty ATR, half a
    // byte, letters that are not hex, and a space between bytes, which the tests' own hex() would
    // take.
    for (const char* bad : {"", "0", "4", "12", "1=", "1=3B0", "1=XY", "1=3B 02"})
        EXPECT_FALSE(sim::parse_sam_option(bad, slot, atr, error)) << bad;
}

}  // namespace
}  // namespace cardrw::test
