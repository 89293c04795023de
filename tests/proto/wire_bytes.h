/* Hand-assembled XDR for byte-vector tests, and encoding/decoding of a
 * record over a memory stream. */
#ifndef VELTRA_TEST_WIRE_BYTES_H
#define VELTRA_TEST_WIRE_BYTES_H

#include <rpc/rpc.h>
#include <stdint.h>

#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back((uint8_t)(v >> shift));
}

inline void put64(Bytes &b, uint64_t v) {
    put32(b, (uint32_t)(v >> 32));
    put32(b, (uint32_t)v);
}

/* Bytes as they are, padded to a multiple of four. */
inline void putFixed(Bytes &b, const std::string &data) {
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
}

/* Variable-length opaque or string: length, bytes, padding. */
inline void putOpaque(Bytes &b, const std::string &data) {
    put32(b, (uint32_t)data.size());
    putFixed(b, data);
}

inline void append(Bytes &b, const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
}

/* The encoding of obj (at most `room` bytes); *ok tells whether it worked. */
inline Bytes encode(xdrproc_t proc, void *obj, bool *ok, size_t room = 1 << 16) {
    Bytes buf(room);
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)buf.data(), (u_int)buf.size(), XDR_ENCODE);
    *ok = proc(&xdrs, obj, 0);
    buf.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return buf;
}

/* Decodes obj from wire; *used receives the bytes consumed. */
inline bool decode(xdrproc_t proc, void *obj, const Bytes &wire, size_t *used = nullptr) {
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)wire.data(), (u_int)wire.size(), XDR_DECODE);
    bool ok = proc(&xdrs, obj, 0);
    if (used != nullptr)
        *used = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return ok;
}

#endif
