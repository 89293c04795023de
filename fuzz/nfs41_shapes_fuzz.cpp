/* The hand-shaped NFSv4.1 records (nfs41_shapes.h) and the COMPOUND
 * records built on them: decode -> encode -> decode -> encode must give
 * the same bytes twice, a value that decodes must encode, and every
 * decode, whole or partial, is released.
 *
 * Input: one byte choosing the type (its index in kNfs41Shapes, modulo their
 * number), then the bytes to decode. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "nfs41_shape_table.h"

namespace {

/* Zero-filled records, as every caller of a decoder gives one; zeroed
 * again after each use over what the use wrote. */
struct Record {
    void *obj = nullptr;
    size_t size = 0;

    void *get(const Nfs41Shape &s) {
        if (size < s.size) {
            free(obj);
            obj = calloc(1, s.size);
            size = obj != nullptr ? s.size : 0;
        }
        return obj;
    }
    void release(const Nfs41Shape &s) {
        size_t n = s.written(obj, s.size);
        xdr_free(s.proc, (char *)obj);
        memset(obj, 0, n);
    }
};

Record gFirst, gSecond;

bool decode(const Nfs41Shape &s, void *obj, const uint8_t *data, size_t size, size_t *used) {
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)data, (u_int)size, XDR_DECODE);
    bool ok = s.proc(&xdrs, obj, 0);
    *used = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return ok;
}

bool encode(const Nfs41Shape &s, void *obj, std::vector<uint8_t> &out) {
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)out.data(), (u_int)out.size(), XDR_ENCODE);
    bool ok = s.proc(&xdrs, obj, 0);
    out.resize(ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    return ok;
}

[[noreturn]] void fail(const Nfs41Shape &s, const char *what) {
    fprintf(stderr, "nfs41_shapes_fuzz: %s: %s\n", s.name, what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const Nfs41Shape &s = kNfs41Shapes[data[0] % std::size(kNfs41Shapes)];
    void *first = gFirst.get(s), *second = gSecond.get(s);
    if (first == nullptr || second == nullptr)
        return 0;

    size_t used = 0;
    if (decode(s, first, data + 1, size - 1, &used)) {
        /* A decoded value encodes, in no more bytes than it came in. */
        std::vector<uint8_t> once(used + 4);
        if (!encode(s, first, once))
            fail(s, "a decoded value does not encode");
        size_t again = 0;
        if (!decode(s, second, once.data(), once.size(), &again) || again != once.size())
            fail(s, "its encoding does not decode whole");
        std::vector<uint8_t> twice(once.size() + 4);
        if (!encode(s, second, twice) || twice != once)
            fail(s, "decode -> encode -> decode -> encode gives other bytes");
    }
    gFirst.release(s);
    gSecond.release(s);
    return 0;
}
