// Releasing a reply gives back everything its decoder allocated, for the
// result of every operation (random results, see random_results.h).
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "heap_in_use.h"
#include "random_results.h"

namespace {

// Decodes random results and checks that the heap count after each release equals the count before
// it, whether or not the input decoded whole. The first test takes results one operation at a time
// through xdr_nfs_resop4; the second strings one to six of them into a COMPOUND reply. Both
// generators have fixed seeds, so the case number in a failure message names the same input on the
// next run.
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
            // Read after the record itself is allocated, so that a higher count after decoding can
            // only come from the decoder.
            size_t records = heapInUse();
            bool whole = decode(XDRPROC(xdr_nfs_resop4), res, wire);
            bool allocated = heapInUse() > records;
            // Runs after a refusal too, since a decoder that stops halfway may have allocated
            // parts already. It frees what the record points to; the record itself goes with
            // free().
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
    // More than 100 of the 3000 replies have to decode whole, or the loop would have tested little
    // but refusals.
    EXPECT_GT(whole, 100);
}

} // namespace
