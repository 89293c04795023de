// The records a reply's results are decoded into: each as large as its
// operation's result, decoded as the generated routine of nfs_resop4
// decodes it, cleared where its decoder does not write even when the heap
// hands out used memory, and one reply record carried through replies
// decoded, refused and released (twice) in turn.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "heap_in_use.h"
#include "random_results.h"

namespace {

const std::string kTag = "NAS_plugin";

/* A reply record, released (deeply) when it goes. */
struct Reply {
    COMPOUND4res res;
    Reply() { memset(&res, 0, sizeof res); }
    ~Reply() { release(); }
    void release() { xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res); }
    const nfs_resop4 &at(size_t i) const { return *res.resarray.resarray_val[i]; }
    /* Gives up a record whose release could not be trusted (a check found
     * bytes the decoder never wrote): leaked rather than freed. */
    void abandon() { memset(&res, 0, sizeof res); }
};

Bytes replyHeader(uint32_t status, uint32_t count) {
    Bytes b;
    put32(b, status);
    putOpaque(b, kTag);
    put32(b, count);
    return b;
}

Bytes replyOf(uint32_t status, const std::vector<Bytes> &results) {
    Bytes b = replyHeader(status, (uint32_t)results.size());
    for (const Bytes &r : results)
        append(b, r);
    return b;
}

Bytes statusResult(uint32_t op, uint32_t status) {
    Bytes b;
    put32(b, op);
    put32(b, status);
    return b;
}

Bytes sequenceResult(uint32_t sequence) {
    Bytes b = statusResult(OP_SEQUENCE, NFS4_OK);
    putFixed(b, "0123456789abcdef");
    for (uint32_t v : {sequence, 0u, 7u, 7u, 0u}) // sequence, slot, highest, target, flags
        put32(b, v);
    return b;
}

Bytes getfhResult(const std::string &handle) {
    Bytes b = statusResult(OP_GETFH, NFS4_OK);
    putOpaque(b, handle);
    return b;
}

/* A vendor result: the attribute set {size, space used} and a type. */
Bytes vendorResult(uint64_t size, uint64_t used, uint32_t allocType) {
    Bytes b = statusResult(OP_VAAI_EXTENSION, NFS4_OK);
    put32(b, 2);        // bitmap words
    put32(b, 1u << 4);  // size
    put32(b, 1u << 13); // 45 = 32 + 13: space_used
    put32(b, 16);       // attr_vals length
    put64(b, size);
    put64(b, used);
    put32(b, allocType);
    return b;
}

/* The encoding of a record that decoded, for comparing two decodings. */
Bytes reencoded(xdrproc_t proc, void *obj) {
    bool ok = false;
    Bytes b = encode(proc, obj, &ok, 1 << 18);
    EXPECT_TRUE(ok);
    return b;
}

TEST(Nfs41ReplyRecords, EveryResultDecodesInAReplyAsItsOwnRoutineDecodesIt) {
    std::mt19937 rng(5661);
    for (uint32_t op : allOperations()) {
        int whole = 0;
        for (int i = 0; i < 150; i++) {
            Bytes result = randomResult(rng, op, 1 + rng() % 96);
            nfs_resop4 *alone = (nfs_resop4 *)calloc(1, sizeof(nfs_resop4));
            ASSERT_NE(alone, nullptr);
            bool aloneOk = decode(XDRPROC(xdr_nfs_resop4), alone, result);
            Bytes wire = replyHeader(NFS4_OK, 1);
            append(wire, result);
            Reply r;
            bool replyOk = decode(XDRPROC(xdr_COMPOUND4res), &r.res, wire);
            EXPECT_EQ(replyOk, aloneOk) << "operation " << op << ", case " << i;
            EXPECT_EQ(r.res.resarray.resarray_len, 1u) << "operation " << op << ", case " << i;
            if (replyOk && aloneOk) {
                whole++;
                Bytes expected = replyHeader(NFS4_OK, 1);
                append(expected, reencoded(XDRPROC(xdr_nfs_resop4), alone));
                EXPECT_EQ(reencoded(XDRPROC(xdr_COMPOUND4res), &r.res), expected)
                    << "operation " << op << ", case " << i;
            }
            xdr_free(XDRPROC(xdr_nfs_resop4), (char *)alone);
            free(alone);
        }
        EXPECT_GT(whole, 0) << "operation " << op << " never decoded whole";
    }
    /* Numbers without a result arm: refused, as by the generated routine. */
    for (uint32_t op : {0u, 2u, 76u, 10043u, 48731u}) {
        Reply r;
        Bytes wire = replyHeader(NFS4_OK, 1);
        append(wire, statusResult(op, NFS4_OK));
        EXPECT_FALSE(decode(XDRPROC(xdr_COMPOUND4res), &r.res, wire)) << op;
    }
}

/* Freed blocks filled with a pattern, which glibc hands to the next
 * allocations of the given sizes; a block held after each keeps it from
 * merging into the top of the heap (which may go back to the system and
 * come back zeroed). Small blocks are of the size itself; larger ones 16
 * bytes more, since glibc writes the size of a larger freed block into its
 * last bytes and gives the whole block for a request that leaves too little
 * to split off. ASan fills fresh allocations with a pattern of its own. */
class UsedHeap {
  public:
    explicit UsedHeap(std::initializer_list<size_t> sizes) {
        std::vector<void *> freed;
        for (size_t request : sizes) {
            size_t size = request <= 64 ? request : request + 16;
            void *block = malloc(size);
            void *guard = malloc(64);
            if (block == nullptr || guard == nullptr)
                abort();
            memset(block, 0xa5, size);
            freed.push_back(block);
            guards_.push_back(guard);
        }
        for (void *block : freed)
            free(block);
    }
    ~UsedHeap() {
        for (void *guard : guards_)
            free(guard);
    }
    UsedHeap(const UsedHeap &) = delete;
    UsedHeap &operator=(const UsedHeap &) = delete;

  private:
    std::vector<void *> guards_;
};

/* A reply of one result with an empty tag: the result's record is the
 * first thing its decoding allocates. */
Bytes untaggedReply(const Bytes &result) {
    Bytes b;
    put32(b, NFS4_OK);
    put32(b, 0); // tag
    put32(b, 1);
    append(b, result);
    return b;
}

TEST(Nfs41ReplyRecords, WhatADecoderDoesNotWriteIsZeroOnAUsedHeap) {
    struct Case {
        const char *what;
        Bytes result;
        bool decodes;
        size_t armSize;
        /* Checks the fields the decoder does not reach. */
        std::function<bool(const nfs_resop4 &)> unwrittenAreZero;
    };
    Bytes readdir = statusResult(OP_READDIR, NFS4_OK);
    putFixed(readdir, "cookieve");
    put32(readdir, 0); // no entry follows
    put32(readdir, 1); // eof
    Bytes exchange = statusResult(OP_EXCHANGE_ID, NFS4_OK);
    for (uint32_t v : {1u, 2u, 7u, 0u, 0u}) // client ID, sequence, flags, SP4_NONE
        put32(exchange, v);
    put64(exchange, 9);           // so_minor_id
    putOpaque(exchange, "array"); // so_major_id; the scope and the rest are cut off
    Bytes vendorCut = statusResult(OP_VAAI_EXTENSION, NFS4_OK); // attributes cut off
    const Case cases[] = {
        {"READDIR without entries", readdir, true, sizeof(READDIR4res),
         [](const nfs_resop4 &r) {
             const dirlist4 &list = r.nfs_resop4_u.opreaddir.READDIR4res_u.resok4.reply;
             return list.entries == nullptr && list.eof == TRUE;
         }},
        {"EXCHANGE_ID cut after the server owner", exchange, false, sizeof(EXCHANGE_ID4res),
         [](const nfs_resop4 &r) {
             const EXCHANGE_ID4resok &ok =
                 r.nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
             return ok.eir_server_scope.eir_server_scope_len == 0 &&
                    ok.eir_server_impl_id.eir_server_impl_id_len == 0 &&
                    ok.eir_server_owner.so_major_id.so_major_id_len == 5;
         }},
        {"vendor result cut before its attributes", vendorCut, false, sizeof(VAAI_EXTENSION4res),
         [](const nfs_resop4 &r) {
             const VAAI_EXTENSION4res &v = r.nfs_resop4_u.opvaai_extension;
             return v.attributes.attrmask.bitmap4_len == 0 &&
                    v.attributes.attrmask.bitmap4_val[0] == 0 &&
                    v.attributes.attr_vals.attrlist4_len == 0 && (int)v.allocation_type == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes wire = untaggedReply(c.result);
        size_t before = heapInUse();
        {
            UsedHeap used({offsetof(nfs_resop4, nfs_resop4_u) + c.armSize, sizeof(nfs_resop4)});
            Reply r;
            EXPECT_EQ(decode(XDRPROC(xdr_COMPOUND4res), &r.res, wire), c.decodes);
            ASSERT_EQ(r.res.resarray.resarray_len, 1u);
            if (!c.unwrittenAreZero(r.at(0))) {
                ADD_FAILURE() << "bytes of memory used before show through the result";
                r.abandon();
                continue;
            }
        }
        EXPECT_EQ(heapInUse(), before);
    }
}

/* Where a reply's records go: allocated one by one (no space), all in a
 * space of the size a request record gives, or the first few in a space
 * too small for the rest (then allocated). */
struct SpaceCase {
    const char *what;
    size_t size;
    size_t resultsInSpace; /* of the first reply's five */
};
const SpaceCase kSpaces[] = {
    {"no space", 0, 0},
    {"a request record's space", 20 * 1024, 5},
    {"space for three results", 100, 3}, /* 64 + 16 + 16 bytes */
};

TEST(Nfs41ReplyRecords, OneReplyRecordThroughDecodedRefusedAndTwiceReleasedReplies) {
    const Bytes clone =
        replyOf(NFS4_OK, {sequenceResult(3), statusResult(OP_PUTROOTFH, NFS4_OK),
                          statusResult(OP_LOOKUP, NFS4_OK), getfhResult(std::string(128, 'h')),
                          vendorResult(1 << 20, 4096, 2)});
    Bytes refused = replyHeader(NFS4_OK, 3);
    append(refused, sequenceResult(4));
    append(refused, getfhResult(std::string(40, 'g')));
    put32(refused, OP_GETFH);
    put32(refused, NFS4_OK);
    put32(refused, 129); // one byte beyond a handle's capacity
    const Bytes shortReply = replyOf(
        NFS4ERR_OP_ILLEGAL, {sequenceResult(5), statusResult(OP_ILLEGAL, NFS4ERR_OP_ILLEGAL)});

    for (const SpaceCase &c : kSpaces) {
        SCOPED_TRACE(c.what);
        /* Used memory: what the decoder does not write must not show. */
        std::vector<unsigned char> space(c.size + 16, 0xa5);
        unsigned char *at = space.data() + (16 - (uintptr_t)space.data() % 16) % 16;
        const auto inSpace = [&](const nfs_resop4 &r) {
            const unsigned char *p = (const unsigned char *)&r;
            return p >= at && p < at + c.size;
        };
        size_t before = heapInUse();
        Reply r;
        const auto withSpace = [&] {
            if (c.size > 0) {
                r.res.space = at;
                r.res.space_size = (u_int)c.size;
            }
        };
        withSpace();
        ASSERT_TRUE(decode(XDRPROC(xdr_COMPOUND4res), &r.res, clone));
        ASSERT_EQ(r.res.resarray.resarray_len, 5u);
        for (size_t i = 0; i < 5; i++)
            EXPECT_EQ(inSpace(r.at(i)), i < c.resultsInSpace) << "result " << i;
        if (c.resultsInSpace == 5 && heapInUse() != 0) {
            EXPECT_LT(heapInUse() - before, 64u) << "only the tag is allocated";
        }
        EXPECT_EQ(r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4.sr_sequenceid, 3u);
        EXPECT_EQ(r.at(3).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object.nfs_fh4_len, 128u);
        EXPECT_EQ(r.at(4).nfs_resop4_u.opvaai_extension.attributes.attr_vals.attrlist4_len, 16u);
        EXPECT_EQ(reencoded(XDRPROC(xdr_COMPOUND4res), &r.res), clone);

        /* Released twice, as a request does that releases a reply before
         * it sends again and once more when it ends: the second finds
         * nothing. */
        for (int i = 0; i < 2; i++) {
            r.release();
            EXPECT_EQ(r.res.resarray.resarray_len, 0u);
            EXPECT_EQ(r.res.tag.utf8string_val, nullptr);
            for (nfs_resop4 *p : r.res.resarray.resarray_val)
                EXPECT_EQ(p, nullptr);
            EXPECT_EQ(r.res.space_used, 0u);
            EXPECT_EQ(heapInUse(), before);
        }

        EXPECT_FALSE(decode(XDRPROC(xdr_COMPOUND4res), &r.res, refused));
        EXPECT_EQ(r.res.resarray.resarray_len, 3u) << "the partly decoded result is counted";
        EXPECT_EQ(r.at(2).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object.nfs_fh4_len, 0u);
        r.release();
        EXPECT_EQ(heapInUse(), before);

        /* After the refusal, a shorter reply: its own results and nothing
         * of the earlier ones, in the space from its start again. */
        ASSERT_TRUE(decode(XDRPROC(xdr_COMPOUND4res), &r.res, shortReply));
        ASSERT_EQ(r.res.resarray.resarray_len, 2u);
        EXPECT_EQ(inSpace(r.at(0)), c.resultsInSpace > 0);
        if (c.resultsInSpace > 0) {
            EXPECT_EQ((const unsigned char *)&r.at(0), at);
        }
        EXPECT_EQ(r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4.sr_sequenceid, 5u);
        EXPECT_EQ(wire_value(r.at(1).resop), OP_ILLEGAL);
        EXPECT_EQ(wire_value(r.at(1).nfs_resop4_u.opillegal.status), NFS4ERR_OP_ILLEGAL);
        for (u_int i = 2; i < NFS41_COMPOUND_MAX_OPS; i++)
            EXPECT_EQ(r.res.resarray.resarray_val[i], nullptr) << i;
        EXPECT_EQ(reencoded(XDRPROC(xdr_COMPOUND4res), &r.res), shortReply);
        r.release();
        EXPECT_EQ(heapInUse(), before);
        r.abandon(); /* the space goes with this case */
    }
}

} // namespace
