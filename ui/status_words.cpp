#include "ui/status_words.h"

namespace cardrw::ui {

namespace {

struct exact_word {
    uint16_t sw;
    const char* meaning;
};

constexpr exact_word exact[] = {
    {0x9000, "success"},
    {0x6281, "warning: part of the data may be corrupted"},
    {0x6282, "warning: end of file reached before the length asked for"},
    {0x6283, "warning: the selected file is deactivated"},
    {0x6581, "memory failure"},
    {0x6700, "wrong length"},
    {0x6881, "logical channel not supported"},
    {0x6882, "secure messaging not supported"},
    {0x6981, "command incompatible with the file structure"},
    {0x6982, "security status not satisfied"},
    {0x6983, "authentication method blocked"},
    {0x6984, "reference data not usable"},
    {0x6985, "conditions of use not satisfied"},
    {0x6986, "command not allowed (no current file)"},
    {0x6A80, "incorrect parameters in the data field"},
    {0x6A81, "function not supported"},
    {0x6A82, "file or application not found"},
    {0x6A83, "record not found"},
    {0x6A84, "not enough memory space in the file"},
    {0x6A86, "incorrect parameters P1-P2"},
    {0x6A88, "referenced data not found"},
    {0x6B00, "wrong parameters P1-P2"},
    {0x6D00, "instruction code not supported or invalid"},
    {0x6E00, "class not supported"},
    {0x6F00, "no precise diagnosis"},
};

}  // namespace

std::string explain_status(uint8_t sw1, uint8_t sw2) {
    const uint16_t sw = uint16_t(sw1 << 8 | sw2);
    for (auto& e : exact)
        if (e.sw == sw) return e.meaning;
    switch (sw1) {
    case 0x61:
        return std::to_string(sw2 ? sw2 : 256) + " response bytes still available";
    case 0x63:
        if ((sw2 & 0xF0) == 0xC0) return "verification failed: " + std::to_string(sw2 & 0x0F) + " attempts left";
        return "warning: the non-volatile memory changed";
    case 0x62:
        return "warning: the non-volatile memory is unchanged";
    case 0x64:
        return "execution error: the non-volatile memory is unchanged";
    case 0x65:
        return "execution error: the non-volatile memory changed";
    case 0x66:
        return "security-related issue";
    case 0x67:
        return "wrong length";
    case 0x68:
        return "functions in the class byte not supported";
    case 0x69:
        return "command not allowed";
    case 0x6A:
        return "wrong parameters P1-P2";
    case 0x6C:
        return "wrong Le: " + std::to_string(sw2) + " bytes are available";
    case 0x90:
        return "success (with proprietary information)";
    default:
        return "a status word without a standard meaning";
    }
}

}  // namespace cardrw::ui
