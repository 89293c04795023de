// RPC records as a test server writes and reads them: XDR words, opaque
// data, record marks, accepted replies, and a call's argument offset.
#ifndef TESTS_UNIT_RPC_RECORDS_H
#define TESTS_UNIT_RPC_RECORDS_H

#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace rpc_records {

inline std::string word(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string((const char *)&n, 4);
}

inline uint32_t wordAt(const std::string &s, size_t at) {
    uint32_t w = 0;
    if (at + 4 <= s.size())
        memcpy(&w, s.data() + at, 4);
    return ntohl(w);
}

inline std::string opaque(const std::string &body) {
    std::string out = word((uint32_t)body.size()) + body;
    out.append((4 - body.size() % 4) % 4, '\0');
    return out;
}

// The message as one record: a single last fragment.
inline std::string record(const std::string &msg) {
    return word(0x80000000u | (uint32_t)msg.size()) + msg;
}

// An accepted reply: verifier, accept status, then whatever follows.
inline std::string accepted(uint32_t xid, uint32_t stat, const std::string &tail = "",
                            uint32_t verfFlavor = AUTH_NULL, const std::string &verf = "") {
    return word(xid) + word(REPLY) + word(MSG_ACCEPTED) + word(verfFlavor) + opaque(verf) +
           word(stat) + tail;
}

// Where a call message's arguments begin: after its header (six words),
// credential and verifier.
inline size_t argumentsAt(const std::string &call) {
    size_t at = 24;
    at += 8 + ((wordAt(call, at + 4) + 3) & ~3u);
    at += 8 + ((wordAt(call, at + 4) + 3) & ~3u);
    return at;
}

} // namespace rpc_records

#endif
