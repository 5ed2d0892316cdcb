// DES exports: published known answers, ECB, padding, key lengths, the
// 8-byte-key wrappers and buffer handling.

#include "cardrw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Reads two digits at a time and stops at the terminator. hex[i] is tested before hex[i + 1], so
// the test does not run past the end of the string, and an odd last digit is dropped. The text
// must be digit pairs without spaces, since a space would shift the pairs.
bytes from_hex(const char* hex) {
    bytes out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// One DES block in hex: 16 digits each for key, plaintext and ciphertext, which make the 8 bytes
// that check_table passes as lengths. The same row serves both directions.
struct known_answer {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Variable plaintext: key 0101010101010101, one plaintext bit set.
constexpr known_answer variable_plaintext[] = {
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "1000000000000000", "4BD388FF6CD81D4F"},
    {"0101010101010101", "0800000000000000", "20B9E767B2FB1456"},
    {"0101010101010101", "0400000000000000", "55579380D77138EF"},
    {"0101010101010101", "0200000000000000", "6CC5DEFAAF04512F"},
    {"0101010101010101", "0100000000000000", "0D9F279BA5D87260"},
    {"0101010101010101", "0080000000000000", "D9031B0271BD5A0A"},
    {"0101010101010101", "0040000000000000", "424250B37C3DD951"},
    {"0101010101010101", "0020000000000000", "B8061B7ECD9A21E5"},
    {"0101010101010101", "0010000000000000", "F15D0F286B65BD28"},
    {"0101010101010101", "0008000000000000", "ADD0CC8D6E5DEBA1"},
    {"0101010101010101", "0004000000000000", "E6D5F82752AD63D1"},
    {"0101010101010101", "0002000000000000", "ECBFE3BD3F591A5E"},
    {"0101010101010101", "0001000000000000", "F356834379D165CD"},
    {"0101010101010101", "0000800000000000", "2B9F982F20037FA9"},
    {"0101010101010101", "0000400000000000", "889DE068A16F0BE6"},
    {"0101010101010101", "0000200000000000", "E19E275D846A1298"},
    {"0101010101010101", "0000100000000000", "329A8ED523D71AEC"},
    {"0101010101010101", "0000080000000000", "E7FCE22557D23C97"},
    {"0101010101010101", "0000040000000000", "12A9F5817FF2D65D"},
    {"0101010101010101", "0000020000000000", "A484C3AD38DC9C19"},
    {"0101010101010101", "0000010000000000", "FBE00A8A1EF8AD72"},
    {"0101010101010101", "0000008000000000", "750D079407521363"},
    {"0101010101010101", "0000004000000000", "64FEED9C724C2FAF"},
    {"0101010101010101", "0000002000000000", "F02B263B328E2B60"},
    {"0101010101010101", "0000001000000000", "9D64555A9A10B852"},
    {"0101010101010101", "0000000800000000", "D106FF0BED5255D7"},
    {"0101010101010101", "0000000400000000", "E1652C6B138C64A5"},
    {"0101010101010101", "0000000200000000", "E428581186EC8F46"},
    {"0101010101010101", "0000000100000000", "AEB5F5EDE22D1A36"},
    {"0101010101010101", "0000000080000000", "E943D7568AEC0C5C"},
    {"0101010101010101", "0000000040000000", "DF98C8276F54B04B"},
    {"0101010101010101", "0000000020000000", "B160E4680F6C696F"},
    {"0101010101010101", "0000000010000000", "FA0752B07D9C4AB8"},
    {"0101010101010101", "0000000008000000", "CA3A2B036DBC8502"},
    {"0101010101010101", "0000000004000000", "5E0905517BB59BCF"},
    {"0101010101010101", "0000000002000000", "814EEB3B91D90726"},
    {"0101010101010101", "0000000001000000", "4D49DB1532919C9F"},
    {"0101010101010101", "0000000000800000", "25EB5FC3F8CF0621"},
    {"0101010101010101", "0000000000400000", "AB6A20C0620D1C6F"},
    {"0101010101010101", "0000000000200000", "79E90DBC98F92CCA"},
    {"0101010101010101", "0000000000100000", "866ECEDD8072BB0E"},
    {"0101010101010101", "0000000000080000", "8B54536F2F3E64A8"},
    {"0101010101010101", "0000000000040000", "EA51D3975595B86B"},
    {"0101010101010101", "0000000000020000", "CAFFC6AC4542DE31"},
    {"0101010101010101", "0000000000010000", "8DD45A2DDF90796C"},
    {"0101010101010101", "0000000000008000", "1029D55E880EC2D0"},
    {"0101010101010101", "0000000000004000", "5D86CB23639DBEA9"},
    {"0101010101010101", "0000000000002000", "1D1CA853AE7C0C5F"},
    {"0101010101010101", "0000000000001000", "CE332329248F3228"},
    {"0101010101010101", "0000000000000800", "8405D1ABE24FB942"},
    {"0101010101010101", "0000000000000400", "E643D78090CA4207"},
    {"0101010101010101", "0000000000000200", "48221B9937748A23"},
    {"0101010101010101", "0000000000000100", "DD7C0BBD61FAFD54"},
    {"0101010101010101", "0000000000000080", "2FBC291A570DB5C4"},
    {"0101010101010101", "0000000000000040", "E07C30D7E4E26E12"},
    {"0101010101010101", "0000000000000020", "0953E2258E8E90A1"},
    {"0101010101010101", "0000000000000010", "5B711BC4CEEBF2EE"},
    {"0101010101010101", "0000000000000008", "CC083F1E6D9E85F6"},
    {"0101010101010101", "0000000000000004", "D2FD8867D50D2DFE"},
    {"0101010101010101", "0000000000000002", "06E7EA22CE92708F"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
};

// Variable key: plaintext 0, one non-parity key bit set.
constexpr known_answer variable_key[] = {
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
    {"1001010101010101", "0000000000000000", "D3746294CA6A6CF3"},
    {"0801010101010101", "0000000000000000", "809F5F873C1FD761"},
    {"0401010101010101", "0000000000000000", "C02FAFFEC989D1FC"},
    {"0201010101010101", "0000000000000000", "4615AA1D33E72F10"},
    {"0180010101010101", "0000000000000000", "2055123350C00858"},
    {"0140010101010101", "0000000000000000", "DF3B99D6577397C8"},
    {"0120010101010101", "0000000000000000", "31FE17369B5288C9"},
    {"0110010101010101", "0000000000000000", "DFDD3CC64DAE1642"},
    {"0108010101010101", "0000000000000000", "178C83CE2B399D94"},
    {"0104010101010101", "0000000000000000", "50F636324A9B7F80"},
    {"0102010101010101", "0000000000000000", "A8468EE3BC18F06D"},
    {"0101800101010101", "0000000000000000", "A2DC9E92FD3CDE92"},
    {"0101400101010101", "0000000000000000", "CAC09F797D031287"},
    {"0101200101010101", "0000000000000000", "90BA680B22AEB525"},
    {"0101100101010101", "0000000000000000", "CE7A24F350E280B6"},
    {"0101080101010101", "0000000000000000", "882BFF0AA01A0B87"},
    {"0101040101010101", "0000000000000000", "25610288924511C2"},
    {"0101020101010101", "0000000000000000", "C71516C29C75D170"},
    {"0101018001010101", "0000000000000000", "5199C29A52C9F059"},
    {"0101014001010101", "0000000000000000", "C22F0A294A71F29F"},
    {"0101012001010101", "0000000000000000", "EE371483714C02EA"},
    {"0101011001010101", "0000000000000000", "A81FBD448F9E522F"},
    {"0101010801010101", "0000000000000000", "4F644C92E192DFED"},
    {"0101010401010101", "0000000000000000", "1AFA9A66A6DF92AE"},
    {"0101010201010101", "0000000000000000", "B3C1CC715CB879D8"},
    {"0101010180010101", "0000000000000000", "19D032E64AB0BD8B"},
    {"0101010140010101", "0000000000000000", "3CFAA7A7DC8720DC"},
    {"0101010120010101", "0000000000000000", "B7265F7F447AC6F3"},
    {"0101010110010101", "0000000000000000", "9DB73B3C0D163F54"},
    {"0101010108010101", "0000000000000000", "8181B65BABF4A975"},
    {"0101010104010101", "0000000000000000", "93C9B64042EAA240"},
    {"0101010102010101", "0000000000000000", "5570530829705592"},
    {"0101010101800101", "0000000000000000", "8638809E878787A0"},
    {"0101010101400101", "0000000000000000", "41B9A79AF79AC208"},
    {"0101010101200101", "0000000000000000", "7A9BE42F2009A892"},
    {"0101010101100101", "0000000000000000", "29038D56BA6D2745"},
    {"0101010101080101", "0000000000000000", "5495C6ABF1E5DF51"},
    {"0101010101040101", "0000000000000000", "AE13DBD561488933"},
    {"0101010101020101", "0000000000000000", "024D1FFA8904E389"},
    {"0101010101018001", "0000000000000000", "D1399712F99BF02E"},
    {"0101010101014001", "0000000000000000", "14C1D7C1CFFEC79E"},
    {"0101010101012001", "0000000000000000", "1DE5279DAE3BED6F"},
    {"0101010101011001", "0000000000000000", "E941A33F85501303"},
    {"0101010101010801", "0000000000000000", "DA99DBBC9A03F379"},
    {"0101010101010401", "0000000000000000", "B7FC92F91D8E92E9"},
    {"0101010101010201", "0000000000000000", "AE8E5CAA3CA04E85"},
    {"0101010101010180", "0000000000000000", "9CC62DF43B6EED74"},
    {"0101010101010140", "0000000000000000", "D863DBB5C59A91A0"},
    {"0101010101010120", "0000000000000000", "A1AB2190545B91D7"},
    {"0101010101010110", "0000000000000000", "0875041E64C570F7"},
    {"0101010101010108", "0000000000000000", "5A594528BEBEF1CC"},
    {"0101010101010104", "0000000000000000", "FCDB3291DE21F0C0"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
};

// Permutation operation: plaintext 0, keys exercising P.
constexpr known_answer permutation_operation[] = {
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"10071034C8980120", "0000000000000000", "83BC8EF3A6570183"},
    {"1046103489988020", "0000000000000000", "DF725DCAD94EA2E9"},
    {"1086911519190101", "0000000000000000", "E652B53B550BE8B0"},
    {"1086911519580101", "0000000000000000", "AF527120C485CBB0"},
    {"5107B01519580101", "0000000000000000", "0F04CE393DB926D5"},
    {"1007B01519190101", "0000000000000000", "C9F00FFC74079067"},
    {"3107915498080101", "0000000000000000", "7CFD82A593252B4E"},
    {"3107919498080101", "0000000000000000", "CB49A2F9E91363E3"},
    {"10079115B9080140", "0000000000000000", "00B588BE70D23F56"},
    {"3107911598080140", "0000000000000000", "406A9A6AB43399AE"},
    {"1007D01589980101", "0000000000000000", "6CB773611DCA9ADA"},
    {"9107911589980101", "0000000000000000", "67FD21C17DBB5D70"},
    {"9107D01589190101", "0000000000000000", "9592CB4110430787"},
    {"1007D01598980120", "0000000000000000", "A6B7FF68A318DDD3"},
    {"1007940498190101", "0000000000000000", "4D102196C914CA16"},
    {"0107910491190401", "0000000000000000", "2DFA9F4573594965"},
    {"0107910491190101", "0000000000000000", "B46604816C0E0774"},
    {"0107940491190401", "0000000000000000", "6E7E6221A4F34E87"},
    {"19079210981A0101", "0000000000000000", "AA85E74643233199"},
    {"1007911998190801", "0000000000000000", "2E5A19DB4D1962D6"},
    {"10079119981A0801", "0000000000000000", "23A866A809D30894"},
    {"1007921098190101", "0000000000000000", "D812D961F017D320"},
    {"100791159819010B", "0000000000000000", "055605816E58608F"},
    {"1004801598190101", "0000000000000000", "ABD88E8B1B7716F1"},
    {"1004801598190102", "0000000000000000", "537AC95BE69DA1E1"},
    {"1004801598190108", "0000000000000000", "AED0F6AE3C25CDD8"},
    {"1002911598100104", "0000000000000000", "B3E35A5EE53E7B8D"},
    {"1002911598190104", "0000000000000000", "61C79C71921A2EF8"},
    {"1002911598100201", "0000000000000000", "E2F5728F0995013C"},
    {"1002911698100101", "0000000000000000", "1AEAC39A61F0A464"},
};

// Substitution table: keys and plaintexts exercising the S-boxes.
constexpr known_answer substitution_table[] = {
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
    {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
    {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
    {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
    {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
    {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
    {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
    {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"},
};

// Worked examples: the classic one, the all-zero key, and the ECB blocks of
// "Now is the time for all " under 0123456789ABCDEF.
constexpr known_answer examples[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
    {"0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
};

void check_table(const known_answer* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const known_answer& row = rows[i];
        // Names the row in a failure message, since the checks below are the same lines for the
        // whole table.
        SCOPED_TRACE(std::string("key ") + row.key + " plain " + row.plain);
        const bytes key = from_hex(row.key);
        const bytes plain = from_hex(row.plain);
        const bytes cipher = from_hex(row.cipher);
        bytes out(8);
        EXPECT_EQ(DES_Encrypt(key.data(), 8, plain.data(), 8, out.data()), 8);
        EXPECT_EQ(out, cipher);
        // Decryption starts from the table's ciphertext and not from the output above, so an error
        // in one direction cannot be cancelled by the same error in the other.
        EXPECT_EQ(DES_Decrypt(key.data(), 8, cipher.data(), 8, out.data()), 8);
        EXPECT_EQ(out, plain);
    }
}

// The 64 rows move a single 1 through the 64 plaintext bits. In key 0101010101010101 just the
// parity bits are set, so the 56 bits that DES uses are all 0 and each result depends on the
// plaintext bit alone.
TEST(DesKnownAnswer, VariablePlaintext) { check_table(variable_plaintext, std::size(variable_plaintext)); }
// The 56 rows set each key bit that DES uses in turn. The byte with the set bit loses its low 1,
// as in 01 becoming 80, which keeps its parity odd and changes none of the other used bits.
TEST(DesKnownAnswer, VariableKey) { check_table(variable_key, std::size(variable_key)); }
TEST(DesKnownAnswer, PermutationOperation) {
    check_table(permutation_operation, std::size(permutation_operation));
}
// Here key and plaintext both vary from row to row, unlike the three tables before, which hold one
// of them fixed.
TEST(DesKnownAnswer, SubstitutionTable) { check_table(substitution_table, std::size(substitution_table)); }
// The last three rows share a key and are consecutive blocks of one text. Each is checked as a
// block of its own, which works because in ECB a block's result does not depend on its neighbours.
TEST(DesKnownAnswer, WorkedExamples) { check_table(examples, std::size(examples)); }

// A deterministic byte pattern that differs from block to block.
bytes pattern(size_t n, uint32_t seed) {
    bytes out(n);
    uint32_t x = seed;
    for (auto& b : out) {
        // A linear congruential step on 32 unsigned bits, where overflow wraps by definition, so
        // the same seed gives the same bytes on each run and platform.
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after few steps;
        // the lowest would simply alternate. Seed 7 gives x = 3429651764 after one step, and
        // 3429651764 >> 16 = 52332, whose low byte is 6C.
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// One call over many blocks gives each block's own result: the whole
// variable-plaintext table in one buffer.
TEST(DesEcb, OneCallOverATableGivesEveryRow) {
    const bytes key = from_hex("0101010101010101");
    bytes plain;
    bytes cipher;
    // Lays the 64 rows end to end in table order, 64 * 8 = 512 bytes, so block k of the output has
    // to match row k.
    for (const known_answer& row : variable_plaintext) {
        const bytes p = from_hex(row.plain);
        const bytes c = from_hex(row.cipher);
        plain.insert(plain.end(), p.begin(), p.end());
        cipher.insert(cipher.end(), c.begin(), c.end());
    }
    bytes out(plain.size());
    // A mode that chains blocks would already differ in the second one, and blocks written in the
    // wrong order would fail the comparison as well.
    EXPECT_EQ(DES_Encrypt(key.data(), 8, plain.data(), static_cast<uint32_t>(plain.size()), out.data()), 512);
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(DES_Decrypt(key.data(), 8, cipher.data(), static_cast<uint32_t>(cipher.size()), out.data()), 512);
    EXPECT_EQ(out, plain);
}

TEST(DesEcb, EqualBlocksGiveEqualOutput) {
    const bytes key = from_hex("133457799BBCDFF1");
    const bytes plain = from_hex("0123456789ABCDEF0123456789ABCDEF");
    bytes out(16);
    ASSERT_EQ(DES_Encrypt(key.data(), 8, plain.data(), 16, out.data()), 16);
    // The known result for this key and plaintext, twice. Chaining or a block counter would make
    // the second half differ.
    EXPECT_EQ(out, from_hex("85E813540F0AB40585E813540F0AB405"));
}

// Every block count from 1 to 9, so that blocks done side by side and the
// ones left over all meet the single-block result, and decryption returns
// the data.
TEST(DesEcb, BlockCountsMatchSingleBlocksAndRoundTrip) {
    const bytes key = pattern(8, 7);
    for (size_t count = 1; count <= 9; ++count) {
        SCOPED_TRACE("blocks " + std::to_string(count));
        const bytes plain = pattern(8 * count, static_cast<uint32_t>(count));
        const auto length = static_cast<uint32_t>(plain.size());
        bytes cipher(plain.size());
        ASSERT_EQ(DES_Encrypt(key.data(), 8, plain.data(), length, cipher.data()), static_cast<int32_t>(length));
        for (size_t b = 0; b < count; ++b) {
            uint8_t single[8];
            // Each block is encrypted by a call of its own from its place in the plaintext. The
            // results agree only if the long call treats a block the same wherever it stands in
            // the run.
            DES_Encrypt(key.data(), 8, plain.data() + 8 * b, 8, single);
            EXPECT_EQ(0, std::memcmp(single, cipher.data() + 8 * b, 8)) << "block " << b;
        }
        bytes back(plain.size());
        ASSERT_EQ(DES_Decrypt(key.data(), 8, cipher.data(), length, back.data()), static_cast<int32_t>(length));
        EXPECT_EQ(back, plain);
    }
}

// Marks output bytes that must stay untouched. It differs from the 0 used for padding, so a
// padding byte written too far would show.
constexpr uint8_t guard = 0xA5;

// Padding: the returned length, the blocks written and the bytes after them
// left alone.
TEST(DesPadding, LastBlockIsZeroPadded) {
    const bytes key = from_hex("0123456789ABCDEF");
    const bytes input = from_hex("4E6F77206973207468652074696D6520");  // "Now is the time "
    struct row {
        // The result is the length rounded up to a multiple of 8: 9 gives (9 + 7) / 8 * 8 = 16,
        // while 8 stays 8, as a full block gets no extra padding. The output therefore does not
        // tell how long the input was.
        uint32_t length;
        int32_t result;
        const char* padded_input;
    };
    const row rows[] = {
        {1, 8, "4E00000000000000"},
        {5, 8, "4E6F772069000000"},
        {7, 8, "4E6F772069732000"},
        {8, 8, "4E6F772069732074"},
        {9, 16, "4E6F7720697320746800000000000000"},
        {15, 16, "4E6F77206973207468652074696D6500"},
        {16, 16, "4E6F77206973207468652074696D6520"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("length " + std::to_string(r.length));
        const bytes padded = from_hex(r.padded_input);
        // Checks the table itself: the padded text in a row must be as long as the result the row
        // expects.
        ASSERT_EQ(padded.size(), static_cast<size_t>(r.result));
        for (bool encrypt : {true, false}) {
            // Decryption pads a short last block as well, so both functions go through the same
            // rows; they share one signature.
            auto call = encrypt ? DES_Encrypt : DES_Decrypt;
            // 32 bytes leave at least 16 guard bytes behind the longest result, which is 16.
            bytes out(32, guard);
            // The input buffer holds real text beyond r.length. With length 5 the bytes 73 20 74
            // follow, and the call must use 0 in their place.
            EXPECT_EQ(call(key.data(), 8, input.data(), r.length, out.data()), r.result);
            // The same blocks as the explicitly padded input.
            bytes want(32, guard);
            call(key.data(), 8, padded.data(), static_cast<uint32_t>(padded.size()), want.data());
            EXPECT_EQ(out, want);
            // The comparison with want could not show an overrun that both calls share, so the
            // tail is checked against the guard value itself.
            for (size_t i = static_cast<size_t>(r.result); i < out.size(); ++i) {
                EXPECT_EQ(out[i], guard) << "byte " << i;
            }
        }
    }
    // The first block of "Now is t" is the published one.
    bytes out(8);
    DES_Encrypt(key.data(), 8, input.data(), 8, out.data());
    EXPECT_EQ(out, from_hex("3FA40E8A984D4815"));
}

TEST(DesPadding, ZeroLengthReturnsZeroAndWritesNothing) {
    const bytes key = from_hex("0123456789ABCDEF");
    const bytes input = from_hex("0123456789ABCDEF");
    for (auto call : {DES_Encrypt, DES_Decrypt}) {
        bytes out(16, guard);
        // With no input there is no block to pad, so not even a block of zeros comes out. Key,
        // input and output are still valid buffers here.
        EXPECT_EQ(call(key.data(), 8, input.data(), 0, out.data()), 0);
        EXPECT_EQ(out, bytes(16, guard));
    }
}

// Key length: the result equals that of the 8-byte key named in the row.
// Shorter keys are passed in buffers of exactly their length, so reading
// past them is caught by the address sanitizer.
TEST(DesKey, LengthSelectsTheKeyBytes) {
    const bytes full = from_hex("133457799BBCDFF1AABBCCDD");
    struct row {
        // Signed in the interface, so the table goes to both ends of the range, 32767 and -32768.
        int16_t key_len;
        // The 8-byte key that must give the same output. A short key is filled up with 00, as in
        // 13 34 57 79 9B 00 00 00 for length 5, and from length 8 on the first 8 bytes count.
        const char* same_as;
    };
    const row rows[] = {
        {1, "1300000000000000"},      {5, "133457799B000000"}, {7, "133457799BBCDF00"},
        {8, "133457799BBCDFF1"},      {9, "133457799BBCDFF1"}, {12, "133457799BBCDFF1"},
        {32767, "133457799BBCDFF1"},  {0, "0000000000000000"}, {-1, "0000000000000000"},
        {-32768, "0000000000000000"},
    };
    const bytes plain = from_hex("0123456789ABCDEF0011223344556677");
    for (const row& r : rows) {
        SCOPED_TRACE("key length " + std::to_string(r.key_len));
        // For 1 to 11 the buffer is cut to the claimed length. For 32767 it holds 12 bytes, far
        // fewer than claimed, so copying by the claimed length would overrun it. Zero and negative
        // lengths also get the 12 bytes, none of which may enter the key.
        const size_t available = r.key_len > 0 && r.key_len < 12 ? static_cast<size_t>(r.key_len) : full.size();
        const bytes key(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(available));
        const bytes same = from_hex(r.same_as);
        for (auto call : {DES_Encrypt, DES_Decrypt}) {
            bytes out(16);
            bytes want(16);
            EXPECT_EQ(call(key.data(), r.key_len, plain.data(), 16, out.data()), 16);
            call(same.data(), 8, plain.data(), 16, want.data());
            EXPECT_EQ(out, want);
        }
    }
    // The all-zero key against its published result.
    bytes out(8);
    const bytes zero(8, 0);
    DES_Encrypt(full.data(), -5, zero.data(), 8, out.data());
    EXPECT_EQ(out, from_hex("8CA64DE9C1B123A7"));
}

TEST(DesKey, ParityBitsAreIgnored) {
    const bytes key = from_hex("133457799BBCDFF1");
    bytes flipped = key;
    for (auto& b : flipped) {
        // Flips the lowest bit of each byte, so 13 becomes 12. DES leaves that bit of each key
        // byte out of its 56 key bits.
        b ^= 0x01;
    }
    const bytes plain = from_hex("0123456789ABCDEF");
    bytes a(8);
    bytes b(8);
    DES_Encrypt(key.data(), 8, plain.data(), 8, a.data());
    DES_Encrypt(flipped.data(), 8, plain.data(), 8, b.data());
    // Comparing a and b alone would also pass if both were wrong in the same way, so one is tied
    // to the known result.
    EXPECT_EQ(a, from_hex("85E813540F0AB405"));
    EXPECT_EQ(b, a);
}

// ic_encrypt / ic_decrypt: DES_Encrypt / DES_Decrypt with key length 8 and
// the length taken modulo 65536; the result is always 0.
TEST(DesIc, MatchesDesWithAnEightByteKey) {
    const bytes key = from_hex("133457799BBCDFF1");
    // The longest reduced length is 24, so 32 bytes of input are enough as long as the length is
    // reduced before it is used; 65536 + 17 taken literally would run far past the end.
    const bytes input = pattern(32, 99);
    struct row {
        uint32_t length;      // passed to ic_encrypt / ic_decrypt
        // The low 16 bits of length: 65553 gives 17 and 0xFFFF0008 gives 8. 65536 gives 0, for
        // which nothing is written at all.
        uint32_t des_length;  // the equivalent DES_Encrypt / DES_Decrypt length
    };
    const row rows[] = {
        {1, 1}, {8, 8}, {13, 13}, {24, 24}, {65536, 0}, {65537, 1}, {65536 + 17, 17}, {0xFFFF0008u, 8},
    };
    using ic_fn = int16_t(CARDRW_CALL*)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*);
    using des_fn = int32_t(CARDRW_CALL*)(const uint8_t*, int16_t, const uint8_t*, uint32_t, uint8_t*);
    // The function pointer types carry the library's calling convention, and the pairs keep each
    // wrapper next to the function it is compared with.
    const std::pair<ic_fn, des_fn> pairs[] = {{ic_encrypt, DES_Encrypt}, {ic_decrypt, DES_Decrypt}};
    for (const row& r : rows) {
        SCOPED_TRACE("length " + std::to_string(r.length));
        for (const auto& [ic, des] : pairs) {
            bytes out(40, guard);
            bytes want(40, guard);
            // Unlike DES_Encrypt, the wrapper does not report the output length. A caller has to
            // work it out, for example 24 bytes for a length of 17.
            EXPECT_EQ(ic(key.data(), input.data(), r.length, out.data()), 0);
            des(key.data(), 8, input.data(), r.des_length, want.data());
            EXPECT_EQ(out, want);
        }
    }
}

// The output may be the input buffer.
TEST(DesBuffers, InPlace) {
    const bytes key = from_hex("0123456789ABCDEF");
    for (uint32_t length : {8u, 13u, 40u, 41u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        // 48 bytes hold the longest padded result, since 41 rounds up to 48. In place, the buffer
        // needs room for the padded length and not just for the input.
        const bytes plain = pattern(48, length);
        bytes separate(48, guard);
        bytes in_place = plain;
        const int32_t n = DES_Encrypt(key.data(), 8, plain.data(), length, separate.data());
        EXPECT_EQ(DES_Encrypt(key.data(), 8, in_place.data(), length, in_place.data()), n);
        EXPECT_EQ(0, std::memcmp(in_place.data(), separate.data(), static_cast<size_t>(n)));
        EXPECT_EQ(DES_Decrypt(key.data(), 8, in_place.data(), static_cast<uint32_t>(n), in_place.data()), n);
        bytes want = plain;
        // Decryption brings the padding back as zeros, so the expected text has bytes length to n
        // - 1 cleared. For 13 those are bytes 13 to 15, which held pattern data before; had that
        // data gone into the last block, it would show here.
        std::fill(want.begin() + length, want.begin() + n, 0);
        EXPECT_EQ(0, std::memcmp(in_place.data(), want.data(), static_cast<size_t>(n)));
        // ic_encrypt works in place too.
        bytes ic_buf = plain;
        EXPECT_EQ(ic_encrypt(key.data(), ic_buf.data(), length, ic_buf.data()), 0);
        // n from the DES_Encrypt call is reused, because ic_encrypt returns 0 and not a length.
        EXPECT_EQ(0, std::memcmp(ic_buf.data(), separate.data(), static_cast<size_t>(n)));
    }
}

// Overlapping input and output give the result of separate buffers, as if
// the whole input were read first: output ahead of the input by `shift`
// bytes (positive) or behind it (negative).
TEST(DesBuffers, OverlappingBuffers) {
    const bytes key = from_hex("0123456789ABCDEF");
    struct row {
        uint32_t length;
        int shift;
    };
    // A plain loop from the first block on fails for positive shifts: with shift 1 the first
    // output block covers input bytes 1 to 8, and byte 8 belongs to the second block. Negative
    // shifts catch a loop from the last block down: at shift -1 the output of the fifth block
    // covers byte 31, which the fourth block still needs.
    const row rows[] = {
        {40, 1}, {40, 3}, {40, 8}, {40, 39}, {41, 5}, {77, 16}, {40, -1}, {40, -8}, {41, -13}, {77, -3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("length " + std::to_string(r.length) + " shift " + std::to_string(r.shift));
        for (auto call : {DES_Encrypt, DES_Decrypt}) {
            const bytes plain = pattern(r.length, r.length + 1);
            const size_t padded = (r.length + 7) / 8 * 8;
            bytes want(padded);
            // Taken from separate buffers, this is the result that the overlapping call has to
            // reproduce.
            call(key.data(), 8, plain.data(), r.length, want.data());

            // Must be at least as large as the largest shift in either direction. For {40, 39} the
            // output runs from 64 + 39 = 103 up to 143, inside the 2 * 64 + 40 = 168 bytes; a row
            // with a shift beyond 64 would need a larger margin.
            constexpr size_t margin = 64;
            bytes arena(2 * margin + padded, guard);
            const size_t in_at = margin;
            // The sum is done in signed arithmetic because shift may be negative; 64 - 13 = 51 is
            // turned into a size afterwards.
            const size_t out_at = static_cast<size_t>(static_cast<std::ptrdiff_t>(margin) + r.shift);
            std::copy(plain.begin(), plain.end(), arena.begin() + static_cast<std::ptrdiff_t>(in_at));
            EXPECT_EQ(call(key.data(), 8, arena.data() + in_at, r.length, arena.data() + out_at),
                      static_cast<int32_t>(padded));
            // The output region alone is checked, since the input is overwritten wherever the two
            // overlap.
            EXPECT_EQ(0, std::memcmp(arena.data() + out_at, want.data(), padded));
        }
    }
}

// Lengths whose padded size passes 8000 bytes are processed in full, and
// nothing is written after the padded length.
TEST(DesBuffers, LongInputIsProcessedInFull) {
    const bytes key = from_hex("133457799BBCDFF1");
    for (uint32_t length : {8000u, 8001u, 8008u, 16000u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const bytes plain = pattern(length, length);
        // 8001 rounds up to 8008 and so adds a block with a single input byte; 8000, 8008 and
        // 16000 are already multiples of 8.
        const size_t padded = (length + 7) / 8 * 8;
        bytes out(padded + 16, guard);
        ASSERT_EQ(DES_Encrypt(key.data(), 8, plain.data(), length, out.data()), static_cast<int32_t>(padded));
        for (size_t b = 0; b < padded / 8; ++b) {
            // Rebuilds the expected padding by hand: the block starts as zeros and takes what
            // input is left. For length 8001 the block with b = 1000 copies min(8, 8001 - 8000) =
            // 1 byte. The subtraction cannot wrap, because 8 * b stays below length for each b
            // under padded / 8.
            uint8_t block[8] = {};
            std::memcpy(block, plain.data() + 8 * b, std::min<size_t>(8, length - 8 * b));
            uint8_t single[8];
            DES_Encrypt(key.data(), 8, block, 8, single);
            // ASSERT stops at the first differing block instead of reporting up to 2000 of them.
            ASSERT_EQ(0, std::memcmp(single, out.data() + 8 * b, 8)) << "block " << b;
        }
        EXPECT_EQ(bytes(out.begin() + static_cast<std::ptrdiff_t>(padded), out.end()), bytes(16, guard));
        bytes back(padded + 16, guard);
        // Decrypts the padded length rather than the original one, as the last ciphertext block is
        // a full 8 bytes.
        ASSERT_EQ(DES_Decrypt(key.data(), 8, out.data(), static_cast<uint32_t>(padded), back.data()),
                  static_cast<int32_t>(padded));
        EXPECT_EQ(0, std::memcmp(back.data(), plain.data(), length));
        // The expected tail is the returned padding followed by the guard bytes: 7 zeros and 16
        // guards for 8001, and 16 guards alone for the lengths that need no padding.
        EXPECT_EQ(bytes(back.begin() + static_cast<std::ptrdiff_t>(length), back.end()),
                  [&] {
                      bytes tail(padded - length, 0);
                      // resize keeps the zeros already there and fills just the added bytes with
                      // the guard value.
                      tail.resize(padded - length + 16, guard);
                      return tail;
                  }());
    }
}

}  // namespace
