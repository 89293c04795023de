/* Length checks run on call arguments before the generated decoders see
 * them. The library's string and opaque decoders allocate the length read
 * from the wire before they find the data missing, so an unbounded string
 * (a file name, a version text, an RPCBIND netid) with a lying length of up
 * to 4 GiB would be allocated. These walks accept exactly when every length
 * fits in what is left of the message (the decoder then checks the rest). */
#ifndef VELTRA_ARRAY_ARG_BOUNDS_H
#define VELTRA_ARRAY_ARG_BOUNDS_H

#include <stddef.h>
#include <stdint.h>

bool rpcbArgsFit(const uint8_t *data, size_t len);
bool lookupArgsFit(const uint8_t *data, size_t len);
bool vendorArgsFit(const uint8_t *data, size_t len);

#endif
