/* Prints what cardrw_list_ports gives, through the DLL as an application
   calls it: first with a buffer of one byte, which must be refused with
   the size needed, then with a buffer of exactly that size. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cardrw.h"

int main(void) {
    char tiny[1] = {'#'};
    char digits[16];
    char *text;
    long needed;
    int32_t count;
    if (cardrw_list_ports(tiny, 1) != err_address || tiny[0] != '\0') {
        fprintf(stderr, "port_list: a one-byte buffer was not refused with an empty text\n");
        return 1;
    }
    if (cardrw_list_ports(digits, sizeof digits) >= 0) {
        /* The list fits in 16 bytes: only an empty one does. */
        if (digits[0] != '\0') return fprintf(stderr, "port_list: a short list that is not empty\n"), 1;
        printf("count 0\n");
        return 0;
    }
    needed = strtol(digits, NULL, 10);
    if (needed < 2 || needed > 1 << 20) return fprintf(stderr, "port_list: size needed '%s'\n", digits), 1;
    text = malloc((size_t)needed);
    if (!text) return 1;
    count = cardrw_list_ports(text, (int32_t)needed);
    if (count < 0 || (long)strlen(text) + 1 != needed) {
        fprintf(stderr, "port_list: %ld bytes needed, then %d\n", needed, (int)count);
        return 1;
    }
    printf("count %d\n%s", (int)count, text);
    free(text);
    return 0;
}
