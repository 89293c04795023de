/* Writing a file handle into a reply, in the shape a fault may ask for:
 * as is, 65+ bytes long (longfh), one byte short (shortfh) or empty
 * (zerofh). */
#ifndef VELTRA_ARRAY_FH_WIRE_H
#define VELTRA_ARRAY_FH_WIRE_H

#include <string>

#include "dispatch.h"
#include "xdr_io.h"

inline void putHandle(CallEnv &env, const std::string &fh) {
    std::string h = fh;
    if (env.fhMangle == FhMangle::Long)
        h.resize(68, '\x5a');
    else if (env.fhMangle == FhMangle::Short && !h.empty())
        h.resize(h.size() - 1);
    else if (env.fhMangle == FhMangle::Zero)
        h.clear();
    if (env.lenOffset < 0)
        env.lenOffset = (long)env.results.size();
    put32(env.results, (uint32_t)h.size());
    env.results += h;
    env.results.append((4 - h.size() % 4) % 4, '\0');
}

#endif
