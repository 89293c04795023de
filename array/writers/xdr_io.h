/* Byte-level helpers shared by the RPC framing and the procedures: a
 * bounds-checked big-endian reader, and XDR encoding/decoding of generated
 * types over memory streams. */
#ifndef VELTRA_ARRAY_XDR_IO_H
#define VELTRA_ARRAY_XDR_IO_H

#include <rpc/rpc.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "wire_value.h"

/* Reads XDR words and opaques from a buffer; every read checks the bounds. */
struct WireReader {
    const uint8_t *data;
    size_t len;
    size_t pos = 0;

    bool u32(uint32_t &v);
    /* opaque<max>: length word, bytes, padding to 4. */
    bool opaque(std::string &out, size_t max);
    size_t remaining() const { return len - pos; }
};

void put32(std::string &out, uint32_t v);
/* Overwrites the big-endian word at offset (which must lie inside out). */
void set32(std::string &out, size_t offset, uint32_t v);

/* Appends the XDR encoding of obj to out. False when encoding fails. */
bool xdrAppend(std::string &out, xdrproc_t proc, void *obj);

/* Decodes obj from exactly the given bytes (trailing bytes are ignored, as
 * RPC servers do). False when the bytes do not decode. */
bool xdrDecode(const uint8_t *data, size_t len, xdrproc_t proc, void *obj);

/* Releases what a decode allocated inside obj. */
void xdrRelease(xdrproc_t proc, void *obj);

#endif
