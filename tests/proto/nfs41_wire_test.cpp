// NFSv4.1 records in the plug-in's own shapes, checked byte for byte
// against hand-assembled XDR of RFC 5661/5662, with round trips, the
// capacities of every hand-shaped type, and the release of replies.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include "heap_in_use.h"
#include "vaai_utils.h"
#include "wire_bytes.h"

namespace {

// The tests assemble wire bytes by hand with small builder functions, run them through the
// plug-in's XDR routines and compare fields, re-encoded bytes and the heap count. Requests go the
// other way: newArgs gives a record, the test fills in operations, and the encoding must equal the
// expected bytes. Reply and Args own their records and release them when their scope ends. Where a
// test counts heap bytes around a Reply, it therefore reads the count before that scope opens and
// again after it closes.
const std::string kTag = "NAS_plugin";

/* A reply record, released (deeply) when it goes. */
struct Reply {
    COMPOUND4res res;
    // Zeroed so that the destructor can run on a reply that was never decoded or was refused
    // early: xdr_free walks the record and would take stray pointers for allocations. A copy would
    // share the pointers and free them again, so a Reply is passed by reference.
    Reply() { memset(&res, 0, sizeof res); }
    ~Reply() { xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res); }
    // The index has to be below the number of results decoded; slots beyond that hold null
    // pointers.
    const nfs_resop4 &at(size_t i) const { return *res.resarray.resarray_val[i]; }
};

// Makes unique_ptr hand the record to cleanup_compound_args, the counterpart of
// alloc_compound_args, instead of calling delete, also when an ASSERT leaves the test early.
struct ArgsDeleter {
    void operator()(COMPOUND4args *a) const { cleanup_compound_args(a); }
};
using Args = std::unique_ptr<COMPOUND4args, ArgsDeleter>;

// The tests set no tag or minor version themselves and still expect "NAS_plugin" and 1 on the
// wire, so both have to come from the calls here.
Args newArgs() {
    Args a(alloc_compound_args());
    populate_compound_args(a.get());
    return a;
}

// The count is written as given and not compared with what gets appended, which lets a test claim
// 129 results, or three with none behind them.
Bytes replyHeader(uint32_t status, uint32_t count) {
    Bytes b;
    put32(b, status);
    putOpaque(b, kTag);
    put32(b, count);
    return b;
}

Bytes serverImplId() {
    Bytes b;
    put32(b, 1); // one nfs_impl_id4
    putOpaque(b, "array.example");
    putOpaque(b, "array");
    // The date takes 12 bytes, 64-bit seconds and then 32-bit nanoseconds. It ends the EXCHANGE_ID
    // result, which the test of refused replies relies on when it cuts bytes off the end.
    put64(b, 1700000000); // nii_date.seconds
    put32(b, 0);
    return b;
}

/* An EXCHANGE_ID result: client ID 1:2, sequence ID 7, confirmed. */
Bytes exchangeIdResult(const std::string &major, const std::string &scope) {
    Bytes b;
    put32(b, OP_EXCHANGE_ID);
    put32(b, NFS4_OK);
    // The comma operator finishes its left side first, so the high half is on the wire before the
    // low half.
    put32(b, 1), put32(b, 2);  // eir_clientid: high half 1, low half 2
    put32(b, 7);               // eir_sequenceid
    put32(b, 0x80010000);      // eir_flags: CONFIRMED_R | USE_NON_PNFS
    put32(b, SP4_NONE);        // eir_state_protect
    put64(b, 5);               // so_minor_id
    putOpaque(b, major);       // so_major_id
    putOpaque(b, scope);       // eir_server_scope
    append(b, serverImplId()); // eir_server_impl_id
    return b;
}

// Sixteen bytes without a zero among them, since the string's length is found by searching for its
// end. Read big-endian they are 0x10111213, 0x14151617 and 0x18191a1b1c1d1e1f, the integers that
// the tests expect in a sessionid4.
const std::string kSessionBytes =
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f";

// Six fixed words and an array of at most one word. With the array filled the encoding takes 8
// words (32 bytes), with it empty 7 words (28 bytes), the last being the zero count.
Bytes channelAttrs(bool rdma) {
    Bytes b;
    for (uint32_t v : {0u, 1048576u, 1048576u, 4096u, 128u, 8u})
        put32(b, v);
    put32(b, rdma ? 1 : 0); // ca_rdma_ird<1>
    if (rdma)
        put32(b, 3);
    return b;
}

Bytes createSessionResult() {
    Bytes b;
    put32(b, OP_CREATE_SESSION);
    put32(b, NFS4_OK);
    putFixed(b, kSessionBytes); // csr_sessionid
    put32(b, 7);                // csr_sequence
    put32(b, 0);                // csr_flags
    // One channel with the RDMA word and one without, so that a single reply covers both the
    // filled and the empty array.
    append(b, channelAttrs(true));
    append(b, channelAttrs(false));
    return b;
}

Bytes sequenceResult() {
    Bytes b;
    put32(b, OP_SEQUENCE);
    put32(b, NFS4_OK);
    putFixed(b, kSessionBytes);
    for (uint32_t v : {2u, 0u, 7u, 7u, 0u}) // sequence, slot, highest, target, flags
        put32(b, v);
    return b;
}

// Eight bytes, the full encoding of a result that has nothing after its status, such as PUTROOTFH
// or LOOKUP. The operation number is not checked, so a number outside the definition can be sent
// too.
Bytes statusResult(uint32_t op, uint32_t status) {
    Bytes b;
    put32(b, op);
    put32(b, status);
    return b;
}

/* A vendor result: status, the attribute set {size, space used}, type. */
Bytes vendorResult(uint32_t status, uint64_t size, uint64_t used, uint32_t allocType) {
    Bytes b;
    put32(b, OP_VAAI_EXTENSION);
    put32(b, status);
    put32(b, 2);        // bitmap words
    put32(b, 1u << 4);  // size
    put32(b, 1u << 13); // 45 = 32 + 13: space_used
    // Attribute values follow in the order of their numbers, size (4) before space used (45), at 8
    // bytes each: 16 in all. Changing the bitmap means changing this length and the values with
    // it.
    put32(b, 16);       // attr_vals length
    put64(b, size);
    put64(b, used);
    put32(b, allocType);
    return b;
}

/* A result list after the header; decoding must consume exactly it. */
void decodeReply(const Bytes &wire, Reply &r) {
    // ASSERT needs a function that returns void, so the reply comes back through r. A failure here
    // leaves only this function; the calling test runs on.
    size_t used = 0;
    ASSERT_TRUE(decode(XDRPROC(xdr_COMPOUND4res), &r.res, wire, &used));
    EXPECT_EQ(used, wire.size());
}

TEST(Nfs41Identifiers, HeldAsIntegersAndSentAsTheStandardBytes) {
    clientid4 cid = {1, 2};
    sessionid4 sid = {{0x10111213, 0x14151617}, 0x18191a1b1c1d1e1fULL};
    // The bytes of the fields, each taken high byte first, count from 01 to 10 (hex), so a swapped
    // field or a wrong byte order shows up at once in the comparison with stWire.
    stateid4 st = {0x01020304, {0x05060708, 0x090a0b0c}, 0x0d0e0f10};
    verifier4 verf = 0x0102030405060708ULL;
    struct Case {
        const char *what;
        xdrproc_t proc;
        void *obj;
        size_t size;
        Bytes wire;
    };
    Bytes cidWire, sidWire, stWire, verfWire;
    put32(cidWire, 1), put32(cidWire, 2);
    putFixed(sidWire, kSessionBytes);
    for (int i = 1; i <= 16; i++)
        stWire.push_back((uint8_t)i);
    for (int i = 1; i <= 8; i++)
        verfWire.push_back((uint8_t)i);
    Case cases[] = {
        {"client ID: high half first", XDRPROC(xdr_clientid4), &cid, sizeof cid, cidWire},
        {"session ID: client ID then 64-bit number", XDRPROC(xdr_sessionid4), &sid, sizeof sid,
         sidWire},
        {"stateid: seqid then the 12 other bytes", XDRPROC(xdr_stateid4), &st, sizeof st, stWire},
        {"verifier: 8 bytes big-endian", XDRPROC(xdr_verifier4), &verf, sizeof verf, verfWire},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = false;
        EXPECT_EQ(encode(c.proc, c.obj, &ok), c.wire);
        EXPECT_TRUE(ok);
        // Filled with 0xEE and not with zero, so that a byte the decoder fails to write differs
        // from the original in the memcmp below.
        std::vector<uint8_t> back(c.size, 0xEE);
        size_t used = 0;
        ASSERT_TRUE(decode(c.proc, back.data(), c.wire, &used));
        EXPECT_EQ(used, c.wire.size());
        // Comparing whole objects works because these types hold plain integers and no pointers; a
        // type with heap parts would need its fields compared.
        EXPECT_EQ(memcmp(back.data(), c.obj, c.size), 0);
    }
}

/* One hand-shaped type with a capacity: how to reach its length and its
 * buffer, and what stands before them on the wire. */
struct LimitCase {
    const char *what;
    xdrproc_t proc;
    size_t objSize;
    // Both functions take the object as void * so that one table can hold different types. The
    // length is returned as a pointer because the test also writes through it, to set a length
    // that encoding must refuse; buf is called only for cases marked terminated.
    std::function<u_int *(void *)> len;
    std::function<char *(void *)> buf;
    u_int max;       /* in units */
    u_int unit;      /* bytes per unit on the wire: 1 (opaque) or 4 (words) */
    Bytes prefix;    /* fixed fields before the length */
    bool terminated; /* a zero byte stored after decoded data */
};

// Tries each type empty, exactly full and one unit over, for nfs_fh4 with 0, 128 and 129 bytes.
// What fits must survive a round trip; what does not must be refused by the decoder and by the
// encoder.
TEST(Nfs41Shapes, CapacitiesHoldOnEncodingAndOnDecoding) {
    Bytes verifier, minorId;
    // client_owner4 and server_owner4 have a 64-bit field before the length. Without these 8 bytes
    // the decoder would read the length as part of that field.
    put64(verifier, 0x0102030405060708ULL);
    put64(minorId, 5);
    const LimitCase cases[] = {
        {"nfs_fh4",
         XDRPROC(xdr_nfs_fh4),
         sizeof(nfs_fh4),
         [](void *o) { return &((nfs_fh4 *)o)->nfs_fh4_len; },
         [](void *o) { return ((nfs_fh4 *)o)->nfs_fh4_val; },
         128,
         1,
         {},
         false},
        {"bitmap4",
         XDRPROC(xdr_bitmap4),
         sizeof(bitmap4),
         [](void *o) { return &((bitmap4 *)o)->bitmap4_len; },
         [](void *o) { return (char *)((bitmap4 *)o)->bitmap4_val; },
         32,
         4,
         {},
         false},
        {"attrlist4",
         XDRPROC(xdr_attrlist4),
         sizeof(attrlist4),
         [](void *o) { return &((attrlist4 *)o)->attrlist4_len; },
         [](void *o) { return ((attrlist4 *)o)->attrlist4_val; },
         16384,
         1,
         {},
         false},
        {"linktext4",
         XDRPROC(xdr_linktext4),
         sizeof(linktext4),
         [](void *o) { return &((linktext4 *)o)->linktext4_len; },
         [](void *o) { return ((linktext4 *)o)->linktext4_val; },
         8191,
         1,
         {},
         true},
        {"client_owner4", XDRPROC(xdr_client_owner4), sizeof(client_owner4),
         [](void *o) { return &((client_owner4 *)o)->co_ownerid.co_ownerid_len; },
         [](void *o) { return ((client_owner4 *)o)->co_ownerid.co_ownerid_val; }, 1024, 1, verifier,
         true},
        {"server_owner4", XDRPROC(xdr_server_owner4), sizeof(server_owner4),
         [](void *o) { return &((server_owner4 *)o)->so_major_id.so_major_id_len; },
         [](void *o) { return ((server_owner4 *)o)->so_major_id.so_major_id_val; }, 1024, 1,
         minorId, true},
        {"server_scope4",
         XDRPROC(xdr_server_scope4),
         sizeof(server_scope4),
         [](void *o) { return &((server_scope4 *)o)->eir_server_scope_len; },
         [](void *o) { return ((server_scope4 *)o)->eir_server_scope_val; },
         1024,
         1,
         {},
         true},
    };
    for (const LimitCase &c : cases) {
        for (u_int n : {0u, c.max, c.max + 1}) {
            SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(n));
            /* The standard bytes of a value of n units: 0x5a bytes or words 0x5a5a5a5a. */
            Bytes wire = c.prefix;
            put32(wire, n);
            wire.insert(wire.end(), (size_t)n * c.unit, 0x5a);
            // XDR pads opaque data with zeros to a multiple of four. A 129-byte handle takes 4 +
            // 129 + 3 = 136 bytes; the prefixes are 8 bytes long or empty and do not shift the
            // alignment.
            while (wire.size() % 4 != 0)
                wire.push_back(0);

            std::vector<uint8_t> obj(c.objSize, 0);
            size_t used = 0;
            bool decoded = decode(c.proc, obj.data(), wire, &used);
            // All n units are present in the input, so a refusal at max + 1 is due to the capacity
            // and not to missing bytes.
            EXPECT_EQ(decoded, n <= c.max);
            if (!decoded) {
                EXPECT_EQ(*c.len(obj.data()), 0u) << "a refused length is not kept";
                /* Encoding the same length is refused too. */
                std::vector<uint8_t> big(c.objSize, 0);
                *c.len(big.data()) = n;
                // Starts as true so that only the encoder can make it false; the round trip below
                // starts from false for the same reason.
                bool ok = true;
                encode(c.proc, big.data(), &ok);
                EXPECT_FALSE(ok);
                continue;
            }
            EXPECT_EQ(used, wire.size());
            EXPECT_EQ(*c.len(obj.data()), n);
            // The terminator lies at index n, so a full value needs one byte more than max: 8192
            // bytes of buffer for a linktext4 of 8191.
            if (c.terminated) {
                EXPECT_EQ(c.buf(obj.data())[n], '\0');
            }
            bool ok = false;
            EXPECT_EQ(encode(c.proc, obj.data(), &ok), wire) << "round trip";
            EXPECT_TRUE(ok);
        }
    }
}

// The list of two is complete and well formed on the wire, so it can be refused only for its
// count. The release runs after that refusal too and must leave the heap as it was.
TEST(Nfs41Shapes, ImplementationIdListsHoldAtMostOne) {
    for (uint32_t count : {0u, 1u, 2u}) {
        SCOPED_TRACE(count);
        Bytes wire;
        put32(wire, count);
        for (uint32_t i = 0; i < count; i++) {
            putOpaque(wire, "example.org");
            putOpaque(wire, "name");
            put64(wire, 42), put32(wire, 7);
        }
        server_impl_id4 ids;
        memset(&ids, 0, sizeof ids);
        // Taken once the wire bytes exist, so that their own memory is in both counts and only the
        // decoder's allocations can make a difference.
        size_t before = heapInUse();
        bool decoded = decode(XDRPROC(xdr_server_impl_id4), &ids, wire);
        EXPECT_EQ(decoded, count <= 1);
        if (count == 1) {
            const nfs_impl_id4 &id = ids.eir_server_impl_id_val[0];
            EXPECT_EQ(std::string(id.nii_domain.utf8string_val, id.nii_domain.utf8string_len),
                      "example.org");
            EXPECT_EQ(id.nii_date.seconds, 42);
            EXPECT_EQ(id.nii_date.nseconds, 7u);
            bool ok = false;
            EXPECT_EQ(encode(XDRPROC(xdr_server_impl_id4), &ids, &ok), wire);
        }
        xdr_free(XDRPROC(xdr_server_impl_id4), (char *)&ids);
        EXPECT_EQ(heapInUse(), before) << "the texts are released";
    }
}

TEST(Nfs41Compound, HundredTwentyEightOperationsEncodeAndOneMoreIsRefused) {
    Args args = newArgs();
    // PUTROOTFH has no arguments and encodes as its number alone. The whole request is then 16
    // bytes of tag, 4 of minor version, 4 of count and 128 * 4 of operations, 536 bytes.
    for (int i = 0; i < NFS41_COMPOUND_MAX_OPS; i++)
        args->argarray.argarray_val[i].argop = OP_PUTROOTFH;
    args->argarray.argarray_len = 128;
    Bytes expected;
    putOpaque(expected, kTag);
    put32(expected, 1);   // minorversion
    put32(expected, 128); // argarray
    for (int i = 0; i < 128; i++)
        put32(expected, OP_PUTROOTFH);
    bool ok = false;
    EXPECT_EQ(encode(XDRPROC(xdr_COMPOUND4args), args.get(), &ok), expected);
    EXPECT_TRUE(ok);

    // One more than the array has slots, so the encoder has to refuse the length before it reads
    // an operation. At most the tag (16 bytes) and the minor version (4) may be out by then, hence
    // the bound of 20.
    args->argarray.argarray_len = 129;
    Bytes partial = encode(XDRPROC(xdr_COMPOUND4args), args.get(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_LE(partial.size(), 20u) << "no operation is encoded";
    // Put back before args is released, so that the cleanup meets a length the array really has.
    args->argarray.argarray_len = 128;

    /* The same limit for the results of a reply. */
    for (uint32_t count : {128u, 129u}) {
        Bytes wire = replyHeader(NFS4_OK, count);
        // Every claimed result is supplied, so the reply of 129 fails on its count and not for
        // want of data.
        for (uint32_t i = 0; i < count; i++)
            append(wire, statusResult(OP_PUTROOTFH, NFS4_OK));
        Reply r;
        EXPECT_EQ(decode(XDRPROC(xdr_COMPOUND4res), &r.res, wire), count == 128) << count;
    }
}

TEST(Nfs41Compound, OperationNumbersOutsideTheDefinitionFailBothWays) {
    Args args = newArgs();
    args->argarray.argarray_val[0].argop = OP_SEQUENCE;
    // One past OP_REMOVEXATTR (75). It stands second so that a valid operation goes before it and
    // the failure comes in the middle of the array.
    args->argarray.argarray_val[1].argop = (nfs_opnum4)76;
    args->argarray.argarray_len = 2;
    bool ok = true;
    encode(XDRPROC(xdr_COMPOUND4args), args.get(), &ok);
    EXPECT_FALSE(ok);

    Bytes wire = replyHeader(NFS4_OK, 2);
    append(wire, statusResult(OP_PUTROOTFH, NFS4_OK));
    append(wire, statusResult(76, NFS4_OK));
    Reply r;
    EXPECT_FALSE(decode(XDRPROC(xdr_COMPOUND4res), &r.res, wire));
    // Two and not one, because the result whose number was refused is counted as well.
    EXPECT_EQ(r.res.resarray.resarray_len, 2u) << "records decoded so far stay for the release";
}

TEST(Nfs41Compound, ExchangeIdReplyKeepsTheClientIdHalvesAndRoundTrips) {
    Bytes wire = replyHeader(NFS4_OK, 1);
    append(wire, exchangeIdResult("major-id", "scope"));
    // The inner block ends the life of the Reply, so its release has run when the heap is read
    // again below.
    size_t before = heapInUse();
    {
        Reply r;
        decodeReply(wire, r);
        ASSERT_EQ(r.res.resarray.resarray_len, 1u);
        EXPECT_EQ(std::string(r.res.tag.utf8string_val, r.res.tag.utf8string_len), kTag);
        const EXCHANGE_ID4resok &ok =
            r.at(0).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
        EXPECT_EQ(ok.eir_clientid.server_verifier, 1u);
        EXPECT_EQ(ok.eir_clientid.clientid, 2u);
        EXPECT_EQ(ok.eir_sequenceid, 7u);
        EXPECT_EQ(ok.eir_server_owner.so_minor_id, 5u);
        // Comparing as a C string relies on the zero byte that the decoder stores after the data;
        // the wire carries only a length.
        EXPECT_STREQ(ok.eir_server_owner.so_major_id.so_major_id_val, "major-id");
        EXPECT_STREQ(ok.eir_server_scope.eir_server_scope_val, "scope");
        ASSERT_EQ(ok.eir_server_impl_id.eir_server_impl_id_len, 1u);
        EXPECT_EQ(ok.eir_server_impl_id.eir_server_impl_id_val[0].nii_date.seconds, 1700000000);

        bool encoded = false;
        EXPECT_EQ(encode(XDRPROC(xdr_COMPOUND4res), &r.res, &encoded), wire);
        EXPECT_TRUE(encoded);
    }
    EXPECT_EQ(heapInUse(), before) << "tag, result record and implementation-ID texts released";
}

// The protocol's limit (NFS4_OPAQUE_LIMIT) is a legal length.
TEST(Nfs41Compound, ServerOwnerOf1024BytesDecodesAndOf1025Fails) {
    for (size_t len : {1023u, 1024u, 1025u}) {
        SCOPED_TRACE(len);
        Bytes wire = replyHeader(NFS4_OK, 1);
        append(wire, exchangeIdResult(std::string(len, 'M'), "scope"));
        size_t before = heapInUse();
        {
            Reply r;
            bool ok = decode(XDRPROC(xdr_COMPOUND4res), &r.res, wire);
            EXPECT_EQ(ok, len <= 1024);
            // The record can be read even after a refusal: it is allocated before its contents are
            // decoded and stays in the reply until the release.
            const server_owner4 &owner =
                r.at(0).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4.eir_server_owner;
            if (ok) {
                EXPECT_EQ(owner.so_major_id.so_major_id_len, len);
                EXPECT_EQ(owner.so_major_id.so_major_id_val[len], '\0');
            } else {
                EXPECT_EQ(owner.so_major_id.so_major_id_len, 0u);
            }
        }
        EXPECT_EQ(heapInUse(), before);
    }
}

// Follows a session ID from the server's bytes through the integers of the session record and back
// into a SEQUENCE request. A half swapped the same way in both directions would still give the
// right bytes, so the integers are checked as well.
TEST(Nfs41Compound, SessionIdFromCreateSessionGoesBackInSequenceByteForByte) {
    Bytes wire = replyHeader(NFS4_OK, 1);
    append(wire, createSessionResult());
    size_t before = heapInUse();
    exNasPluginSession session;
    memset(&session, 0, sizeof session);
    {
        Reply r;
        decodeReply(wire, r);
        const CREATE_SESSION4resok &ok =
            r.at(0).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4;
        EXPECT_EQ(ok.csr_sessionid.clientid.server_verifier, 0x10111213u);
        EXPECT_EQ(ok.csr_sessionid.clientid.clientid, 0x14151617u);
        EXPECT_EQ(ok.csr_sessionid.sessionid, 0x18191a1b1c1d1e1fULL);
        ASSERT_EQ(ok.csr_fore_chan_attrs.ca_rdma_ird.ca_rdma_ird_len, 1u);
        EXPECT_EQ(ok.csr_fore_chan_attrs.ca_rdma_ird.ca_rdma_ird_val[0], 3u);
        // A copy of plain integers, which stays valid when the reply is released at the end of
        // this block.
        session.sessionid = ok.csr_sessionid;
    }
    EXPECT_EQ(heapInUse(), before) << "the RDMA array of the channel is released with the reply";

    session.sequence_id = 2;
    Args args = newArgs();
    // Holds the next free operation slot. populate_sequence_args moves it on, and
    // finish_compound_args takes the final value as the operation count, 1 here.
    int index = 0;
    populate_sequence_args(&session, args.get(), &index);
    ASSERT_TRUE(finish_compound_args(args.get(), index));
    Bytes expected;
    putOpaque(expected, kTag);
    put32(expected, 1), put32(expected, 1);
    put32(expected, OP_SEQUENCE);
    putFixed(expected, kSessionBytes);
    for (uint32_t v : {2u, 0u, 0u, 0u}) // sequence, slot, highest slot, cachethis
        put32(expected, v);
    bool ok = false;
    EXPECT_EQ(encode(XDRPROC(xdr_COMPOUND4args), args.get(), &ok), expected);
    EXPECT_TRUE(ok);
}

TEST(Nfs41Compound, FailedVendorResultStillCarriesAttributesAndType) {
    Bytes wire = replyHeader(NFS4ERR_NOTSUPP, 4);
    append(wire, sequenceResult());
    append(wire, statusResult(OP_PUTROOTFH, NFS4_OK));
    append(wire, statusResult(OP_LOOKUP, NFS4_OK));
    // The size is 4 GiB, one more than 32 bits can hold, so losing the high word would turn it
    // into 0.
    append(wire, vendorResult(NFS4ERR_NOTSUPP, 0x100000000ULL, 4096, 2));
    Reply r;
    decodeReply(wire, r);
    ASSERT_EQ(r.res.resarray.resarray_len, 4u);
    EXPECT_EQ(wire_value(r.res.status), NFS4ERR_NOTSUPP);
    // Unlike results that end after a failed status, this one has its attributes and type whatever
    // the status. A decoder that stopped at the error would leave bytes unread, which decodeReply
    // checks for.
    const VAAI_EXTENSION4res &v = r.at(3).nfs_resop4_u.opvaai_extension;
    EXPECT_EQ(wire_value(v.status), NFS4ERR_NOTSUPP);
    ASSERT_EQ(v.attributes.attrmask.bitmap4_len, 2u);
    EXPECT_EQ(v.attributes.attrmask.bitmap4_val[1], 1u << 13);
    EXPECT_EQ(v.attributes.attr_vals.attrlist4_len, 16u);
    EXPECT_EQ(v.allocation_type, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN);
    uint64_t size = 0, used = 0;
    EXPECT_EQ(read_attributes_41(v.attributes, &size, &used), NFS4_OK);
    EXPECT_EQ(size, 0x100000000ULL);
    EXPECT_EQ(used, 4096u);
    bool ok = false;
    EXPECT_EQ(encode(XDRPROC(xdr_COMPOUND4res), &r.res, &ok), wire);
}

// A server that does not know an operation answers with OP_ILLEGAL in its place, so the decoder
// has to go by the number in the reply and not by the operation that was asked for.
TEST(Nfs41Compound, IllegalInPlaceOfTheVendorResultDecodes) {
    Bytes wire = replyHeader(NFS4ERR_OP_ILLEGAL, 4);
    append(wire, sequenceResult());
    append(wire, statusResult(OP_PUTROOTFH, NFS4_OK));
    append(wire, statusResult(OP_LOOKUP, NFS4_OK));
    append(wire, statusResult(OP_ILLEGAL, NFS4ERR_OP_ILLEGAL));
    Reply r;
    decodeReply(wire, r);
    ASSERT_EQ(r.res.resarray.resarray_len, 4u);
    EXPECT_EQ(wire_value(r.at(3).resop), OP_ILLEGAL);
    EXPECT_EQ(wire_value(r.at(3).nfs_resop4_u.opillegal.status), NFS4ERR_OP_ILLEGAL);
    EXPECT_EQ(r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4.sr_highest_slotid, 7u);
}

// Each input stops the decoder at a different point, and the release has to free exactly what had
// been built up to there.
TEST(Nfs41Compound, ReleasingARefusedReplyFreesWhatIsThere) {
    Bytes header = replyHeader(NFS4_OK, 3);
    Bytes cutInSecond = header;
    append(cutInSecond, exchangeIdResult("major", "scope"));
    append(cutInSecond, exchangeIdResult("major", "scope"));
    // The result ends in a 12-byte date, so cutting 10 bytes leaves 2 of its seconds. The domain
    // and name texts before it are complete by then, which gives the release something to free in
    // the unfinished second result as well.
    cutInSecond.resize(cutInSecond.size() - 10);
    Bytes longTag;
    put32(longTag, NFS4_OK);
    // All 1025 bytes are there, so this tag is refused for its length alone; hugeTag below claims
    // almost 4 GiB and has no byte behind it.
    putOpaque(longTag, std::string(1025, 't'));
    put32(longTag, 0);
    Bytes hugeTag;
    put32(hugeTag, NFS4_OK);
    put32(hugeTag, 0xFFFFFFF0u);
    struct Case {
        const char *what;
        Bytes wire;
        // Counts the result at which decoding stopped: 1 when three are claimed and none follows,
        // 2 when the second is cut. A count above the limit is refused before any result, which
        // leaves 0.
        u_int resultsKept;
    } cases[] = {
        {"nothing at all", {}, 0},
        {"only the status", Bytes(header.begin(), header.begin() + 4), 0},
        {"count above 128", replyHeader(NFS4_OK, 129), 0},
        {"results missing", header, 1},
        {"second result cut short", cutInSecond, 2},
        {"reply tag of 1025 bytes", longTag, 0},
        {"reply tag claiming 4 GiB", hugeTag, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = heapInUse();
        {
            Reply r;
            EXPECT_FALSE(decode(XDRPROC(xdr_COMPOUND4res), &r.res, c.wire));
            EXPECT_EQ(r.res.resarray.resarray_len, c.resultsKept);
        }
        EXPECT_EQ(heapInUse(), before);
    }
}

/* A directory listing of n entries, each with a name and an attribute set. */
Bytes readdirResult(int n) {
    // XDR sends a linked list as a word 1 before each entry and a 0 after the last. An empty
    // listing is therefore just that 0, followed by the end-of-directory flag.
    Bytes b;
    put32(b, OP_READDIR);
    put32(b, NFS4_OK);
    put64(b, 0); // cookieverf
    for (int i = 0; i < n; i++) {
        put32(b, 1); // an entry follows
        // Cookies run 3, 4, 5 and so on, which lets the test see that entries come back in the
        // order sent.
        put64(b, (uint64_t)i + 3);
        putOpaque(b, "entry" + std::to_string(i));
        put32(b, 0); // attrmask
        put32(b, 0); // attr_vals
    }
    put32(b, 0); // no more entries
    put32(b, 1); // eof
    return b;
}

TEST(Nfs41Compound, DirectoryListingsDecodeUpToEightEntries) {
    // An empty list, the limit, one above it, and a list far beyond it. The refused ones must
    // release the entries decoded before the refusal.
    for (int n : {0, 8, 9, 5000}) {
        SCOPED_TRACE(n);
        Bytes wire = replyHeader(NFS4_OK, 1);
        append(wire, readdirResult(n));
        size_t before = heapInUse();
        {
            Reply r;
            bool ok = decode(XDRPROC(xdr_COMPOUND4res), &r.res, wire);
            EXPECT_EQ(ok, n <= 8);
            if (ok) {
                int count = 0;
                const dirlist4 &list = r.at(0).nfs_resop4_u.opreaddir.READDIR4res_u.resok4.reply;
                for (const entry4 *e = list.entries; e != nullptr; e = e->nextentry)
                    EXPECT_EQ(e->cookie, (uint64_t)count++ + 3);
                EXPECT_EQ(count, n);
                EXPECT_TRUE(list.eof);
                bool encoded = false;
                EXPECT_EQ(encode(XDRPROC(xdr_COMPOUND4res), &r.res, &encoded), wire);
            }
        }
        EXPECT_EQ(heapInUse(), before);
    }
}

// Fills in only the fields that matter and expects the others, such as the open owner and the
// creation attributes, as zeros on the wire; this depends on newArgs returning a record with those
// fields cleared.
TEST(Nfs41Compound, OpenAndCloseOfACloneWithCreationAreTheStandardBytes) {
    Args args = newArgs();
    nfs_argop4 &open = args->argarray.argarray_val[0];
    open.argop = OP_OPEN;
    OPEN4args &o = open.nfs_argop4_u.opopen;
    o.share_access = OPEN4_SHARE_ACCESS_WRITE;
    o.share_deny = OPEN4_SHARE_DENY_BOTH;
    o.openhow.opentype = OPEN4_CREATE;
    o.openhow.openflag4_u.how.mode = UNCHECKED4;
    o.claim.claim = CLAIM_NULL;
    // A heap copy, because the record owns its texts and a string literal could not be freed with
    // it. The length, 15, leaves out the terminating zero, which is not sent.
    o.claim.open_claim4_u.file.utf8string_val = strdup("disk-clone.vmdk");
    o.claim.open_claim4_u.file.utf8string_len = 15;
    nfs_argop4 &close = args->argarray.argarray_val[1];
    close.argop = OP_CLOSE;
    // A seqid of 1 with the other 12 bytes zero is the protocol's special value for the current
    // stateid, here the one that the OPEN before it yields. The client can thus close the file in
    // the same request, without having seen the stateid.
    close.nfs_argop4_u.opclose.open_stateid.seqid = 1; // the current stateid
    ASSERT_TRUE(finish_compound_args(args.get(), 2));

    Bytes expected;
    putOpaque(expected, kTag);
    put32(expected, 1), put32(expected, 2);
    put32(expected, OP_OPEN);
    put32(expected, 0);                     // seqid
    put32(expected, 2), put32(expected, 3); // share access write, deny both
    put64(expected, 0);                     // owner.clientid
    putOpaque(expected, "");                // owner.owner
    put32(expected, OPEN4_CREATE);
    put32(expected, UNCHECKED4);
    put32(expected, 0), put32(expected, 0); // createattrs: no bitmap, no values
    put32(expected, CLAIM_NULL);
    putOpaque(expected, "disk-clone.vmdk");
    put32(expected, OP_CLOSE);
    put32(expected, 0); // seqid
    put32(expected, 1); // stateid.seqid, then 12 zero bytes
    put32(expected, 0), put32(expected, 0), put32(expected, 0);
    bool ok = false;
    EXPECT_EQ(encode(XDRPROC(xdr_COMPOUND4args), args.get(), &ok), expected);
    EXPECT_TRUE(ok);
}

} // namespace
