/* The export "xor" is an operator in C++ and a macro after <iso646.h>, so it
   is defined in C, with the macro out of the way, beside its second name. */
#include <iso646.h>

#include "cardrw.h"

#undef xor
CARDRW_API uint8_t CARDRW_CALL xor(int32_t a, int32_t b) { return (uint8_t)((a ^ b) & 0xFF); }

CARDRW_API uint8_t CARDRW_CALL cardrw_xor(int32_t a, int32_t b) { return xor(a, b); }
