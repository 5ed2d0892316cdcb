/* The export "xor" is a reserved word in C++, so it is defined in C. */
#include "cardrw.h"

CARDRW_API uint8_t CARDRW_CALL xor(int32_t a, int32_t b) { return (uint8_t)((a ^ b) & 0xFF); }
