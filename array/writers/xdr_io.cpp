#include "xdr_io.h"

#include <string.h>

#include <mutex>

bool WireReader::u32(uint32_t &v) {
    if (remaining() < 4)
        return false;
    const uint8_t *p = data + pos;
    v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    pos += 4;
    return true;
}

bool WireReader::opaque(std::string &out, size_t max) {
    uint32_t n;
    if (!u32(n) || n > max)
        return false;
    size_t padded = ((size_t)n + 3) & ~(size_t)3;
    if (remaining() < padded)
        return false;
    out.assign((const char *)data + pos, n);
    pos += padded;
    return true;
}

void put32(std::string &out, uint32_t v) {
    char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    out.append(b, 4);
}

void set32(std::string &out, size_t offset, uint32_t v) {
    out[offset] = (char)(v >> 24);
    out[offset + 1] = (char)(v >> 16);
    out[offset + 2] = (char)(v >> 8);
    out[offset + 3] = (char)v;
}

bool xdrAppend(std::string &out, xdrproc_t proc, void *obj) {
    unsigned long size = xdr_sizeof(proc, obj);
    if (size == 0) {
        /* Nothing to encode (void), or an object that cannot be encoded. */
        char none[4];
        XDR xdrs;
        xdrmem_create(&xdrs, none, 0, XDR_ENCODE);
        bool ok = proc(&xdrs, obj, 0);
        xdr_destroy(&xdrs);
        return ok;
    }
    size_t base = out.size();
    out.resize(base + size);
    XDR xdrs;
    xdrmem_create(&xdrs, out.data() + base, (u_int)size, XDR_ENCODE);
    bool ok = proc(&xdrs, obj, 0);
    unsigned used = ok ? xdr_getpos(&xdrs) : 0;
    xdr_destroy(&xdrs);
    out.resize(ok ? base + used : base);
    return ok;
}

/* The library's opaque decoder reads padding bytes into one static scratch
 * buffer, so decodes on several threads at once race on it; they take
 * turns here (a decode is short). */
static std::mutex decodeLock;

bool xdrDecode(const uint8_t *data, size_t len, xdrproc_t proc, void *obj) {
    std::lock_guard<std::mutex> g(decodeLock);
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)data, (u_int)len, XDR_DECODE);
    bool ok = proc(&xdrs, obj, 0);
    xdr_destroy(&xdrs);
    return ok;
}

void xdrRelease(xdrproc_t proc, void *obj) {
    xdr_free(proc, (char *)obj);
}
