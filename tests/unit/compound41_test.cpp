// The COMPOUND kit: framing, SEQUENCE and its sequence values, LOOKUP
// walks, the vendor operation's version text, release, the report of
// failed operations, and the refusals when a request does not fit or a
// text cannot be copied.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../proto/heap_in_use.h"
#include "alloc_failure.h"
#include "fixed_log.h"
#include "vaai_utils.h"

namespace {

using LogLevel = FixedLogLevel;

std::vector<std::string> captured_texts(int, LogLevel level) {
    return fixed_log_lines(level);
}
void clear_captured_lines() {
    clear_fixed_log();
}

class CompoundKitTest : public testing::Test {
  protected:
    // Starts each test with no kept records, so that heap figures and reuse do not depend on the
    // test before, and with a session whose next sequence value is 1.
    void SetUp() override {
        start_fixed_log();
        release_compound_args_cache();
        free(get_IP_cached()); /* the host address stays cached from here on */
        memset(&session, 0, sizeof session);
        session.sessionid = {{0x01020304, 0x05060708}, 0x1122334455667788ULL};
        session.sequence_id = 1;
    }
    void TearDown() override {
        // Comes first because a failed assertion may have left a budget in force.
        allow_allocations();
        release_compound_args_cache();
        stop_fixed_log();
    }

    std::vector<std::string> warnings() const { return captured_texts(0, LogLevel::Warning); }
    std::vector<std::string> panics() const { return captured_texts(0, LogLevel::Panic); }

    exNasPluginSession session;
};

std::string text(const utf8string &s) {
    return s.utf8string_val ? std::string(s.utf8string_val, s.utf8string_len) : "<none>";
}

/* The names of the LOOKUPs at positions [from, to). */
std::vector<std::string> lookups(const COMPOUND4args *a, int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; i++) {
        const nfs_argop4 &op = a->argarray.argarray_val[i];
        // EXPECT and not ASSERT, since a fatal assertion can stand only in a function that returns
        // void.
        EXPECT_EQ(wire_value(op.argop), OP_LOOKUP) << "position " << i;
        names.push_back(text(op.nfs_argop4_u.oplookup.objname));
    }
    return names;
}

TEST_F(CompoundKitTest, AFreshlyFramedRequestHasTheTagAndMinorVersionOnly) {
    COMPOUND4args *a = alloc_compound_args();
    ASSERT_NE(a, nullptr);
    populate_compound_args(a);
    EXPECT_EQ(text(a->tag), "NAS_plugin");
    EXPECT_EQ(a->tag.utf8string_len, 10u);
    // The length of 10 leaves out the terminating NUL, but the NUL is there.
    EXPECT_EQ(a->tag.utf8string_val[10], '\0');
    EXPECT_EQ(a->minorversion, 1u);
    EXPECT_EQ(a->argarray.argarray_len, 0u);
    EXPECT_EQ(wire_value(a->argarray.argarray_val[0].argop), 0);
    // A request without operations counts as complete.
    EXPECT_TRUE(finish_compound_args(a, 0));
    cleanup_compound_args(a);
    // Releasing null must be accepted.
    cleanup_compound_args(nullptr);
}

// Two requests built on one session take 5 and 6 and leave 7 as the next value, so a value is
// taken at build time and not at sending.
TEST_F(CompoundKitTest, SequenceCopiesTheSessionAndConsumesItsValue) {
    session.sequence_id = 5;
    COMPOUND4args *first = alloc_compound_args();
    COMPOUND4args *second = alloc_compound_args();
    populate_compound_args(first);
    populate_compound_args(second);
    int i1 = 0, i2 = 0;
    populate_sequence_args(&session, first, &i1);
    populate_sequence_args(&session, second, &i2);
    EXPECT_EQ(i1, 1);
    const SEQUENCE4args &s1 = first->argarray.argarray_val[0].nfs_argop4_u.opsequence;
    const SEQUENCE4args &s2 = second->argarray.argarray_val[0].nfs_argop4_u.opsequence;
    EXPECT_EQ(wire_value(first->argarray.argarray_val[0].argop), OP_SEQUENCE);
    EXPECT_EQ(s1.sa_sequenceid, 5u);
    EXPECT_EQ(s2.sa_sequenceid, 6u);
    EXPECT_EQ(session.sequence_id, 7) << "consumed when built, sent or not";
    EXPECT_EQ(s1.sa_sessionid.clientid.server_verifier, 0x01020304u);
    EXPECT_EQ(s1.sa_sessionid.clientid.clientid, 0x05060708u);
    EXPECT_EQ(s1.sa_sessionid.sessionid, 0x1122334455667788ULL);
    EXPECT_EQ(s1.sa_slotid, 0u);
    EXPECT_EQ(s1.sa_highest_slotid, 0u);
    EXPECT_FALSE(s1.sa_cachethis);

    /* Neither is sent: abandoned newest first, both values come back. */
    finish_compound_args(first, i1);
    finish_compound_args(second, i2);
    // The order matters. With 7 as the next value, giving up the request that carries 6 restores
    // 6, which in turn makes 5 the latest value taken. The next test shows that an older request
    // gives nothing back.
    abandon_compound_args(&session, second);
    EXPECT_EQ(session.sequence_id, 6);
    abandon_compound_args(&session, first);
    EXPECT_EQ(session.sequence_id, 5);
}

// In every case the request takes value 1 and the session moves on to 2. Abandoning it goes back
// to 1 only if no newer request took a value and the session is the same one; otherwise the
// session it is abandoned on keeps its value.
TEST_F(CompoundKitTest, OnlyTheLatestValueOfTheSameSessionComesBack) {
    exNasPluginSession other = session;
    // Differs in its ID alone, so a check that leaves out any other part of the session still has
    // to notice it.
    other.sessionid.sessionid++;
    struct Case {
        const char *what;
        exNasPluginSession *abandonedOn;
        bool sentLater; /* a newer request was built after this one */
        int after;
    } cases[] = {
        {"latest request, same session", &session, false, 1},
        {"a newer request was built since", &session, true, 3},
        {"another session", &other, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        session.sequence_id = 1;
        // The value the session itself has once the request is built. A comparison of values alone
        // would therefore accept this session, and only its ID can rule it out.
        other.sequence_id = 2;
        COMPOUND4args *a = alloc_compound_args();
        populate_compound_args(a);
        int index = 0;
        populate_sequence_args(&session, a, &index);
        finish_compound_args(a, index);
        if (c.sentLater) {
            // Takes value 2 and leaves 3 as the next one, so the first request is no longer the
            // latest.
            COMPOUND4args *b = alloc_compound_args();
            populate_compound_args(b);
            int j = 0;
            populate_sequence_args(&session, b, &j);
            finish_compound_args(b, j);
            cleanup_compound_args(b); /* sent and released */
        }
        abandon_compound_args(c.abandonedOn, a);
        EXPECT_EQ(c.abandonedOn->sequence_id, c.after);
    }
}

// Empty components from leading, doubled or trailing slashes give no LOOKUP, so an empty path and
// one made of slashes both add no operation.
TEST_F(CompoundKitTest, PathsSplitIntoOneLookupPerComponent) {
    struct Case {
        const char *path;
        std::vector<std::string> names;
    } cases[] = {
        {"/a//b/", {"a", "b"}},
        {"vm1/disk.vmdk", {"vm1", "disk.vmdk"}},
        {"", {}},
        {"///", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        COMPOUND4args *a = alloc_compound_args();
        populate_compound_args(a);
        // A writable copy, because the lookup changes the path it is given.
        std::string path = c.path;
        int index = 0;
        recursive_lookup(a, path.data(), nullptr, &index);
        EXPECT_EQ(index, (int)c.names.size());
        EXPECT_EQ(lookups(a, 0, index), c.names);
        finish_compound_args(a, index);
        cleanup_compound_args(a);
    }
    /* The path is split in place. */
    COMPOUND4args *a = alloc_compound_args();
    char path[] = "a/b";
    int index = 0;
    recursive_lookup(a, path, nullptr, &index);
    // memcmp over four bytes, since a string comparison would stop at the NUL that replaced the
    // slash.
    EXPECT_EQ(memcmp(path, "a\0b", 4), 0);
    finish_compound_args(a, index);
    cleanup_compound_args(a);
}

// A name ending in .vmdk gets no LOOKUP and is handed back to the caller, and what follows it in
// the path is not looked at. Any other last name, such as disk.txt, is looked up like a directory
// and the result is null.
TEST_F(CompoundKitTest, TheVirtualDiskCheckStopsAtTheFirstDiskName) {
    struct Case {
        const char *path;
        std::vector<std::string> names;
        const char *disk; /* nullptr: none */
    } cases[] = {
        {"vm1/disk.vmdk", {"vm1"}, "disk.vmdk"},
        {"vm1/disk.vmdk/x", {"vm1"}, "disk.vmdk"},
        {"vm1/disk.txt", {"vm1", "disk.txt"}, nullptr},
        {"", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        COMPOUND4args *a = alloc_compound_args();
        populate_compound_args(a);
        std::string path = c.path;
        int index = 2; /* positions go on from where the caller is */
        char *disk = recursive_lookup_with_vmdk_check(a, path.data(), &index);
        EXPECT_EQ(lookups(a, 2, index), c.names);
        if (c.disk == nullptr) {
            EXPECT_EQ(disk, nullptr);
        } else {
            ASSERT_NE(disk, nullptr);
            // Also shows that the name is terminated in place: for "vm1/disk.vmdk/x" the result
            // reads "disk.vmdk", without the "/x" after it.
            EXPECT_STREQ(disk, c.disk);
            // The result points into the caller's path, so it must not be freed and lasts only as
            // long as the path does.
            EXPECT_TRUE(disk >= path.data() && disk < path.data() + path.size()) << "in place";
        }
        finish_compound_args(a, index);
        cleanup_compound_args(a);
    }
}

TEST_F(CompoundKitTest, VendorOperationCarriesItsFlagsAndVersionText) {
    char *ip = get_IP_cached();
    ASSERT_NE(ip, nullptr);
    COMPOUND4args *a = alloc_compound_args();
    populate_compound_args(a);
    int index = 3;
    // The flags go in as clone, estats and reserve_space. With just the middle one set, swapping
    // it with a neighbour would show in the checks below.
    populate_vaai_args(a, "ds1", &index, FALSE, TRUE, FALSE);
    EXPECT_EQ(index, 4);
    const nfs_argop4 &op = a->argarray.argarray_val[3];
    EXPECT_EQ(wire_value(op.argop), OP_VAAI_EXTENSION);
    const VAAI_EXTENSION4args &v = op.nfs_argop4_u.opvaai_extension;
    EXPECT_FALSE(v.clone);
    EXPECT_TRUE(v.estats);
    EXPECT_FALSE(v.reserve_space);
    // The version text joins the datastore name, the host address and the version number, here
    // "ds1::(", the address and ", 1.2.0)".
    std::string expected = std::string("ds1::(") + ip + ", 1.2.0)";
    EXPECT_EQ(text(v.versioninfo), expected);
    EXPECT_EQ(v.versioninfo.utf8string_len, strlen(v.versioninfo.utf8string_val));
    // get_IP_cached hands out a text that the caller has to free.
    free(ip);
    finish_compound_args(a, index);
    cleanup_compound_args(a);
}

TEST_F(CompoundKitTest, ReleaseFreesTheKitsTextsAndLeavesOthers) {
    // Taken before the first record is made. The comparison at the end then finds a text that was
    // not released as well as a record that was not returned.
    size_t before = heapInUse();
    COMPOUND4args *a = alloc_compound_args();
    populate_compound_args(a);
    int index = 0;
    populate_sequence_args(&session, a, &index);
    char path[] = "ds1/vm1";
    recursive_lookup(a, path, nullptr, &index);
    // Filled in by hand with a file name from strdup. The test does not free that name, so the
    // heap comparison at the end holds only if the cleanup does.
    nfs_argop4 &open = a->argarray.argarray_val[index++];
    open.argop = OP_OPEN;
    open.nfs_argop4_u.opopen.claim.claim = CLAIM_NULL;
    open.nfs_argop4_u.opopen.claim.open_claim4_u.file.utf8string_val = strdup("disk.vmdk");
    open.nfs_argop4_u.opopen.claim.open_claim4_u.file.utf8string_len = 9;
    populate_vaai_args(a, "ds1", &index, TRUE, FALSE, FALSE);
    /* A text the caller owns, in an operation the kit does not release. */
    char *domain = strdup("example.org");
    nfs_argop4 &exchange = a->argarray.argarray_val[index++];
    exchange.argop = OP_EXCHANGE_ID;
    client_impl_id4 &impl = exchange.nfs_argop4_u.opexchange_id.eia_client_impl_id;
    impl.eia_client_impl_id_len = 1;
    impl.eia_client_impl_id_val[0].nii_domain.utf8string_val = domain;
    impl.eia_client_impl_id_val[0].nii_domain.utf8string_len = 11;
    ASSERT_TRUE(finish_compound_args(a, index));
    cleanup_compound_args(a);
    EXPECT_STREQ(domain, "example.org") << "still the caller's";
    free(domain);

    /* The record comes back as zero as a fresh one. */
    COMPOUND4args *again = alloc_compound_args();
    EXPECT_EQ(again, a) << "kept for reuse";
    {
        // In a block of its own so that this buffer is gone again before the heap is compared.
        std::vector<char> zero(sizeof(COMPOUND4args), 0);
        EXPECT_EQ(memcmp(again, zero.data(), zero.size()), 0);
    }
    cleanup_compound_args(again);
    // The released record is kept for reuse and would still count as heap in use, so the cache is
    // emptied before the comparison.
    release_compound_args_cache();
    EXPECT_EQ(heapInUse(), before);
}

/* An OPEN's creation attributes fill a 16 KB list of which a record's
 * reuse clears only the bytes the list's length holds: every kind of OPEN
 * leaves the record as zero as a fresh one. */
TEST_F(CompoundKitTest, ARecordComesBackZeroAfterEveryKindOfOpen) {
    struct Case {
        const char *what;
        opentype4 type;
        createmode4 mode;
        u_int attributeBytes;
    };
    const Case cases[] = {
        {"no creation", OPEN4_NOCREATE, UNCHECKED4, 0},
        {"unchecked, no attributes", OPEN4_CREATE, UNCHECKED4, 0},
        {"unchecked, some attributes", OPEN4_CREATE, UNCHECKED4, 40},
        {"guarded, a full list", OPEN4_CREATE, GUARDED4, NFS41_ATTRLIST_MAX},
        {"exclusive with attributes", OPEN4_CREATE, EXCLUSIVE4_1, 24},
        {"exclusive, verifier only", OPEN4_CREATE, EXCLUSIVE4, 0},
    };
    std::vector<char> zero(sizeof(COMPOUND4args), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        COMPOUND4args *a = alloc_compound_args();
        ASSERT_NE(a, nullptr);
        populate_compound_args(a);
        int index = 0;
        populate_sequence_args(&session, a, &index);
        populate_open_create_args(a, "disk.vmdk", &index);
        // The index already stands past the operation just added, so the OPEN is one before it.
        OPEN4args &open = a->argarray.argarray_val[index - 1].nfs_argop4_u.opopen;
        open.openhow.opentype = c.type;
        createhow4 &how = open.openhow.openflag4_u.how;
        how.mode = c.mode;
        // EXCLUSIVE4_1 keeps its attributes next to a verifier, the other modes in createattrs.
        // For EXCLUSIVE4 the pointer is formed but not written through, because that case has no
        // attribute bytes; its verifier shares the union.
        fattr4 *attrs = c.mode == EXCLUSIVE4_1 ? &how.createhow4_u.ch_createboth.cva_attrs
                                               : &how.createhow4_u.createattrs;
        if (c.mode == EXCLUSIVE4)
            how.createhow4_u.createverf = 0x0102030405060708ULL;
        // The verifiers have no zero byte, so a part of one that is not cleared shows in the
        // comparison.
        if (c.mode == EXCLUSIVE4_1)
            how.createhow4_u.ch_createboth.cva_verf = 0x0807060504030201ULL;
        if (c.attributeBytes > 0) {
            attrs->attrmask.bitmap4_len = 2;
            // Bit 1 of the second 32-bit word stands for attribute 32 + 1 = 33, so the mask needs
            // both words and its length is 2.
            attrs->attrmask.bitmap4_val[1] = 1u << 1;
            attrs->attr_vals.attrlist4_len = c.attributeBytes;
            // A non-zero pattern, so that bytes left behind differ from a cleared list. The
            // full-list case fills it to its very last byte.
            memset(attrs->attr_vals.attrlist4_val, 0x5a, c.attributeBytes);
        }
        ASSERT_TRUE(finish_compound_args(a, index));
        cleanup_compound_args(a);
        COMPOUND4args *again = alloc_compound_args();
        EXPECT_EQ(again, a) << "the record just released comes back first";
        EXPECT_EQ(memcmp(again, zero.data(), zero.size()), 0);
        cleanup_compound_args(again);
    }
}

/* Records in flight beyond a few are kept too, each as zero as a fresh one
 * when it comes back, and all are returned to the heap at shutdown. */
TEST_F(CompoundKitTest, AsManyRecordsAsWereInFlightComeBackZero) {
    size_t before = heapInUse();
    constexpr int kInFlight = 12;
    std::vector<COMPOUND4args *> records;
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < kInFlight; i++) {
            COMPOUND4args *a = alloc_compound_args();
            ASSERT_NE(a, nullptr);
            // In the second round this finds a record that came back with its old first operation.
            ASSERT_EQ(wire_value(a->argarray.argarray_val[0].argop), 0);
            populate_compound_args(a);
            int index = 0;
            populate_sequence_args(&session, a, &index);
            // Declared inside the loop because the lookup splits it in place, and the next request
            // needs the whole path again.
            char path[] = "ds1/vm1/disk.vmdk";
            recursive_lookup(a, path, nullptr, &index);
            populate_vaai_args(a, "ds1", &index, TRUE, FALSE, FALSE);
            ASSERT_TRUE(finish_compound_args(a, index));
            records.push_back(a);
        }
        for (COMPOUND4args *a : records)
            cleanup_compound_args(a);
        records.clear();
    }
    {
        std::vector<char> zero(sizeof(COMPOUND4args), 0);
        for (int i = 0; i < kInFlight; i++) {
            records.push_back(alloc_compound_args());
            ASSERT_NE(records.back(), nullptr);
            EXPECT_EQ(memcmp(records.back(), zero.data(), zero.size()), 0) << i;
        }
    }
    for (COMPOUND4args *a : records)
        cleanup_compound_args(a);
    records.clear();
    // clear() keeps the vector's storage, which would count as heap in use in the comparison
    // below.
    records.shrink_to_fit();
    release_compound_args_cache();
    EXPECT_EQ(heapInUse(), before);
}

// SEQUENCE and the vendor operation take two places beside the LOOKUPs. 126 components make 128
// operations and fit; with 127 the vendor operation would be the 129th, so it is the one refused;
// with 300 the path itself overflows.
TEST_F(CompoundKitTest, ARequestOfMoreThan128OperationsIsRefusedBeforeSending) {
    struct Case {
        int components;
        const char *refusedBy; /* nullptr: the request fits */
    } cases[] = {{126, nullptr}, {127, "populate_vaai_args"}, {300, "recursive_lookup"}};
    for (const Case &c : cases) {
        int components = c.components;
        SCOPED_TRACE(components);
        clear_captured_lines();
        session.sequence_id = 9;
        std::string path;
        for (int i = 0; i < components; i++)
            path += "d" + std::to_string(i) + "/";
        size_t before = heapInUse();
        COMPOUND4args *a = alloc_compound_args();
        populate_compound_args(a);
        int index = 0;
        populate_sequence_args(&session, a, &index);
        recursive_lookup(a, path.data(), nullptr, &index);
        // Called even when the lookup has already been refused. The check for exactly one warning
        // shows that it then adds no second one.
        populate_vaai_args(a, "ds1", &index, FALSE, TRUE, FALSE);
        bool fits = c.refusedBy == nullptr;
        EXPECT_EQ(finish_compound_args(a, index), fits);
        if (fits) {
            // The components plus SEQUENCE and the vendor operation.
            EXPECT_EQ(a->argarray.argarray_len, (u_int)components + 2);
            EXPECT_TRUE(warnings().empty());
            cleanup_compound_args(a);
            // A request that was built and released without being abandoned keeps its value, so 9
            // is used up.
            EXPECT_EQ(session.sequence_id, 10);
        } else {
            // A refusal is carried in the index, so later steps and the finish can see it and the
            // caller has to test only the result of finish_compound_args.
            EXPECT_EQ(index, COMPOUND_REFUSED_INDEX);
            EXPECT_EQ(warnings(), std::vector<std::string>{
                                      std::string("VeltraQZNasPlugin: [NFSv4.1] ") + c.refusedBy +
                                      ": a request holds at most 128 "
                                      "operations\n"});
            abandon_compound_args(&session, a);
            EXPECT_EQ(session.sequence_id, 9) << "the value comes back";
        }
        release_compound_args_cache();
        EXPECT_EQ(heapInUse(), before) << "every LOOKUP text released";
    }
}

/* Never a length with its text missing: checked on every built slot. */
void expectNoLengthWithoutText(const COMPOUND4args *a) {
    // The tag may lack its text as long as its length is zero, whereas the operations below must
    // have theirs.
    EXPECT_FALSE(a->tag.utf8string_len != 0 && a->tag.utf8string_val == nullptr);
    for (u_int i = 0; i < a->argarray.argarray_len; i++) {
        const nfs_argop4 &op = a->argarray.argarray_val[i];
        const utf8string *t = nullptr;
        if (wire_value(op.argop) == OP_LOOKUP)
            t = &op.nfs_argop4_u.oplookup.objname;
        else if (wire_value(op.argop) == OP_VAAI_EXTENSION)
            t = &op.nfs_argop4_u.opvaai_extension.versioninfo;
        // Still null for operations whose texts are not checked here.
        if (t != nullptr) {
            EXPECT_NE(t->utf8string_val, nullptr) << "position " << i;
        }
    }
}

// Repeats one request with a budget of 0, 1, 2 and so on, which moves the failure to a later
// allocation each time, until nothing is refused and the request is built. Each refused round must
// log a panic, give the sequence value back and leave no memory behind.
TEST_F(CompoundKitTest, AFailedTextCopyRefusesTheRequest) {
    char *warm = get_IP_cached(); /* the host address is resolved beforehand */
    free(warm);
    /* Names long enough that a text no longer fits in the record and is
     * allocated: the last name, or the version text after them. */
    struct Case {
        const char *what;
        std::string path;
    } cases[] = {
        {"the last name", "ds1/" + std::string(900, 'a') + "/" + std::string(900, 'b') + "/" +
                              std::string(900, 'c')},
        {"the version text", "ds1/" + std::string(1000, 'a') + "/" + std::string(1000, 'b') +
                                 "/" + std::string(20, 'c')},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (int budget = 0;; budget++) {
            SCOPED_TRACE(budget);
            clear_captured_lines();
            session.sequence_id = 4;
            std::string path = k.path;
            size_t before = heapInUse();
            // Made before the budget applies, so that the failures hit the texts and not the
            // record itself.
            COMPOUND4args *a = alloc_compound_args();
            ASSERT_NE(a, nullptr);
            fail_allocations_after(budget);
            populate_compound_args(a);
            int index = 0;
            populate_sequence_args(&session, a, &index);
            // Works on this round's copy, since the path is split in place.
            recursive_lookup(a, &path[0], nullptr, &index);
            populate_vaai_args(a, "ds1", &index, FALSE, TRUE, FALSE);
            bool built = finish_compound_args(a, index);
            int refused = refused_allocations();
            // Lifted before the checks, so that a refusal cannot reach them.
            allow_allocations();

            // A refused allocation must make the request fail, and without one it must succeed.
            EXPECT_EQ(built, refused == 0);
            expectNoLengthWithoutText(a);
            if (built) {
                // Success with a budget of 0 would mean that nothing was allocated, and then no
                // failure would have been tested.
                EXPECT_GE(budget, 1) << "a text was allocated";
                // SEQUENCE, four LOOKUPs and the vendor operation.
                EXPECT_EQ(index, 6);
                EXPECT_TRUE(panics().empty());
                cleanup_compound_args(a);
                release_compound_args_cache();
                EXPECT_EQ(heapInUse(), before);
                break;
            }
            EXPECT_FALSE(panics().empty());
            abandon_compound_args(&session, a);
            // Building the request moved the value from 4 to 5, and abandoning it brings 4 back.
            EXPECT_EQ(session.sequence_id, 4);
            release_compound_args_cache();
            EXPECT_EQ(heapInUse(), before);
            // Ends the test if the request still fails with a budget no request here should need;
            // without it the loop would have no end.
            ASSERT_LT(budget, 20);
        }
    }
}

/* A request's texts are copied into its record while they fit, and
 * allocated beyond: the usual request allocates nothing, a long one only
 * what the record cannot hold, and both give everything back. */
TEST_F(CompoundKitTest, TextsGoInTheRecordWhileTheyFitAndOnTheHeapBeyond) {
    free(get_IP_cached()); /* the host address is resolved beforehand */
    const std::string longName(1500, 'n');
    struct Case {
        std::string path;
        bool allocates;
    } cases[] = {{"ds1/vm1/disk-flat.vmdk", false},
                 {"ds1/" + longName + "/" + longName + "/disk.vmdk", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.size());
        std::vector<std::string> expected;
        // Splits the path independently of the code under test. The last component has no slash
        // after it, so its end is the length of the path and the next start lies beyond it, which
        // ends the loop.
        for (size_t from = 0; from < c.path.size();) {
            size_t to = c.path.find('/', from);
            to = to == std::string::npos ? c.path.size() : to;
            expected.push_back(c.path.substr(from, to - from));
            from = to + 1;
        }
        std::string path = c.path;
        // Taken after the expected names and the path copy exist, since their storage counts too
        // and stays in use until the last comparison.
        const size_t before = heapInUse();
        COMPOUND4args *a = alloc_compound_args();
        ASSERT_NE(a, nullptr);
        // Includes the record, so that growth from here on comes from texts that did not fit into
        // it.
        const size_t framed = heapInUse();
        populate_compound_args(a);
        int index = 0;
        recursive_lookup(a, &path[0], nullptr, &index);
        populate_vaai_args(a, "ds1", &index, TRUE, FALSE, FALSE);
        ASSERT_TRUE(finish_compound_args(a, index));
        // With a record in use a real count cannot be 0, so a 0 means there is no figure to
        // compare.
        if (heapInUse() != 0) {
            EXPECT_EQ(heapInUse() > framed, c.allocates);
        }
        EXPECT_EQ(text(a->tag), "NAS_plugin");
        const utf8string &version =
            a->argarray.argarray_val[index - 1].nfs_argop4_u.opvaai_extension.versioninfo;
        // The fixed start of the version text is six characters long; the host address after it
        // differs between machines.
        EXPECT_EQ(std::string(version.utf8string_val, 6), "ds1::(");
        // This request has no SEQUENCE: the names start at position 0 and only the vendor
        // operation follows them.
        ASSERT_EQ((size_t)index - 1, expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            const utf8string &name = a->argarray.argarray_val[i].nfs_argop4_u.oplookup.objname;
            EXPECT_TRUE(name.utf8string_len == expected[i].size() &&
                        memcmp(name.utf8string_val, expected[i].data(), name.utf8string_len) == 0)
                << "name " << i;
        }
        cleanup_compound_args(a);
        release_compound_args_cache();
        EXPECT_EQ(heapInUse(), before);
    }
}

/* A reply made in memory, released by its own routine. */
struct MadeReply {
    COMPOUND4res res;
    explicit MadeReply(int32_t status) {
        // Zeroed so that xdr_free meets null pointers, and not stray ones, in what a test leaves
        // unset.
        memset(&res, 0, sizeof res);
        res.status = (nfsstat4)status;
    }
    ~MadeReply() { xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res); }
    // Appends one result and returns it, so that a test can fill in more than the status. The
    // result comes from calloc because xdr_free later releases it with the reply.
    nfs_resop4 &add(int32_t op, int32_t status) {
        nfs_resop4 *r = (nfs_resop4 *)calloc(1, sizeof(nfs_resop4));
        r->resop = (nfs_opnum4)op;
        /* Every result begins with its status. */
        memcpy(&r->nfs_resop4_u, &status, sizeof status);
        res.resarray.resarray_val[res.resarray.resarray_len++] = r;
        return *r;
    }
};

// The failing operation comes third, after two good ones, so the report names position 2, counted
// from 0. The status 70 is NFS4ERR_STALE. Operations the report does not know are shown with their
// own number and not the status: 10044 for ILLEGAL and 25 for READ.
TEST_F(CompoundKitTest, FailedOperationsAreReportedByPosition) {
    struct Case {
        int32_t op;
        const char *line;
    } cases[] = {
        {OP_SEQUENCE, "VeltraQZNasPlugin: [NFSv4.1] [ctx] SEQUENCE op @ 2 failed with 70\n"},
        {OP_RECLAIM_COMPLETE,
         "VeltraQZNasPlugin: [NFSv4.1] [ctx] RECLAIM_COMPLETE op @ 2 failed with 70\n"},
        {OP_PUTROOTFH, "VeltraQZNasPlugin: [NFSv4.1] [ctx] PUTROOTFH op @ 2 failed with 70\n"},
        {OP_LOOKUP, "VeltraQZNasPlugin: [NFSv4.1] [ctx] LOOKUP op @ 2 failed with 70\n"},
        {OP_GETFH, "VeltraQZNasPlugin: [NFSv4.1] [ctx] GETFH op @ 2 failed with 70\n"},
        {OP_OPEN, "VeltraQZNasPlugin: [NFSv4.1] [ctx] OPEN op @ 2 failed with 70\n"},
        {OP_VAAI_EXTENSION, "VeltraQZNasPlugin: [NFSv4.1] [ctx] VAAI op @ 2 failed with 70\n"},
        {OP_PUTFH, "VeltraQZNasPlugin: [NFSv4.1] [ctx] PUTFH op @ 2 failed with 70\n"},
        {OP_CLOSE, "VeltraQZNasPlugin: [NFSv4.1] [ctx] close op @ 2 failed with 70\n"},
        {OP_SAVEFH, "VeltraQZNasPlugin: [NFSv4.1] [ctx] SAVEFH op @ 2 failed with 70\n"},
        {OP_CREATE, "VeltraQZNasPlugin: [NFSv4.1] [ctx] CREATE op @ 2 failed with 70\n"},
        {OP_ILLEGAL, "VeltraQZNasPlugin: [NFSv4.1] [ctx] Unhandled op @ 2: 10044\n"},
        {OP_READ, "VeltraQZNasPlugin: [NFSv4.1] [ctx] Unhandled op @ 2: 25\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        clear_captured_lines();
        MadeReply r(NFS4ERR_STALE);
        r.add(OP_SEQUENCE, NFS4_OK);
        r.add(OP_PUTROOTFH, NFS4_OK);
        r.add(c.op, NFS4ERR_STALE);
        print_failed_statuses(&session, "ctx", r.res);
        // Exactly one line, so the two operations that succeeded are not reported.
        EXPECT_EQ(warnings(), std::vector<std::string>{c.line});
        std::vector<std::string> logs = captured_texts(0, LogLevel::Log);
        ASSERT_EQ(logs.size(), 1u) << "the session's parameters";
        // Only the beginning is compared, since the rest of the line holds the session's values.
        EXPECT_EQ(logs[0].rfind("VeltraQZNasPlugin: info for session ", 0), 0u);
    }
}

TEST_F(CompoundKitTest, SuccessfulRepliesAreQuietButForUnhandledOperations) {
    MadeReply ok(NFS4_OK);
    ok.add(OP_SEQUENCE, NFS4_OK);
    ok.add(OP_PUTROOTFH, NFS4_OK);
    nfs_resop4 &getfh = ok.add(OP_GETFH, NFS4_OK);
    // A result with content beyond its status, which must not be taken for a failure.
    getfh.nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object.nfs_fh4_len = 39;
    ok.add(OP_VAAI_EXTENSION, NFS4_OK);
    print_failed_statuses(&session, "ctx", ok.res);
    EXPECT_TRUE(captured_texts(0, LogLevel::Warning).empty());
    EXPECT_TRUE(captured_texts(0, LogLevel::Log).empty());

    /* The report reads the results, not the request: an ILLEGAL result in
     * place of the vendor operation is reported as unhandled. */
    MadeReply illegal(NFS4ERR_OP_ILLEGAL);
    illegal.add(OP_SEQUENCE, NFS4_OK);
    illegal.add(OP_PUTROOTFH, NFS4_OK);
    illegal.add(OP_LOOKUP, NFS4_OK);
    // Fourth in the reply, hence position 3 in the line expected below.
    illegal.add(OP_ILLEGAL, NFS4ERR_OP_ILLEGAL);
    print_failed_statuses(&session, "support", illegal.res);
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "VeltraQZNasPlugin: [NFSv4.1] [support] Unhandled op @ 3: 10044\n"});
    // An unhandled operation also brings the one line with the session's parameters, as a failed
    // one does.
    EXPECT_EQ(captured_texts(0, LogLevel::Log).size(), 1u);
}

} // namespace
