/* Results of every NFSv4.1 operation made of random words drawn mostly
 * from small numbers, so that statuses are often NFS4_OK, lengths small
 * and discriminants valid: the decoders go deep into each arm, and many
 * results end in the middle of one. */
#ifndef VELTRA_TEST_RANDOM_RESULTS_H
#define VELTRA_TEST_RANDOM_RESULTS_H

#include <random>
#include <vector>

#include "vaai_utils.h"
#include "wire_bytes.h"

inline std::vector<uint32_t> allOperations() {
    std::vector<uint32_t> ops;
    for (uint32_t op = OP_ACCESS; op <= OP_REMOVEXATTR; op++)
        ops.push_back(op);
    ops.push_back(OP_ILLEGAL);
    ops.push_back(OP_VAAI_EXTENSION);
    return ops;
}

inline uint32_t smallWord(std::mt19937 &rng) {
    uint32_t r = rng() % 100;
    if (r < 50)
        return 0;
    if (r < 75)
        return 1;
    if (r < 90)
        return 2 + rng() % 2;
    return 4 + rng() % 5;
}

/* A status: mostly NFS4_OK, sometimes one whose result carries data. */
inline uint32_t randomStatus(std::mt19937 &rng) {
    static const uint32_t withData[] = {NFS4ERR_DENIED, NFS4ERR_CLID_INUSE, NFS4ERR_TOOSMALL,
                                        NFS4ERR_LAYOUTTRYLATER, NFS4ERR_OFFLOAD_NO_REQS};
    uint32_t r = rng() % 10;
    if (r < 6)
        return NFS4_OK;
    if (r < 9)
        return withData[rng() % 5];
    return smallWord(rng);
}

/* The result of op: its number, a status and words. */
inline Bytes randomResult(std::mt19937 &rng, uint32_t op, size_t words) {
    Bytes b;
    put32(b, op);
    put32(b, randomStatus(rng));
    for (size_t i = 0; i < words; i++)
        put32(b, smallWord(rng));
    return b;
}

#endif
