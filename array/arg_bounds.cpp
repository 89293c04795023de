#include "arg_bounds.h"

#include <string>

#include "xdr_io.h"

namespace {

constexpr size_t UNBOUNDED = ~(size_t)0;

/* "Cannot fail here" results leave the verdict to the decoder: the walk
 * only refuses lengths that run past the end. */
bool skip(WireReader &r, size_t words) {
    uint32_t w;
    for (size_t i = 0; i < words; i++) {
        if (!r.u32(w))
            return false;
    }
    return true;
}

bool opaque(WireReader &r) {
    std::string ignored;
    return r.opaque(ignored, UNBOUNDED);
}

/* An optional member: a discriminant, then n words when it says so. */
bool optional(WireReader &r, size_t words, uint32_t present) {
    uint32_t d;
    if (!r.u32(d))
        return false;
    bool there = present == 1 ? d != 0 : d == present;
    return !there || skip(r, words);
}

} // namespace

bool rpcbArgsFit(const uint8_t *data, size_t len) {
    WireReader r{data, len};
    return skip(r, 2) && opaque(r) && opaque(r) && opaque(r);
}

bool lookupArgsFit(const uint8_t *data, size_t len) {
    WireReader r{data, len};
    return opaque(r) && opaque(r);
}

bool vendorArgsFit(const uint8_t *data, size_t len) {
    WireReader r{data, len};
    uint32_t how;
    if (!opaque(r) || !opaque(r) || !r.u32(how))
        return false;
    if (how == 0 || how == 1) {
        /* sattr3: mode, uid, gid (bool + word), size (bool + hyper),
         * atime, mtime (time_how, SET_TO_CLIENT_TIME = 2 + nfstime3). */
        if (!optional(r, 1, 1) || !optional(r, 1, 1) || !optional(r, 1, 1) || !optional(r, 2, 1) ||
            !optional(r, 2, 2) || !optional(r, 2, 2))
            return false;
    } else if (how == 2) {
        if (!skip(r, 2))
            return false;
    } else {
        return true; /* not a createmode3: the decoder refuses it */
    }
    return opaque(r) && skip(r, 3) && opaque(r);
}
