// A reply whose length or count claims more than the protocol
// definition's bounds (1 MiB, 1024 items) is refused before anything is
// allocated for it: a hostile array cannot make the plug-in allocate (and
// clear) gigabytes with a reply of a few words. The first case is the reply
// the COMPOUND reply fuzz target found: 88 bytes, a GETDEVICEINFO result
// whose address body claimed about 1 GB.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include "heap_in_use.h"
#include "largest_allocation.h"
#include "vaai_utils.h"
#include "wire_bytes.h"

namespace {

struct LyingReply {
    const char *what;
    std::vector<uint32_t> result; /* operation, status, then the result's words */
    size_t armSize;               /* of the operation's result */
};

/* A COMPOUND reply with one result, and room behind it. */
Bytes replyOf(const std::vector<uint32_t> &result) {
    Bytes b;
    put32(b, NFS4_OK);
    putOpaque(b, "");
    put32(b, 1);
    for (uint32_t w : result)
        put32(b, w);
    for (int i = 0; i < 8; i++)
        put32(b, 0);
    return b;
}

const LyingReply kLyingReplies[] = {
    {"GETDEVICEINFO address body (opaque)",
     {OP_GETDEVICEINFO, NFS4_OK, 1, 0x3F00004F},
     sizeof(GETDEVICEINFO4res)},
    {"READ data (opaque)", {OP_READ, NFS4_OK, 0, 0xFFFFFFF0}, sizeof(READ4res)},
    {"TEST_STATEID status codes (array)",
     {OP_TEST_STATEID, NFS4_OK, 0x04000000},
     sizeof(TEST_STATEID4res)},
    {"SECINFO flavours (array)", {OP_SECINFO, NFS4_OK, 0x00800000}, sizeof(SECINFO4res)},
    {"COPY_NOTIFY source address (string)",
     {OP_COPY_NOTIFY, NFS4_OK, 0, 1, 0, 0, 0, 0, 0, 1, NL4_NETADDR, 0x7FFFFFF0},
     sizeof(COPY_NOTIFY4res)},
};

TEST(Nfs41Lengths, LengthsBeyondTheReplyAllocateNothing) {
    for (const LyingReply &c : kLyingReplies) {
        Bytes wire = replyOf(c.result);
        size_t before = heapInUse();
        COMPOUND4res res;
        memset(&res, 0, sizeof res);
        LargestAllocation watch;
        EXPECT_FALSE(decode(XDRPROC(xdr_COMPOUND4res), &res, wire)) << c.what;
        /* The result record itself, as large as the operation's result
         * (so the watch sees the decoder's allocations), nothing of the
         * size claimed. */
        EXPECT_EQ(watch.largest(), offsetof(nfs_resop4, nfs_resop4_u) + c.armSize) << c.what;
        xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res);
        EXPECT_EQ(heapInUse(), before) << c.what;
    }
}

TEST(Nfs41Lengths, LengthsThatFitStillDecode) {
    /* READ of 5 bytes, TEST_STATEID of two codes, a netaddr4 of "tcp" and
     * "1.2.3.4.8.1": the same routines, lengths the reply holds. */
    Bytes read = replyOf({OP_READ, NFS4_OK, 1, 5, 0x68656c6c, 0x6f000000});
    Bytes test = replyOf({OP_TEST_STATEID, NFS4_OK, 2, NFS4_OK, NFS4ERR_BAD_STATEID});
    Bytes copy = replyOf({OP_COPY_NOTIFY, NFS4_OK, 0, 1, 0, 0, 0, 0, 0, 1, NL4_NETADDR, 3,
                          0x74637000, 11, 0x312e322e, 0x332e342e, 0x382e3100});
    for (Bytes *wire : {&read, &test, &copy}) {
        COMPOUND4res res;
        memset(&res, 0, sizeof res);
        EXPECT_TRUE(decode(XDRPROC(xdr_COMPOUND4res), &res, *wire));
        ASSERT_EQ(res.resarray.resarray_len, 1u);
        xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res);
    }
    COMPOUND4res res;
    memset(&res, 0, sizeof res);
    ASSERT_TRUE(decode(XDRPROC(xdr_COMPOUND4res), &res, read));
    const READ4resok &ok = res.resarray.resarray_val[0]->nfs_resop4_u.opread.READ4res_u.resok4;
    EXPECT_EQ(std::string(ok.data.data_val, ok.data.data_len), "hello");
    xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res);
}

} // namespace
