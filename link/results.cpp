// The names and meanings of the result codes, for applications and the tool.
#include "link/results.h"

#include <array>
#include <cstdio>

#include "cardrw.h"

namespace cardrw {

namespace {

struct code_text {
    int32_t code;
    const char* text;
};

// The library's own codes. Each also is minus some reader status, whose
// meaning follows it in the full text.
constexpr code_text own_codes[] = {
    {err_ok, "err_ok: success"},
    {err_read, "err_read: reading from the port failed, or the read-back that verifies a write failed"},
    {err_write, "err_write: writing to the port failed, or data read back after a write differs"},
    {err_timeout, "err_timeout: the reader did not answer, or not completely, within the time limit"},
    {err_card_type, "err_card_type: the card is not the chip the detection tests for"},
    {err_value_short, "err_value_short: the decrement would take the value counter below 0"},
    {err_port, "err_port: opening, configuring or closing the port failed"},
    {err_bcc, "err_bcc: the reply's block check does not match"},
    {err_no_reader, "err_no_reader: no reader answered at any rate or mode tried, or a character is not a hex digit"},
    {err_reply_start, "err_reply_start: the reply did not begin with 0x55"},
    {err_length, "err_length: a length or count argument is out of range"},
    {err_address, "err_address: an address argument is out of range"},
    {err_access_denied, "err_access_denied: the port exists but the system refused access (open elsewhere)"},
    {err_cancelled, "err_cancelled: the card wait was ended by cardrw_cancel"},
    {err_slot, "err_slot: the card-slot number is out of range"},
    {err_script, "err_script: the script runner failed on its own account"},
};

// What the reader statuses that the library itself interprets mean.
const char* status_meaning(uint8_t status) {
    switch (status) {
        case status_reader_present:
            return "the reader is attached but did not carry out the command";
        case status_card_type:
            return "the card is not the chip the command is for";
        case status_no_card:
        case status_no_card_alt:
            return "no card in the reader";
        default:
            return "the reader refused or failed the command";
    }
}

const char* own_text(int32_t code) {
    for (const code_text& c : own_codes)
        if (c.code == code) return c.text;
    return nullptr;
}

// Every text, built once: the library's own codes, minus each reader status,
// and the fallback for any other value.
class code_texts {
public:
    code_texts() {
        for (int s = 1; s <= 255; ++s) {
            const char* own = own_text(-s);
            if (own)
                std::snprintf(by_status_[s].data(), text_size, "%s; or reader status 0x%02X: %s", own, unsigned(s),
                              status_meaning(uint8_t(s)));
            else
                std::snprintf(by_status_[s].data(), text_size, "reader status 0x%02X: %s", unsigned(s),
                              status_meaning(uint8_t(s)));
        }
    }
    const char* text(int32_t code) const {
        if (code < 0 && code >= -255) return by_status_[size_t(-code)].data();
        if (const char* own = own_text(code)) return own;
        return "not a result code of this library";
    }

private:
    static constexpr size_t text_size = 192;
    std::array<std::array<char, text_size>, 256> by_status_{};
};

}  // namespace

}  // namespace cardrw

extern "C" CARDRW_API const char* CARDRW_CALL cardrw_strerror(int32_t code) {
    static const cardrw::code_texts texts;
    return texts.text(code);
}
