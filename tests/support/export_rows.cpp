#include "support/export_rows.h"

#include <cstring>
#include <string>

#include "link/results.h"
#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace cardrw::test {

// The one shared object through which a test tells the opening rows where the reader is. The rows
// read it when they run, not when the table is built, so a value set after the first export_rows()
// call still takes effect. It is plain shared state without a lock: set it before the row runs and
// leave it alone until the row returns.
row_port& row_opening() {
    static row_port p;
    return p;
}

namespace {

using call = std::function<int16_t(int32_t, uint8_t*)>;

// Lets an export that reports an int16_t write straight into the row's byte buffer, in the host's
// byte order. The pointer must be aligned for int16_t, so the rows pass the start of the buffer
// here and place any following bytes at b + 2.
int16_t* i16(uint8_t* p) { return reinterpret_cast<int16_t*>(p); }
// The same kind of view for an export that fills characters, used by srd_ver. No bytes are copied
// or terminated here; the caller's buffer is the one written.
char* text(uint8_t* p) { return reinterpret_cast<char*>(p); }
// Serves both as the code presented and as the new code in the rows that write one, so writing a
// code leaves its value as it was. The longest length passed with it is 6, by cesc_102, so the 16
// bytes cover it.
const uint8_t ff[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Only the first byte is 0x5A; the language sets the other 1023 to zero. The longest write taken
// from it is the 500 bytes of swr_24c16, so a row that asks for more than 1024 would need a larger
// array.
const uint8_t data[1024] = {0x5A};

// The call after a right presentation of the card's default code (all FF).
template <int16_t(CARDRW_CALL* Present)(int32_t, int16_t, const uint8_t*), int16_t Length>
call coded(std::function<int16_t(int32_t, uint8_t*)> run) {
    // The wrapped call is captured by value because the returned function lives on in the table
    // long after the parameter is gone. Present and Length are template arguments and need no
    // capture: coded<csc_4428, 2> presents two bytes of ff, coded<csc_2042, 3> three.
    return [run](int32_t h, uint8_t* b) {
        // The code is presented on each run, not once for the table, so a row does not rely on an
        // earlier row having opened the card.
        const int16_t r = Present(h, Length, ff);
        // A presentation that fails ends the row with its own result, and the wrapped call never
        // sends anything. A test that breaks the first exchange therefore sees the error of the
        // presentation, not that of the export named in the row.
        return r ? r : run(h, b);
    };
}

// The call after the AT88SC1608's secure code (write code of set 7, FF FF FF).
call coded_1608(std::function<int16_t(int32_t, uint8_t*)> run) {
    // Separate from coded because csc_1608 takes two more int16_t arguments than the function type
    // coded accepts.
    return [run](int32_t h, uint8_t* b) {
        // The arguments are set 7, length 3, selector 0 and the code bytes. Rows that only need
        // the code of set 0 or no code at all do not go through here.
        const int16_t r = csc_1608(h, 7, 3, 0, ff);
        // The same rule as in coded: 0 lets the wrapped call run, while anything else becomes the
        // result of the row.
        return r ? r : run(h, b);
    };
}

// The call after the issuer's code of a 1604-family card (zone 0, FF FF),
// which opens every zone of a card not yet personalised.
template <int16_t(CARDRW_CALL* Present)(int32_t, int16_t, int16_t, const uint8_t*)>
call coded_issuer(std::function<int16_t(int32_t, uint8_t*)> run) {
    // The presenting export is the only template argument, since zone and length are the same for
    // the three chips that use this: csc_1604, csc_1604b and csc_1604c. Their extra zone argument
    // is what keeps them from fitting coded.
    return [run](int32_t h, uint8_t* b) {
        // Zone 0 with a length of 2. The wrapped calls then work on other zones, for example
        // swr_1604 on zone 1 and wesc_1604 on zone 3, without presenting a second code.
        const int16_t r = Present(h, 0, 2, ff);
        return r ? r : run(h, b);
    };
}

// The call after a reset of the microprocessor card.
call after_reset(std::function<int16_t(int32_t, uint8_t*)> run) {
    // Holds a copy of the wrapped call, as the other wrappers do, and is used by the two rows that
    // exchange a block with the card in the main slot.
    return [run](int32_t h, uint8_t* b) {
        // The reset is given the same buffer as the exchange that follows, so the buffer has to be
        // large enough for either of them. What the reset leaves there is not kept: the exchange
        // writes from the same start.
        const int16_t r = cpu_reset(h, b);
        // If the reset fails the block is not sent, and the caller gets the code of the reset.
        return r ? r : run(h, b);
    };
}

// READ BINARY of 0x60 bytes of the virtual card's file: three blocks of 32.
const uint8_t read_block[] = {0x00, 0x00, 0x05, 0x00, 0xB0, 0x81, 0x00, 0x60, 0x54};

// Opening exports return a handle: 0 here when they gave one (closed again).
int16_t opened(int32_t h) {
    // Only a positive value is treated as a handle to close. A negative error code is passed on,
    // narrowed to int16_t: -1 stays -1, so the row reports the error of the opening export itself.
    if (h <= 0) return int16_t(h);
    // Without this the port would stay open after the row, and the next opening row or fixture
    // would find it taken. The handle is not given to the caller, so nobody else could close it.
    ic_exit(h);
    return 0;
}

}  // namespace

// A read, write, erase and detection of each chip, and every reader
// operation. Arguments are chosen so that a transfer takes several pieces
// where the chip allows it.
const std::vector<export_row>& export_rows() {
    static const std::vector<export_row> all = {
        // The reader
        // Opening: the version query (ic_init), the rate search and the set-up.
        // ic_init takes a reader's refusal of its query as a reader that answered.
        {"ic_init", nullptr, 0, [](int32_t h, uint8_t*) {
             ic_exit(h);
             return opened(ic_init(row_opening().port, row_opening().rate));
         }, 2, 0, true},
        // Nine probes of at most one query (three in the compatibility
        // build) and a pause each.
        {"chk_baud", nullptr, 0,
         [](int32_t h, uint8_t*) {
             ic_exit(h);  // the search opens the port itself
             const int32_t rate = chk_baud(row_opening().port);
             return int16_t(rate > 0 ? 0 : rate);
         },
         30, 0, true, 9 * (3 * row_frame_ms + 500)},
        {"auto_init", nullptr, 0,
         [](int32_t h, uint8_t*) {
             ic_exit(h);
             return opened(auto_init(row_opening().port, row_opening().rate));
         },
         30, 0, true, 8 * 3 * row_frame_ms + 2000},
        // A probe of port 0's device: one version request at each rate, the
        // line's own (9600) first, each with a 500 ms first-byte wait.
        {"cardrw_probe", nullptr, 19,
         [](int32_t h, uint8_t* b) {
             ic_exit(h);  // the probe opens the device itself
             int32_t rate = 0;
             return cardrw_probe(platform::default_port_name(0), &rate, text(b), 19);
         },
         9, 0, true, 9 * 1500, 0, 0, true},
        // A wait for the card already in the slot: one state query, as
        // get_status makes it (three attempts). Without a limit a refused
        // query that reads as "no card" would poll on.
        {"cardrw_wait_card", nullptr, 0, [](int32_t h, uint8_t*) { return cardrw_wait_card(h, 1, 0); }, 3},
        {"srd_ver", nullptr, 18, [](int32_t h, uint8_t* b) { return srd_ver(h, 18, text(b)); }},
        {"get_status0", nullptr, 2, [](int32_t h, uint8_t* b) { return get_status0(h, i16(b)); }},
        {"get_status", nullptr, 2, [](int32_t h, uint8_t* b) { return get_status(h, i16(b)); }, 3},
        {"get_status_DPEx", nullptr, 2, [](int32_t h, uint8_t* b) { return get_status_DPEx(h, 1, i16(b)); }, 3},
        {"dv_beep", nullptr, 0, [](int32_t h, uint8_t*) { return dv_beep(h, 3); }, 1, 30},
        {"auto_pull", nullptr, 0, [](int32_t h, uint8_t*) { return auto_pull(h); }},
        {"turn_on", nullptr, 0, [](int32_t h, uint8_t*) { return turn_on(h); }},
        {"turn_off", nullptr, 0, [](int32_t h, uint8_t*) { return turn_off(h); }},
        {"set_baud", nullptr, 0, [](int32_t h, uint8_t*) { return set_baud(h, 9600); }, 1, 2000},
        {"srd_eeprom", nullptr, 384, [](int32_t h, uint8_t* b) { return srd_eeprom(h, 0, 384, b); }},
        {"swr_eeprom", nullptr, 0, [](int32_t h, uint8_t*) { return swr_eeprom(h, 0, 384, data); }},
        {"srd_snr", nullptr, 16, [](int32_t h, uint8_t* b) { return srd_snr(h, 16, b); }},
        {"swr_snr", nullptr, 0, [](int32_t h, uint8_t*) { return swr_snr(h, 16, data); }},
        {"srd_dvsc", nullptr, 3, [](int32_t h, uint8_t* b) { return srd_dvsc(h, 3, b); }},
        {"swr_dvsc", nullptr, 0, [](int32_t h, uint8_t*) { return swr_dvsc(h, 3, data); }},
        {"cmp_dvsc", nullptr, 0,
         [](int32_t h, uint8_t*) {
             uint8_t code[3];
             const int16_t r = srd_dvsc(h, 3, code);
             return r ? r : cmp_dvsc(h, 3, code);
         }},
        {"setsc_md", nullptr, 0, [](int32_t h, uint8_t*) { return setsc_md(h, 0); }},
        {"val_read", nullptr, 4, [](int32_t h, uint8_t* b) { return val_read(h, reinterpret_cast<int32_t*>(b)); }},
        {"val_set", nullptr, 0, [](int32_t h, uint8_t*) { return val_set(h, 100); }},
        {"val_inc", nullptr, 0, [](int32_t h, uint8_t*) { return val_inc(h, 5); }},
        {"val_dec", nullptr, 0, [](int32_t h, uint8_t*) { return val_dec(h, 0); }},
        // SLE4442, SLE4432, 2042
        {"srd_4442", "sle4442", 256, [](int32_t h, uint8_t* b) { return srd_4442(h, 0, 256, b); }},
        {"swr_4442", "sle4442", 0,
         [](int32_t h, uint8_t*) {
             const int16_t r = csc_4442(h, 3, ff);
             return r ? r : swr_4442(h, 32, 200, data);
         }},
        {"prd_4442", "sle4442", 4, [](int32_t h, uint8_t* b) { return prd_4442(h, 4, b); }},
        {"pwr_4442", "sle4442", 0,
         [](int32_t h, uint8_t*) {
             // Protecting a byte writes it again: with the byte it holds.
             uint8_t held[2];
             int16_t r = csc_4442(h, 3, ff);
             if (!r) r = srd_4442(h, 0, 2, held);
             return r ? r : pwr_4442(h, 0, 2, held);
         }},
        {"csc_4442", "sle4442", 0, [](int32_t h, uint8_t*) { return csc_4442(h, 3, ff); }},
        {"wsc_4442", "sle4442", 0,
         [](int32_t h, uint8_t*) {
             const int16_t r = csc_4442(h, 3, ff);
             return r ? r : wsc_4442(h, 3, ff);
         }},
        {"rsc_4442", "sle4442", 3, [](int32_t h, uint8_t* b) { return rsc_4442(h, 3, b); }},
        {"rsct_4442", "sle4442", 2, [](int32_t h, uint8_t* b) { return rsct_4442(h, i16(b)); }},
        {"chk_4442", "sle4442", 0, [](int32_t h, uint8_t*) { return chk_4442(h); }},
        {"srd_4432", "sle4432", 256, [](int32_t h, uint8_t* b) { return srd_4432(h, 0, 256, b); }},
        {"swr_4432", "sle4432", 0, [](int32_t h, uint8_t*) { return swr_4432(h, 32, 200, data); }},
        {"chk_4432", "sle4432", 0, [](int32_t h, uint8_t*) { return chk_4432(h); }},
        {"srd_2042", "2042", 256, [](int32_t h, uint8_t* b) { return srd_2042(h, 0, 256, b); }},
        {"chk_2042", "2042", 0, [](int32_t h, uint8_t*) { return chk_2042(h); }},
        {"rsc_2042", "2042", 3, [](int32_t h, uint8_t* b) { return rsc_2042(h, 3, b); }},
        {"rsct_2042", "2042", 2, [](int32_t h, uint8_t* b) { return rsct_2042(h, i16(b)); }},
        {"prd_4432", "sle4432", 4, [](int32_t h, uint8_t* b) { return prd_4432(h, 4, b); }},
        {"prd_2042", "2042", 4, [](int32_t h, uint8_t* b) { return prd_2042(h, 4, b); }},
        {"csc_2042", "2042", 0, [](int32_t h, uint8_t*) { return csc_2042(h, 3, ff); }},
        {"pwr_2042", "2042", 0, coded<csc_2042, 3>([](int32_t h, uint8_t*) {
             uint8_t held[2];
             const int16_t r = srd_2042(h, 0, 2, held);
             return r ? r : pwr_2042(h, 0, 2, held);
         })},
        {"pwr_4432", "sle4432", 0, [](int32_t h, uint8_t*) {
             uint8_t held[2];
             const int16_t r = srd_4432(h, 0, 2, held);
             return r ? r : pwr_4432(h, 0, 2, held);
         }},
        {"swr_2042", "2042", 0,
         coded<csc_2042, 3>([](int32_t h, uint8_t*) { return swr_2042(h, 32, 200, data); })},
        {"wsc_2042", "2042", 0, coded<csc_2042, 3>([](int32_t h, uint8_t*) { return wsc_2042(h, 3, ff); })},
        // SLE4428, SLE4418
        {"srd_4428", "sle4428", 1021, [](int32_t h, uint8_t* b) { return srd_4428(h, 0, 1021, b); }},
        {"swr_4428", "sle4428", 0,
         [](int32_t h, uint8_t*) {
             const int16_t r = csc_4428(h, 2, ff);
             return r ? r : swr_4428(h, 0, 300, data);
         }},
        {"rdwpb_4428", "sle4428", 400, [](int32_t h, uint8_t* b) { return rdwpb_4428(h, 10, 200, b); }},
        {"wrwpb_4428", "sle4428", 0,
         [](int32_t h, uint8_t*) {
             const int16_t r = csc_4428(h, 2, ff);
             return r ? r : wrwpb_4428(h, 0, 200, data);
         }},
        {"csc_4428", "sle4428", 0, [](int32_t h, uint8_t*) { return csc_4428(h, 2, ff); }},
        {"rsct_4428", "sle4428", 2, [](int32_t h, uint8_t* b) { return rsct_4428(h, i16(b)); }},
        {"chk_4428", "sle4428", 0, [](int32_t h, uint8_t*) { return chk_4428(h); }},
        {"wsc_4428", "sle4428", 0, coded<csc_4428, 2>([](int32_t h, uint8_t*) { return wsc_4428(h, 2, ff); })},
        {"rsc_4428", "sle4428", 2, coded<csc_4428, 2>([](int32_t h, uint8_t* b) { return rsc_4428(h, 2, b); })},
        {"pwr_4428", "sle4428", 0, coded<csc_4428, 2>([](int32_t h, uint8_t*) {
             uint8_t held[4];
             const int16_t r = srd_4428(h, 100, 4, held);
             return r ? r : pwr_4428(h, 100, 4, held);
         })},
        {"rdwpb_4418", "sle4418", 400, [](int32_t h, uint8_t* b) { return rdwpb_4418(h, 10, 200, b); }},
        {"wrwpb_4418", "sle4418", 0, [](int32_t h, uint8_t*) { return wrwpb_4418(h, 0, 200, data); }},
        {"pwr_4418", "sle4418", 0, [](int32_t h, uint8_t*) {
             uint8_t held[4];
             const int16_t r = srd_4418(h, 100, 4, held);
             return r ? r : pwr_4418(h, 100, 4, held);
         }},
        {"srd_4418", "sle4418", 1024, [](int32_t h, uint8_t* b) { return srd_4418(h, 0, 1024, b); }},
        {"swr_4418", "sle4418", 0, [](int32_t h, uint8_t*) { return swr_4418(h, 0, 300, data); }},
        // SLE4404, SLE4406
        {"srd_4404", "sle4404", 52, [](int32_t h, uint8_t* b) { return srd_4404(h, 0, 52, b); }},
        {"swr_4404", "sle4404", 0,
         [](int32_t h, uint8_t*) {
             const int16_t r = csc_4404(h, 2, ff);
             return r ? r : swr_4404(h, 16, 4, data);
         }},
        {"ser_4404", "sle4404", 0,
         [](int32_t h, uint8_t*) {
             const int16_t r = csc_4404(h, 2, ff);
             return r ? r : ser_4404(h, 13, 1);
         }},
        {"csc_4404", "sle4404", 0, [](int32_t h, uint8_t*) { return csc_4404(h, 2, ff); }},
        {"cesc_4404", "sle4404", 0, [](int32_t h, uint8_t*) { return cesc_4404(h, 4, ff); }},
        {"rsct_4404", "sle4404", 2, [](int32_t h, uint8_t* b) { return rsct_4404(h, i16(b)); }},
        {"resct_4404", "sle4404", 2, [](int32_t h, uint8_t* b) { return resct_4404(h, i16(b)); }},
        {"chk_4404", "sle4404", 0, [](int32_t h, uint8_t*) { return chk_4404(h); }},
        {"srd_4406", "sle4406", 13, [](int32_t h, uint8_t* b) { return srd_4406(h, 0, 13, b); }},
        {"csc_4406", "sle4406", 0, [](int32_t h, uint8_t*) { return csc_4406(h, 3, ff); }},
        {"wsc_4404", "sle4404", 0, coded<csc_4404, 2>([](int32_t h, uint8_t*) { return wsc_4404(h, 2, ff); })},
        {"rsc_4404", "sle4404", 2, coded<csc_4404, 2>([](int32_t h, uint8_t* b) { return rsc_4404(h, 2, b); })},
        {"wesc_4404", "sle4404", 0, coded<csc_4404, 2>([](int32_t h, uint8_t*) {
             const int16_t r = cesc_4404(h, 4, ff);
             return r ? r : wesc_4404(h, 4, ff);
         })},
        {"resc_4404", "sle4404", 4, coded<csc_4404, 2>([](int32_t h, uint8_t* b) { return resc_4404(h, 4, b); })},
        {"clrpr_4404", "sle4404", 0, coded<csc_4404, 2>([](int32_t h, uint8_t*) { return clrpr_4404(h); })},
        {"clrrd_4404", "sle4404", 0, coded<csc_4404, 2>([](int32_t h, uint8_t*) { return clrrd_4404(h); })},
        {"fakefus_4404", "sle4404", 0, [](int32_t h, uint8_t*) { return fakefus_4404(h, 0); }},
        {"psnl_4404", "sle4404", 0, coded<csc_4404, 2>([](int32_t h, uint8_t*) { return psnl_4404(h); })},
        {"swr_4406", "sle4406", 0, coded<csc_4406, 3>([](int32_t h, uint8_t*) { return swr_4406(h, 12, 1, data); })},
        {"eswc_4406", "sle4406", 0, coded<csc_4406, 3>([](int32_t h, uint8_t*) { return eswc_4406(h, 12); })},
        {"wsc_4406", "sle4406", 0, coded<csc_4406, 3>([](int32_t h, uint8_t*) { return wsc_4406(h, 3, ff); })},
        {"rsc_4406", "sle4406", 3, coded<csc_4406, 3>([](int32_t h, uint8_t* b) { return rsc_4406(h, 3, b); })},
        {"rsct_4406", "sle4406", 2, [](int32_t h, uint8_t* b) { return rsct_4406(h, i16(b)); }},
        {"psnl_4406", "sle4406", 0, coded<csc_4406, 3>([](int32_t h, uint8_t*) { return psnl_4406(h); })},
        {"chk_4406", "sle4406", 0, [](int32_t h, uint8_t*) { return chk_4406(h); }},
        // AT24C
        {"srd_24c02", "24c02", 256, [](int32_t h, uint8_t* b) { return srd_24c02(h, 0, 256, b); }},
        {"swr_24c02", "24c02", 0, [](int32_t h, uint8_t*) { return swr_24c02(h, 0, 256, data); }},
        {"chk_24c02", "24c02", 0, [](int32_t h, uint8_t*) { return chk_24c02(h); }},
        {"srd_24c16", "24c16", 1024, [](int32_t h, uint8_t* b) { return srd_24c16(h, 0, 1024, b); }},
        {"swr_24c16", "24c16", 0, [](int32_t h, uint8_t*) { return swr_24c16(h, 1000, 500, data); }},
        {"chk_24c16", "24c16", 0, [](int32_t h, uint8_t*) { return chk_24c16(h); }, 2},
        {"srd_24c64", "24c64", 1024, [](int32_t h, uint8_t* b) { return srd_24c64(h, 7000, 1024, b); }},
        {"swr_24c64", "24c64", 0, [](int32_t h, uint8_t*) { return swr_24c64(h, 8000, 192, data); }},
        {"chk_24c64", "24c64", 0, [](int32_t h, uint8_t*) { return chk_24c64(h); }, 2},
        {"srd_24c01a", "24c01a", 128, [](int32_t h, uint8_t* b) { return srd_24c01a(h, 0, 128, b); }},
        {"swr_24c01a", "24c01a", 0, [](int32_t h, uint8_t*) { return swr_24c01a(h, 0, 128, data); }},
        {"chk_24c01a", "24c01a", 0, [](int32_t h, uint8_t*) { return chk_24c01a(h); }, 2},
        {"srd_24c04", "24c04", 512, [](int32_t h, uint8_t* b) { return srd_24c04(h, 0, 512, b); }},
        {"swr_24c04", "24c04", 0, [](int32_t h, uint8_t*) { return swr_24c04(h, 0, 300, data); }},
        {"chk_24c04", "24c04", 0, [](int32_t h, uint8_t*) { return chk_24c04(h); }, 2},
        {"srd_24c08", "24c08", 1024, [](int32_t h, uint8_t* b) { return srd_24c08(h, 0, 1024, b); }},
        {"swr_24c08", "24c08", 0, [](int32_t h, uint8_t*) { return swr_24c08(h, 0, 300, data); }},
        {"chk_24c08", "24c08", 0, [](int32_t h, uint8_t*) { return chk_24c08(h); }, 2},
        {"srd_24c32", "24c32", 1024, [](int32_t h, uint8_t* b) { return srd_24c32(h, 0, 1024, b); }},
        {"swr_24c32", "24c32", 0, [](int32_t h, uint8_t*) { return swr_24c32(h, 0, 300, data); }},
        {"chk_24c32", "24c32", 0, [](int32_t h, uint8_t*) { return chk_24c32(h); }, 2},
        // AT93C
        {"srd_93c46a", "93c46a", 128, [](int32_t h, uint8_t* b) { return srd_93c46a(h, 0, 64, b); }},
        {"swr_93c46a", "93c46a", 0, [](int32_t h, uint8_t*) { return swr_93c46a(h, 0, 64, data); }},
        {"eral_93c46a", "93c46a", 0, [](int32_t h, uint8_t*) { return eral_93c46a(h); }},
        {"srd_93c66", "93c66", 512, [](int32_t h, uint8_t* b) { return srd_93c66(h, 0, 512, b); }},
        {"swr_93c66", "93c66", 0, [](int32_t h, uint8_t*) { return swr_93c66(h, 300, 200, data); }},
        {"chk_93c66", "93c66", 0, [](int32_t h, uint8_t*) { return chk_93c66(h); }, 2},
        {"srd_93c46", "93c46", 128, [](int32_t h, uint8_t* b) { return srd_93c46(h, 0, 128, b); }},
        {"swr_93c46", "93c46", 0, [](int32_t h, uint8_t*) { return swr_93c46(h, 0, 128, data); }},
        {"eral_93c46", "93c46", 0, [](int32_t h, uint8_t*) { return eral_93c46(h); }},
        {"chk_93c46", "93c46", 0, [](int32_t h, uint8_t*) { return chk_93c46(h); }, 2},
        {"srd_93c57", "93c57", 256, [](int32_t h, uint8_t* b) { return srd_93c57(h, 0, 256, b); }},
        {"swr_93c57", "93c57", 0, [](int32_t h, uint8_t*) { return swr_93c57(h, 0, 256, data); }},
        {"eral_93c57", "93c57", 0, [](int32_t h, uint8_t*) { return eral_93c57(h); }},
        {"chk_93c57", "93c57", 0, [](int32_t h, uint8_t*) { return chk_93c57(h); }, 2},
        {"chk_93c46a", "93c46a", 0, [](int32_t h, uint8_t*) { return chk_93c46a(h); }, 2},
        {"eral_93c66", "93c66", 0, [](int32_t h, uint8_t*) { return eral_93c66(h); }},
        // SSF1101: a read repeats a failed frame up to 10 times (a refusal 3
        // times), a write up to 4 times (a busy answer 3 times), 300 ms apart;
        // detection reads the status four times in a row, up to three times.
        // A pulled card refuses the read's second piece: three repeats of it.
        {"srd_ssf1101", "ssf1101", 1024, [](int32_t h, uint8_t* b) { return srd_ssf1101(h, 0, 1000, 1024, b); }, 11,
         10 * 300, false, 0, 0, 5},
        // Each of a write's five tries of a piece may get as far as its data block.
        {"swr_ssf1101", "ssf1101", 0, [](int32_t h, uint8_t*) { return swr_ssf1101(h, 0, 1000, 100, data); }, 10,
         4 * 300},
        {"eral_ssf1101", "ssf1101", 0, [](int32_t h, uint8_t*) { return eral_ssf1101(h); }},
        {"chk_ssf1101", "ssf1101", 0, [](int32_t h, uint8_t*) { return chk_ssf1101(h); }},
        // AT88SC1608
        {"srd_1608", "1608", 256, [](int32_t h, uint8_t* b) { return srd_1608(h, 1, 0, 256, b); }},
        {"swr_1608", "1608", 0, [](int32_t h, uint8_t*) { return swr_1608(h, 1, 0, 200, data); }},
        {"srdconfig_1608", "1608", 128, [](int32_t h, uint8_t* b) { return srdconfig_1608(h, 0, 128, b); }},
        {"srfus_1608", "1608", 1, [](int32_t h, uint8_t* b) { return srfus_1608(h, 1, b); }},
        {"csc_1608", "1608", 0, [](int32_t h, uint8_t*) { return csc_1608(h, 0, 3, 0, ff); }},
        {"rsct_1608", "1608", 1, [](int32_t h, uint8_t* b) { return rsct_1608(h, 0, 1, 0, b); }},
        {"rac_1608", "1608", 1, [](int32_t h, uint8_t* b) { return rac_1608(h, 1, 1, b); }},
        {"reset_1608", "1608", 4, [](int32_t h, uint8_t* b) { return reset_1608(h, 4, b); }},
        {"srd_1608_zone", "1608", 200, [](int32_t h, uint8_t* b) { return srd_1608_zone(h, 2, 10, 200, b); }},
        {"swr_1608_zone", "1608", 0, [](int32_t h, uint8_t*) { return swr_1608_zone(h, 2, 10, 200, data); }},
        {"swrconfig_1608", "1608", 0, coded_1608([](int32_t h, uint8_t*) { return swrconfig_1608(h, 0x18, 8, data); })},
        {"wsc_1608", "1608", 0, coded_1608([](int32_t h, uint8_t*) { return wsc_1608(h, 0, 3, 0, ff); })},
        {"rsc_1608", "1608", 3, [](int32_t h, uint8_t* b) { return rsc_1608(h, 0, 3, 0, b); }},
        {"wac_1608", "1608", 0, coded_1608([](int32_t h, uint8_t*) { return wac_1608(h, 1, 1, ff); })},
        {"init_auth_1608", "1608", 0, [](int32_t h, uint8_t*) { return init_auth_1608(h, 16, data); }, 1, 0, false,
         0, -0x87},
        {"psnl_1608", "1608", 0, coded_1608([](int32_t h, uint8_t*) { return psnl_1608(h); })},
        {"chk_1608", "1608", 0, [](int32_t h, uint8_t*) { return chk_1608(h); }},
        // AT88SC101, AT88SC102
        {"srd_101", "101", 172, [](int32_t h, uint8_t* b) { return srd_101(h, 0, 172, b); }},
        {"swr_101", "101", 0, coded<csc_101, 2>([](int32_t h, uint8_t*) { return swr_101(h, 23, 149, data); })},
        {"ser_101", "101", 0, coded<csc_101, 2>([](int32_t h, uint8_t*) { return ser_101(h, 23, 149); })},
        {"csc_101", "101", 0, [](int32_t h, uint8_t*) { return csc_101(h, 2, ff); }},
        {"rsc_101", "101", 2, [](int32_t h, uint8_t* b) { return rsc_101(h, 2, b); }},
        {"wsc_101", "101", 0, coded<csc_101, 2>([](int32_t h, uint8_t*) { return wsc_101(h, 2, ff); })},
        {"rsct_101", "101", 2, [](int32_t h, uint8_t* b) { return rsct_101(h, i16(b)); }},
        {"cesc_101", "101", 0, [](int32_t h, uint8_t*) { return cesc_101(h, 4, ff); }},
        {"wesc_101", "101", 0, coded<csc_101, 2>([](int32_t h, uint8_t*) { return wesc_101(h, 4, ff); })},
        {"resc_101", "101", 4, [](int32_t h, uint8_t* b) { return resc_101(h, 4, b); }},
        {"resct_101", "101", 2, [](int32_t h, uint8_t* b) { return resct_101(h, i16(b)); }},
        {"clrpr_101", "101", 0, coded<csc_101, 2>([](int32_t h, uint8_t*) { return clrpr_101(h); })},
        {"clrrd_101", "101", 0, coded<csc_101, 2>([](int32_t h, uint8_t*) { return clrrd_101(h); })},
        {"fakefus_101", "101", 0, [](int32_t h, uint8_t*) { return fakefus_101(h, 1); }},
        {"psnl_101", "101", 0, coded<csc_101, 2>([](int32_t h, uint8_t*) { return psnl_101(h); })},
        {"chk_101", "101", 0, [](int32_t h, uint8_t*) { return chk_101(h); }},
        {"srd_102", "102", 178, [](int32_t h, uint8_t* b) { return srd_102(h, 0, 0, 178, b); }},
        {"swr_102", "102", 0, coded<csc_102, 2>([](int32_t h, uint8_t*) { return swr_102(h, 1, 1, 69, data); })},
        {"ser_102", "102", 0, coded<csc_102, 2>([](int32_t h, uint8_t*) { return ser_102(h, 1, 1, 155); })},
        {"csc_102", "102", 0, [](int32_t h, uint8_t*) { return csc_102(h, 2, ff); }},
        {"rsc_102", "102", 2, [](int32_t h, uint8_t* b) { return rsc_102(h, 2, b); }},
        {"wsc_102", "102", 0, coded<csc_102, 2>([](int32_t h, uint8_t*) { return wsc_102(h, 2, ff); })},
        {"rsct_102", "102", 2, [](int32_t h, uint8_t* b) { return rsct_102(h, i16(b)); }},
        {"cesc_102", "102", 0, [](int32_t h, uint8_t*) { return cesc_102(h, 1, 6, ff); }},
        {"wesc_102", "102", 0, coded<csc_102, 2>([](int32_t h, uint8_t*) { return wesc_102(h, 2, 4, ff); })},
        {"resc_102", "102", 6, [](int32_t h, uint8_t* b) { return resc_102(h, 1, 6, b); }},
        {"resct_102", "102", 2, [](int32_t h, uint8_t* b) { return resct_102(h, 2, i16(b)); }},
        {"clrpr_102", "102", 0, coded<csc_102, 2>([](int32_t h, uint8_t*) { return clrpr_102(h, 1); })},
        {"clrrd_102", "102", 0, coded<csc_102, 2>([](int32_t h, uint8_t*) { return clrrd_102(h, 2); })},
        {"fakefus_102", "102", 0, [](int32_t h, uint8_t*) { return fakefus_102(h, 1); }},
        {"psnl_102", "102", 0, coded<csc_102, 2>([](int32_t h, uint8_t*) { return psnl_102(h); })},
        {"chk_102", "102", 0, [](int32_t h, uint8_t*) { return chk_102(h); }},
        // AT88SC1604, 1604B, 1604C
        {"srd_1604", "1604", 1024, [](int32_t h, uint8_t* b) { return srd_1604(h, 0, 0, 1024, b); }},
        {"swr_1604", "1604", 0, coded_issuer<csc_1604>([](int32_t h, uint8_t*) { return swr_1604(h, 1, 1, 300, data); })},
        {"ser_1604", "1604", 0, coded_issuer<csc_1604>([](int32_t h, uint8_t*) { return ser_1604(h, 1, 0, 300); })},
        {"csc_1604", "1604", 0, [](int32_t h, uint8_t*) { return csc_1604(h, 0, 2, ff); }},
        {"rsc_1604", "1604", 2, [](int32_t h, uint8_t* b) { return rsc_1604(h, 1, 2, b); }},
        {"wsc_1604", "1604", 0, coded_issuer<csc_1604>([](int32_t h, uint8_t*) { return wsc_1604(h, 2, 2, ff); })},
        {"rsct_1604", "1604", 2, [](int32_t h, uint8_t* b) { return rsct_1604(h, 1, i16(b)); }},
        {"cesc_1604", "1604", 0, [](int32_t h, uint8_t*) { return cesc_1604(h, 1, 2, ff); }},
        {"wesc_1604", "1604", 0, coded_issuer<csc_1604>([](int32_t h, uint8_t*) { return wesc_1604(h, 3, 2, ff); })},
        {"resc_1604", "1604", 2, [](int32_t h, uint8_t* b) { return resc_1604(h, 2, 2, b); }},
        {"resct_1604", "1604", 2, [](int32_t h, uint8_t* b) { return resct_1604(h, 4, i16(b)); }},
        {"clrpr_1604", "1604", 0, coded_issuer<csc_1604>([](int32_t h, uint8_t*) { return clrpr_1604(h, 2); })},
        {"clrrd_1604", "1604", 0, coded_issuer<csc_1604>([](int32_t h, uint8_t*) { return clrrd_1604(h, 4); })},
        {"fakefus_1604", "1604", 0, [](int32_t h, uint8_t*) { return fakefus_1604(h, 1); }},
        {"psnl_1604", "1604", 0, coded_issuer<csc_1604>([](int32_t h, uint8_t*) { return psnl_1604(h); })},
        {"chk_1604", "1604", 0, [](int32_t h, uint8_t*) { return chk_1604(h); }},
        {"srd_1604b", "1604b", 1024, [](int32_t h, uint8_t* b) { return srd_1604b(h, 0, 0, 1024, b); }},
        {"swr_1604b", "1604b", 0, coded_issuer<csc_1604b>([](int32_t h, uint8_t*) { return swr_1604b(h, 1, 1, 300, data); })},
        {"ser_1604b", "1604b", 0, coded_issuer<csc_1604b>([](int32_t h, uint8_t*) { return ser_1604b(h, 1, 0, 300); })},
        {"csc_1604b", "1604b", 0, [](int32_t h, uint8_t*) { return csc_1604b(h, 0, 2, ff); }},
        {"rsc_1604b", "1604b", 2, [](int32_t h, uint8_t* b) { return rsc_1604b(h, 1, 2, b); }},
        {"wsc_1604b", "1604b", 0, coded_issuer<csc_1604b>([](int32_t h, uint8_t*) { return wsc_1604b(h, 2, 2, ff); })},
        {"rsct_1604b", "1604b", 2, [](int32_t h, uint8_t* b) { return rsct_1604b(h, 1, i16(b)); }},
        {"cesc_1604b", "1604b", 0, [](int32_t h, uint8_t*) { return cesc_1604b(h, 1, 2, ff); }},
        {"wesc_1604b", "1604b", 0, coded_issuer<csc_1604b>([](int32_t h, uint8_t*) { return wesc_1604b(h, 3, 2, ff); })},
        {"resc_1604b", "1604b", 2, [](int32_t h, uint8_t* b) { return resc_1604b(h, 2, 2, b); }},
        {"resct_1604b", "1604b", 2, [](int32_t h, uint8_t* b) { return resct_1604b(h, 4, i16(b)); }},
        {"clrpr_1604b", "1604b", 0, coded_issuer<csc_1604b>([](int32_t h, uint8_t*) { return clrpr_1604b(h, 2); })},
        {"clrrd_1604b", "1604b", 0, coded_issuer<csc_1604b>([](int32_t h, uint8_t*) { return clrrd_1604b(h, 4); })},
        {"fakefus_1604b", "1604b", 0, [](int32_t h, uint8_t*) { return fakefus_1604b(h, 1); }},
        {"psnl_1604b", "1604b", 0, coded_issuer<csc_1604b>([](int32_t h, uint8_t*) { return psnl_1604b(h); })},
        {"chk_1604b", "1604b", 0, [](int32_t h, uint8_t*) { return chk_1604b(h); }},
        {"srd_1604c", "1604c", 1024, [](int32_t h, uint8_t* b) { return srd_1604c(h, 0, 0, 1024, b); }},
        {"swr_1604c", "1604c", 0, coded_issuer<csc_1604c>([](int32_t h, uint8_t*) { return swr_1604c(h, 1, 1, 300, data); })},
        {"ser_1604c", "1604c", 0, coded_issuer<csc_1604c>([](int32_t h, uint8_t*) { return ser_1604c(h, 1, 0, 300); })},
        {"csc_1604c", "1604c", 0, [](int32_t h, uint8_t*) { return csc_1604c(h, 0, 2, ff); }},
        {"rsc_1604c", "1604c", 2, [](int32_t h, uint8_t* b) { return rsc_1604c(h, 1, 2, b); }},
        {"wsc_1604c", "1604c", 0, coded_issuer<csc_1604c>([](int32_t h, uint8_t*) { return wsc_1604c(h, 2, 2, ff); })},
        {"rsct_1604c", "1604c", 2, [](int32_t h, uint8_t* b) { return rsct_1604c(h, 1, i16(b)); }},
        {"cesc_1604c", "1604c", 0, [](int32_t h, uint8_t*) { return cesc_1604c(h, 1, 2, ff); }},
        {"wesc_1604c", "1604c", 0, coded_issuer<csc_1604c>([](int32_t h, uint8_t*) { return wesc_1604c(h, 3, 2, ff); })},
        {"resc_1604c", "1604c", 2, [](int32_t h, uint8_t* b) { return resc_1604c(h, 2, 2, b); }},
        {"resct_1604c", "1604c", 2, [](int32_t h, uint8_t* b) { return resct_1604c(h, 4, i16(b)); }},
        {"clrpr_1604c", "1604c", 0, coded_issuer<csc_1604c>([](int32_t h, uint8_t*) { return clrpr_1604c(h, 2); })},
        {"clrrd_1604c", "1604c", 0, coded_issuer<csc_1604c>([](int32_t h, uint8_t*) { return clrrd_1604c(h, 4); })},
        {"fakefus_1604c", "1604c", 0, [](int32_t h, uint8_t*) { return fakefus_1604c(h, 1); }},
        {"psnl_1604c", "1604c", 0, coded_issuer<csc_1604c>([](int32_t h, uint8_t*) { return psnl_1604c(h); })},
        {"chk_1604c", "1604c", 0, [](int32_t h, uint8_t*) { return chk_1604c(h); }},
        // Microprocessor card and SAMs: a reset, then the block exchanges,
        // which send a failed frame up to three times (a card reset four).
        {"cpu_reset", "cpu", 255, [](int32_t h, uint8_t* b) { return cpu_reset(h, b); }, 4},
        {"cpu_protocol", "cpu", 258, after_reset([](int32_t h, uint8_t* b) {
             return cpu_protocol(h, sizeof read_block, read_block, b);
         }), 4, 0, false, 0, 0, 4},
        {"cpu_comres", "cpu", 255, after_reset([](int32_t h, uint8_t* b) {
             return cpu_comres(h, sizeof read_block, read_block, b);
         }), 4, 0, false, 0, 0, 4},
        {"set_card_baud", "cpu", 0, [](int32_t h, uint8_t*) { return set_card_baud(h, 1, 0x11); }},
        {"sam_power_on", "cpu", 0, [](int32_t h, uint8_t*) { return sam_power_on(h); }},
        {"sam_power_down", "cpu", 0, [](int32_t h, uint8_t*) { return sam_power_down(h); }},
#if CARDRW_COMPAT
        {"sam_slt_power_on", "cpu", 0, [](int32_t h, uint8_t*) { return sam_slt_power_on(h, 2); }},
        {"sam_slt_power_down", "cpu", 0, [](int32_t h, uint8_t*) { return sam_slt_power_down(h, 2); }},
#endif
        {"sam_reset", "cpu", 257, [](int32_t h, uint8_t* b) { return sam_reset(h, i16(b), b + 2); }},
        {"sam_slt_reset", "cpu", 257, [](int32_t h, uint8_t* b) { return sam_slt_reset(h, 3, i16(b), b + 2); }},
        {"sam_select", "cpu", 0, [](int32_t h, uint8_t*) { return sam_select(h, 1); }},
        {"sam_protocol", "cpu", 258, [](int32_t h, uint8_t* b) {
             const int16_t r = sam_reset(h, i16(b), b + 2);
             return r ? r : sam_protocol(h, sizeof read_block, read_block, b);
         }, 3, 0, false, 0, 0, 4},
        {"sam_slt_protocol", "cpu", 260, [](int32_t h, uint8_t* b) {
             const int16_t r = sam_slt_reset(h, 2, i16(b), b + 2);
             return r ? r : sam_slt_protocol(h, 2, sizeof read_block, read_block, i16(b), b + 2);
         }, 3, 0, false, 0, 0, 4},
        {"sam_comres", "cpu", 257, [](int32_t h, uint8_t* b) {
             const int16_t r = sam_reset(h, i16(b), b + 2);
             return r ? r : sam_comres(h, sizeof read_block, read_block, b + 2);
         }, 3, 0, false, 0, 0, 4},
        // AT45D041: the checked path fails at its card check; a page piece has four attempts.
        {"srd_45d041", "45d041", 400, [](int32_t h, uint8_t* b) { return srd_45d041(h, 5, 100, 400, b); }},
        {"swr_45d041", "45d041", 0, [](int32_t h, uint8_t*) { return swr_45d041(h, 5, 100, 400, data); }},
        // Pulled after the first frame: that frame, then four attempts at the next.
        {"Read_45", "45d041", 400, [](int32_t h, uint8_t* b) { return Read_45(h, 5, 100, 400, b); }, 4, 0, false, 0,
         0, 5},
        {"Write_45", "45d041", 0, [](int32_t h, uint8_t*) { return Write_45(h, 5, 100, 400, data); }, 4, 0, false, 0,
         0, 5},
        {"rdstrg_45d041", "45d041", 1, [](int32_t h, uint8_t* b) { return rdstrg_45d041(h, b); }},
        {"chk_45d041", "45d041", 0, [](int32_t h, uint8_t*) { return chk_45d041(h); }},
        // The script runner: a block that reads in two pieces, run in a
        // directory of its own (its scratch files have fixed names).
        {"exp_dis", "sle4442", 2, [](int32_t h, uint8_t* b) {
             scratch_dir dir;
             dir.write("s.txt", std::string("srd_4442(dev, 0, 200, \"o.bin\") { }"));
             return exp_dis(h, "s.txt", i16(b));
         }},
        // Detection never fails: here it must name the SSF1101, its last probe.
        // Under a fault every probe fails at its first frame: twenty of them
        // and the power-off before each and at the end.
        {"chk_card", "ssf1101", 0,
         [](int32_t h, uint8_t*) { return int16_t(chk_card(h) == CARDRW_TYPE_SSF1101 ? 0 : err_card_type); }, 41},
    };
    return all;
}

}  // namespace cardrw::test
