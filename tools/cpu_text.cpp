/*
 * Turns an answer to reset into readable lines, and a text of hex lines into command APDUs. The
 * answer is walked once with a single index: a Y nibble says which interface bytes follow, and
 * each TD byte carries the Y of the next group and the protocol that decides how that group reads.
 * The APDU text is cut into lines, cleaned of comments and surplus blanks, and handed to
 * parse_hex. Nothing is printed or kept between calls.
 */
#include "tools/cpu_text.h"

#include <cstdarg>
#include <cstdio>

#include "tools/tool.h"

namespace cardrw::tool {

namespace {

// Text beyond 159 characters is cut, not overrun, so lines of open length such as hex dumps are
// joined as strings instead. The attribute lets the compiler check the arguments against the
// format.
__attribute__((format(printf, 1, 2))) std::string format(const char* f, ...) {
    char text[160];
    va_list args;
    va_start(args, f);
    std::vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

// Clock rate conversion factor Fi and maximum frequency by FI; 0: reserved.
constexpr int fi_table[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
// Kept as strings because of 7.5. The entries are empty exactly where fi_table is 0, and fi_di
// skips them there.
constexpr const char* f_max_table[16] = {"4", "5", "6",   "8",  "12", "16", "20", "",
                                         "",  "5", "7.5", "10", "15", "20", "",   ""};
// Baud rate adjustment factor Di by DI; 0: reserved.
constexpr int di_table[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// The high nibble picks Fi and the low one Di. For 95 these are 512 and 16, which gives up to 5
// MHz and 32 cycles a bit.
std::string fi_di(uint8_t ta1) {
    const int fi = fi_table[ta1 >> 4], di = di_table[ta1 & 0x0F];
    std::string s = "Fi = " + (fi ? std::to_string(fi) : std::string("reserved")) +
                    ", Di = " + (di ? std::to_string(di) : std::string("reserved"));
    if (fi) s += std::string(", up to ") + f_max_table[ta1 >> 4] + " MHz";
    // Both must be nonzero, or a reserved Di would divide by zero. The quotient is rounded down:
    // 14 gives 372 / 8, shown as 46.
    if (fi && di) s += ", " + std::to_string(fi / di) + " cycles a bit";
    return s;
}

// Each part brings its own leading space, so the result follows the word "class" directly. Bits
// above the lowest three are ignored.
std::string class_text(uint8_t y) {
    std::string s;
    if (y & 1) s += " A (5 V)";
    if (y & 2) s += " B (3 V)";
    if (y & 4) s += " C (1.8 V)";
    return s.empty() ? std::string(" none given") : s;
}

// The meaning of interface byte kind ('A'..'C') of group i, the group's
// protocol being t (the T of TD(i-1); 0 for group 1).
std::string interface_meaning(char kind, int i, int t, uint8_t v) {
    // The group number is tested before the protocol: groups 1 and 2 have fixed meanings, and only
    // from group 3 on does t select the table.
    if (i == 1) {
        if (kind == 'A') return fi_di(v);
        if (kind == 'B') return "programming voltage (deprecated)";
        return v == 255 ? std::string("extra guard time: none (N = 255, the shortest)")
                        : "extra guard time: " + std::to_string(v) + " etu";
    }
    if (i == 2) {
        if (kind == 'A')
            return format("specific mode: T=%d%s%s", v & 0x0F, v & 0x80 ? ", cannot be changed" : ", can be changed",
                          v & 0x10 ? ", implicit parameters" : ", parameters from TA1");
        if (kind == 'B') return "programming voltage (deprecated)";
        // TC2 has a meaning for T=0 only.
        if (t == 0) return "work waiting integer WI = " + std::to_string(v);
        return "reserved";
    }
    if (t == 1) {
        if (kind == 'A') return "IFSC: " + std::to_string(v);
        if (kind == 'B') return format("block waiting integer %d, character waiting integer %d", v >> 4, v & 0x0F);
        return v & 1 ? "error detection: CRC" : "error detection: LRC";
    }
    if (t == 15) {
        if (kind == 'A') {
            static constexpr const char* stop[] = {"not supported", "state L", "state H", "no preference"};
            // The top two bits give 0 to 3, so the index always fits the four entries. C7 reads as
            // no preference with classes A, B and C.
            return std::string("clock stop: ") + stop[v >> 6] + "; class" + class_text(v & 0x3F);
        }
        if (kind == 'B') return "standard or proprietary use of contact C6";
    }
    return "for T=" + std::to_string(t);
}

}  // namespace

// An answer that ends before its last historical byte returns at once after a bracketed line,
// without the protocols line. A missing or wrong TCK is only reported, and the rest still follows.
std::vector<std::string> describe_atr(std::span<const uint8_t> atr) {
    std::vector<std::string> out;
    if (atr.empty()) {
        out.push_back("  (no bytes: the card gave no answer to reset)");
        return out;
    }
    const uint8_t ts = atr[0];
    out.push_back(format("  TS = %02X  %s", ts,
                         ts == 0x3B   ? "direct convention"
                         : ts == 0x3F ? "inverse convention"
                                      : "not a valid TS (3B or 3F)"));
    if (atr.size() < 2) {
        out.push_back("  (ends before T0)");
        return out;
    }
    const uint8_t t0 = atr[1];
    const size_t historical = t0 & 0x0F;
    out.push_back(format("  T0 = %02X  Y1 = %X, %u historical byte%s", t0, t0 >> 4, unsigned(historical),
                         historical == 1 ? "" : "s"));
    // Index of the next unread byte. It never passes atr.size(), which the unsigned subtractions
    // below rely on.
    size_t at = 2;
    uint8_t y = uint8_t(t0 >> 4);
    int t = 0;  // the protocol of the current group
    std::vector<int> protocols;
    bool tck_needed = false;
    // A nonzero y reads at least one byte or returns, so the loop ends for any input, however many
    // groups it chains.
    for (int i = 1; y; ++i) {
        for (int b = 0; b < 4; ++b) {
            if (!(y & (1 << b))) continue;
            const char kind = "ABCD"[b];
            if (at >= atr.size()) {
                out.push_back(format("  (ends before T%c%d)", kind, i));
                return out;
            }
            const uint8_t v = atr[at++];
            if (kind != 'D') {
                out.push_back(format("  T%c%d = %02X  %s", kind, i, v, interface_meaning(kind, i, t, v).c_str()));
                continue;
            }
            const int next = v & 0x0F;
            out.push_back(format("  TD%d = %02X  Y%d = %X, protocol T=%d%s", i, v, i + 1, v >> 4, next,
                                 next == 15 ? " (global parameters)" : ""));
            // T=15 marks global parameters and is no protocol to offer. A protocol named by
            // several TD bytes is listed once.
            if (next != 15) {
                bool known = false;
                for (int p : protocols) known = known || p == next;
                if (!known) protocols.push_back(next);
            }
            // Any T other than 0 calls for a check byte, T=15 included.
            if (next != 0) tck_needed = true;
            // D is the last bit of the group, so the new protocol first applies to the bytes of
            // the next one.
            t = next;
        }
        // TD's high nibble is the next group's Y; no TD ends the groups.
        y = (y & 8) ? uint8_t(atr[at - 1] >> 4) : 0;
    }
    // Without a TD byte, or with T=15 alone, the card offers T=0.
    if (protocols.empty()) protocols.push_back(0);
    std::string offered;
    for (int p : protocols) offered += (offered.empty() ? "T=" : ", T=") + std::to_string(p);
    if (at + historical > atr.size()) {
        out.push_back(
            format("  (ends within the historical bytes: %u of %u)", unsigned(atr.size() - at), unsigned(historical)));
        return out;
    }
    if (historical) {
        std::string text;
        for (size_t i = 0; i < historical; ++i) {
            const uint8_t c = atr[at + i];
            text += c >= 0x20 && c < 0x7F ? char(c) : '.';
        }
        out.push_back("  historical bytes: " + hex_bytes(atr.data() + at, historical) + "  \"" + text + "\"");
    }
    at += historical;
    if (tck_needed) {
        if (at >= atr.size()) {
            out.push_back("  (TCK missing)");
        } else {
            uint8_t x = 0;
            // The XOR runs from T0 through TCK itself and leaves out TS, so a correct answer gives
            // 0. In 3B 80 80 01 01 it is 80 ^ 80 ^ 01 ^ 01 = 0.
            for (size_t i = 1; i <= at; ++i) x ^= atr[i];
            out.push_back(format("  TCK = %02X  %s", atr[at], x == 0 ? "correct check byte" : "WRONG check byte"));
            ++at;
        }
    }
    if (at < atr.size()) out.push_back("  extra bytes: " + hex_bytes(atr.data() + at, atr.size() - at));
    out.push_back("  protocols: " + offered);
    return out;
}

// Parsed lines are appended to out as they come, so after a failure out still holds the APDUs
// before the bad line.
bool parse_apdu_file(const std::string& text, std::vector<apdu_line>& out, std::string& error) {
    size_t line = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(start, end - start);
        start = end + 1;
        // Blank and comment lines count too, so the number matches what an editor shows.
        ++line;
        if (const size_t hash = l.find('#'); hash != std::string::npos) l.erase(hash);
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.pop_back();
        size_t first = 0;
        while (first < l.size() && (l[first] == ' ' || l[first] == '\t')) ++first;
        l.erase(0, first);
        if (l.empty()) continue;
        // Blanks of any length between the pairs: parse_hex takes one.
        std::string compact;
        // A run of blanks becomes one space and a tab becomes a space, since parse_hex refuses
        // both: two spaces or a tab between 00 and A4 give "00 A4". Character positions in its
        // errors therefore count in this shortened text.
        for (char c : l) {
            const bool blank = c == ' ' || c == '\t';
            if (!blank || compact.empty() || compact.back() != ' ') compact += blank ? ' ' : c;
        }
        l = compact;
        apdu_line a;
        a.line = line;
        std::string why;
        if (!parse_hex(l, a.bytes, why)) {
            error = "line " + std::to_string(line) + ": " + why;
            return false;
        }
        out.push_back(std::move(a));
        if (end == text.size()) break;
    }
    return true;
}

}  // namespace cardrw::tool
