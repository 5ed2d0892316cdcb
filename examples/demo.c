/* A first program against the library: open the reader on a device path,
   show its version and card state, beep, and close.

   usage: cardrw_demo DEVICE-PATH [RATE] */
#include <stdio.h>
#include <stdlib.h>

#include "cardrw.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DEVICE-PATH [RATE]\n", argv[0]);
        return 2;
    }
    int32_t rate = argc > 2 ? (int32_t)atol(argv[2]) : 9600;

    /* Port number 0 (COM1) is mapped to the device we were given. */
    cardrw_set_port_path(0, argv[1]);
    int32_t handle = ic_init(0, rate);
    if (handle < 0) {
        fprintf(stderr, "ic_init failed: %d\n", (int)handle);
        return 1;
    }

    char version[19] = {0};
    int16_t r = srd_ver(handle, 18, version);
    printf("srd_ver: %d, version \"%s\"\n", r, version);

    int16_t state = -1;
    r = get_status(handle, &state);
    printf("get_status: %d, card state %d\n", r, state);

    r = dv_beep(handle, 10);
    printf("dv_beep: %d\n", r);

    uint8_t frame[] = {0xAA, 0xB9, 0x00, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00};
    printf("block check of the status query: %02X\n", cr_bcc((int16_t)sizeof frame, frame));

    r = ic_exit(handle);
    printf("ic_exit: %d\n", r);
    return 0;
}
