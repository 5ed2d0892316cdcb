// Card type detection: the chips' own detection functions in a fixed order,
// the card switched off before each. The first that recognises the card
// names it; a probe that fails in any way, by the line too, only moves on to
// the next.
#include "cardrw.h"
#include "link/trace.h"

namespace {

struct probe {
    int16_t(CARDRW_CALL* detect)(int32_t handle);
    int16_t type;
};

// The protected memory cards first: their probes only read. The AT93C and
// AT24C probes write test values and put them back. An AT88SC101 answers
// the AT88SC102 probe, an AT88SC1604C the AT88SC1604B one and an SLE4432 the
// SLE4442 one.
constexpr probe probes[] = {
    {chk_4404, CARDRW_TYPE_SLE4404},    {chk_4406, CARDRW_TYPE_SLE4406},      {chk_102, CARDRW_TYPE_AT88SC102},
    {chk_1604, CARDRW_TYPE_AT88SC1604}, {chk_1604b, CARDRW_TYPE_AT88SC1604B}, {chk_4428, CARDRW_TYPE_SLE4428},
    {chk_4442, CARDRW_TYPE_SLE4442},    {chk_2042, CARDRW_TYPE_2042},         {chk_45d041, CARDRW_TYPE_AT45D041},
    {chk_93c46a, CARDRW_TYPE_AT93C46A}, {chk_93c46, CARDRW_TYPE_AT93C46},     {chk_93c57, CARDRW_TYPE_AT93C57},
    {chk_24c64, CARDRW_TYPE_AT24C64},   {chk_24c32, CARDRW_TYPE_AT24C32},     {chk_24c16, CARDRW_TYPE_AT24C16},
    {chk_24c08, CARDRW_TYPE_AT24C08},   {chk_24c04, CARDRW_TYPE_AT24C04},     {chk_24c02, CARDRW_TYPE_AT24C02},
    {chk_24c01a, CARDRW_TYPE_AT24C01A}, {chk_ssf1101, CARDRW_TYPE_SSF1101},
};

}  // namespace

extern "C" CARDRW_API int16_t CARDRW_CALL chk_card(int32_t handle) {
    CARDRW_OPERATION;
    for (const probe& p : probes) {
        turn_off(handle);  // its outcome does not matter
        if (p.detect(handle) == 0) return p.type;
    }
    turn_off(handle);
    return CARDRW_TYPE_NONE;
}
