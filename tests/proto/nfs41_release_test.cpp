// Releasing a reply gives back everything its decoder allocated, for the
// result of every operation. The results are made of random words drawn
// mostly from small numbers, so that statuses are often NFS4_OK, lengths
// small and discriminants valid: the decoders go deep into each arm, and
// many results end in the middle of one.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "heap_in_use.h"
#include "vaai_utils.h"
#include "wire_bytes.h"

namespace {

std::vector<uint32_t> allOperations() {
    std::vector<uint32_t> ops;
    for (uint32_t op = OP_ACCESS; op <= OP_REMOVEXATTR; op++)
        ops.push_back(op);
    ops.push_back(OP_ILLEGAL);
    ops.push_back(OP_VAAI_EXTENSION);
    return ops;
}

uint32_t smallWord(std::mt19937 &rng) {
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
uint32_t randomStatus(std::mt19937 &rng) {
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
Bytes randomResult(std::mt19937 &rng, uint32_t op, size_t words) {
    Bytes b;
    put32(b, op);
    put32(b, randomStatus(rng));
    for (size_t i = 0; i < words; i++)
        put32(b, smallWord(rng));
    return b;
}

TEST(Nfs41Release, EveryOperationResultIsReleasedWhole) {
    std::mt19937 rng(20240611);
    std::map<uint32_t, int> decodedWhole;
    std::set<uint32_t> allocating;
    for (uint32_t op : allOperations()) {
        for (int i = 0; i < 400; i++) {
            Bytes wire = randomResult(rng, op, 1 + rng() % 96);
            size_t before = heapInUse();
            nfs_resop4 *res = (nfs_resop4 *)calloc(1, sizeof(nfs_resop4));
            ASSERT_NE(res, nullptr);
            size_t records = heapInUse();
            bool whole = decode(XDRPROC(xdr_nfs_resop4), res, wire);
            bool allocated = heapInUse() > records;
            xdr_free(XDRPROC(xdr_nfs_resop4), (char *)res);
            free(res);
            ASSERT_EQ(heapInUse(), before) << "operation " << op << ", case " << i;
            decodedWhole[op] += whole;
            if (allocated)
                allocating.insert(op);
        }
    }
    for (uint32_t op : allOperations())
        EXPECT_GT(decodedWhole[op], 0) << "operation " << op << " never decoded whole";
    /* Results with heap parts: texts, arrays, lists. */
    for (uint32_t op :
         {OP_EXCHANGE_ID, OP_CREATE_SESSION, OP_READ, OP_READDIR, OP_SECINFO, OP_LAYOUTGET,
          OP_GETDEVICEINFO, OP_LOCK, OP_OPEN, OP_GETXATTR, OP_LISTXATTRS, OP_READ_PLUS})
        EXPECT_TRUE(allocating.count(op)) << "operation " << op << " allocated nothing";
}

TEST(Nfs41Release, RepliesOfManyResultsAreReleasedWhole) {
    std::mt19937 rng(7);
    std::vector<uint32_t> ops = allOperations();
    int whole = 0;
    for (int i = 0; i < 3000; i++) {
        uint32_t count = 1 + rng() % 6;
        Bytes wire;
        put32(wire, rng() % 2 ? NFS4_OK : NFS4ERR_DELAY);
        putOpaque(wire, "NAS_plugin");
        put32(wire, count);
        for (uint32_t k = 0; k < count; k++)
            append(wire, randomResult(rng, ops[rng() % ops.size()], 1 + rng() % 40));
        size_t before = heapInUse();
        COMPOUND4res res;
        memset(&res, 0, sizeof res);
        if (decode(XDRPROC(xdr_COMPOUND4res), &res, wire))
            whole++;
        xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res);
        for (nfs_resop4 *p : res.resarray.resarray_val)
            ASSERT_EQ(p, nullptr);
        ASSERT_EQ(heapInUse(), before) << "case " << i;
    }
    EXPECT_GT(whole, 100);
}

} // namespace
