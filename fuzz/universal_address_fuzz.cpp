/* The parsing of a universal address into a port, on any text an array
 * could answer (the decoder gives it a terminating zero; the text may hold
 * zeros of its own).
 *
 * Input: the text. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "port_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* Exactly the text's bytes and the zero, so a read past it shows. */
    char *text = (char *)malloc(size + 1);
    if (text == nullptr)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    port_from_universal_address(text);
    free(text);
    return 0;
}
