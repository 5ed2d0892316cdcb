/*
 * Temporary declarations of the DES exports until they move into the
 * library's public header.
 */
#ifndef CARDRW_DES_API_H
#define CARDRW_DES_API_H

#include <stdint.h>

#ifndef CARDRW_CALL
#  if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#    define CARDRW_CALL __stdcall
#  else
#    define CARDRW_CALL
#  endif
#endif
#ifndef CARDRW_API
#  if defined(_WIN32)
#    define CARDRW_API
#  else
#    define CARDRW_API __attribute__((visibility("default")))
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Single DES in ECB mode over length bytes, the last block zero padded.
 * key_len < 8 uses that many key bytes followed by zeros (0 or negative:
 * the all-zero key); 8 or more uses the first 8. Returns the padded
 * length. output may be input. */
CARDRW_API int32_t CARDRW_CALL DES_Encrypt(const uint8_t *key, int16_t key_len, const uint8_t *input,
                                           uint32_t length, uint8_t *output);
CARDRW_API int32_t CARDRW_CALL DES_Decrypt(const uint8_t *key, int16_t key_len, const uint8_t *input,
                                           uint32_t length, uint8_t *output);
/* DES_Encrypt / DES_Decrypt with an 8-byte key and length mod 65536;
 * always 0. */
CARDRW_API int16_t CARDRW_CALL ic_encrypt(const uint8_t *key, const uint8_t *input, uint32_t length,
                                          uint8_t *output);
CARDRW_API int16_t CARDRW_CALL ic_decrypt(const uint8_t *key, const uint8_t *input, uint32_t length,
                                          uint8_t *output);

#ifdef __cplusplus
}
#endif

#endif
