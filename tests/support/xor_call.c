/* C++ cannot name the export xor; the conversion tests call it through here. */
#include "cardrw.h"

uint8_t test_call_xor(int32_t a, int32_t b) { return xor(a, b); }
