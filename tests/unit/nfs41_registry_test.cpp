/* The NFSv4.1 client registry without a network: identity of client
 * records, insertion and adoption, the address index, eviction and the
 * references that keep an evicted record alive. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "held_mutex.h"
#include "lock_guard.h"
#include "log_capture.h"
#include "nfs41_client.h"
#include "scripted_compound.h"

namespace {

using veltra_host::LogLevel;

// Builds client records by hand, calls the registry's insertion, lookup, eviction and reference
// functions on them directly, and compares the two global lists after each step. The fixture lists
// records through insert, ties addresses to them through address, and at TearDown frees what is
// still listed as well as the records gathered in unlisted_. The last two tests work one level
// higher: a registration against a scripted server, and a lookup thread that waits on another
// registration's mark. The lists are process globals, so a test must start with both empty. Texts
// passed to set_text must fit the target with their terminator, which the stored length leaves
// out.
void set_text(char *buffer, u_int *len, const std::string &text) {
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *len = (u_int)text.size();
}

/* A filled record as a successful EXCHANGE_ID leaves it. */
clientInfo *make_client(uint32_t verifier, uint32_t id, const std::string &major,
                        const std::string &scope, sequenceid4 sequence = 1) {
    // Zeroed memory gives the record no references, a cleared stale flag and null list links, so a
    // test sets only the fields it cares about.
    clientInfo *ci = (clientInfo *)calloc(1, sizeof *ci);
    ci->eir_clientid.server_verifier = verifier;
    ci->eir_clientid.clientid = id;
    set_text(ci->server_owner.so_major_id.so_major_id_val,
             &ci->server_owner.so_major_id.so_major_id_len, major);
    set_text(ci->eir_server_scope.eir_server_scope_val, &ci->eir_server_scope.eir_server_scope_len,
             scope);
    ci->csa_sequence = sequence;
    // The lock has to exist before the record is listed: adoption of an equal record waits on it,
    // and the tests hold it around every eviction.
    pthread_mutex_init(&ci->clientInfoLock, nullptr);
    return ci;
}

class RegistryTest : public testing::Test {
  protected:
    void SetUp() override {
        // These tests never run the plug-in's initialisation, so the callbacks are stored by hand;
        // log lines then arrive on channel 0.
        veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
        pluginLog = cb.log;
        pluginWarning = cb.warning;
        pluginPanic = cb.panic;
        veltra_host::clear_captured_lines();
        // A record left by an earlier test would change the list orders checked below, so the test
        // stops here instead.
        ASSERT_EQ(gClientInfoHead, nullptr);
        ASSERT_EQ(gIPInfoHead, nullptr);
    }

    /* Releases what a test left listed, without a network. */
    void TearDown() override {
        // The next pointer is read before the entry is freed, because the entry is gone
        // afterwards. No list lock is taken, so threads started by a test must have been joined by
        // now.
        while (gIPInfoHead != nullptr) {
            ipInfo *next = gIPInfoHead->next;
            FreeIPInfoObject(gIPInfoHead);
            gIPInfoHead = next;
        }
        while (gClientInfoHead != nullptr) {
            clientInfo *next = gClientInfoHead->next;
            FreeClientInfoObject(gClientInfoHead);
            gClientInfoHead = next;
        }
        // These records cannot be reached from the list head, so the loop above did not free them.
        for (clientInfo *ci : unlisted_)
            FreeClientInfoObject(ci);
        pluginLog = pluginWarning = pluginPanic = nullptr;
    }

    // Lists a record and returns the one that stands for its identity. If an equal record was
    // listed already, that one comes back and the passed record goes to unlisted_ for TearDown to
    // free.
    clientInfo *insert(clientInfo *ci) {
        // The list lock is held across the whole insertion, also while the insertion waits for the
        // lock of an equal record.
        pthread_mutex_lock(&gClientInfoListLock);
        clientInfo *listed = InsertClientInfo(&ci);
        pthread_mutex_unlock(&gClientInfoListLock);
        if (listed != ci)
            unlisted_.push_back(ci);
        return listed;
    }

    // Adds a new entry at the head of the address index. An entry with the same text is not
    // replaced; both stay on the list.
    void address(const char *ip, clientInfo *ci) { InsertIPInfo(NewIPInfoObject(ip, ci)); }

    // Copies the list in link order, newest first. It takes no lock, so call it only while no
    // other thread changes the list.
    static std::vector<clientInfo *> listed() {
        std::vector<clientInfo *> out;
        for (clientInfo *ci = gClientInfoHead; ci != nullptr; ci = ci->next)
            out.push_back(ci);
        return out;
    }

    static std::vector<std::string> addresses() {
        std::vector<std::string> out;
        for (ipInfo *e = gIPInfoHead; e != nullptr; e = e->next)
            out.push_back(e->remoteIP);
        return out;
    }

    // Records that TearDown must free separately: rejected duplicates, twins that were never
    // listed and evicted records. A record still on the list must not be added, or it would be
    // freed twice.
    std::vector<clientInfo *> unlisted_;
};

TEST_F(RegistryTest, IdentityIsClientIdServerMajorIdAndScope) {
    clientInfo *base = make_client(7, 42, "array-A", "scope-1");
    struct Case {
        const char *what;
        clientInfo *other;
        bool equal;
    };
    // Differs from base in sequence, minor ID, owner verifier, stale flag and reference count,
    // none of which may count towards identity.
    clientInfo *otherSequence = make_client(7, 42, "array-A", "scope-1", 99);
    otherSequence->server_owner.so_minor_id = 5;
    otherSequence->eia_clientowner.co_verifier = 123;
    otherSequence->isStale = TRUE;
    otherSequence->refCount = 3;
    // Each unequal case changes one part of the identity. "array-AA" begins with "array-A", and
    // "scope-" is the beginning of "scope-1", so a comparison over the shorter length alone would
    // wrongly call them equal.
    const Case cases[] = {
        {"same values, other sequence, minor ID, owner, flags", otherSequence, true},
        {"other client ID", make_client(7, 43, "array-A", "scope-1"), false},
        {"other server verifier", make_client(8, 42, "array-A", "scope-1"), false},
        {"other major ID", make_client(7, 42, "array-B", "scope-1"), false},
        {"major ID longer", make_client(7, 42, "array-AA", "scope-1"), false},
        {"other scope", make_client(7, 42, "array-A", "scope-2"), false},
        {"scope shorter", make_client(7, 42, "array-A", "scope-"), false},
        {"empty scope", make_client(7, 42, "array-A", ""), false},
    };
    for (const Case &c : cases) {
        // Compared in both orders, since a length taken from only one side could give different
        // answers.
        EXPECT_EQ(isClientInfoObjectEqual(base, c.other), c.equal ? TRUE : FALSE) << c.what;
        EXPECT_EQ(isClientInfoObjectEqual(c.other, base), c.equal ? TRUE : FALSE) << c.what;
        unlisted_.push_back(c.other);
    }
    EXPECT_EQ(isClientInfoObjectEqual(base, base), TRUE);
    EXPECT_EQ(isClientInfoObjectEqual(base, nullptr), FALSE);
    EXPECT_EQ(isClientInfoObjectEqual(nullptr, base), FALSE);
    // Two null pointers are not equal records either: null on any side gives FALSE.
    EXPECT_EQ(isClientInfoObjectEqual(nullptr, nullptr), FALSE);
    unlisted_.push_back(base);
}

TEST_F(RegistryTest, InsertionListsNewestFirstAndAdoptsAnEqualRecordsSequence) {
    clientInfo *a = insert(make_client(1, 1, "A", "s", 10));
    clientInfo *b = insert(make_client(2, 2, "B", "s", 20));
    EXPECT_EQ(listed(), (std::vector<clientInfo *>{b, a}));
    // Checks the back links as well as the forward order: the head has no predecessor, and the
    // older record points back to the newer one.
    EXPECT_EQ(b->prev, nullptr);
    EXPECT_EQ(a->prev, b);

    // Same identity as a but with sequence 33. The insertion copies 33 over a's 10 and adds no
    // second entry, so the list keeps its two records.
    clientInfo *again = make_client(1, 1, "A", "s", 33);
    EXPECT_EQ(insert(again), a) << "an equal record hands back the listed one";
    EXPECT_EQ(a->csa_sequence, 33u) << "the listed record takes the newer sequence";
    EXPECT_EQ(listed(), (std::vector<clientInfo *>{b, a}));
}

/* A CREATE_SESSION under way holds the record's lock while it takes and
 * may give back the sequence: the adoption waits for it. */
TEST_F(RegistryTest, AdoptionWaitsForTheRecordsLock) {
    clientInfo *a = insert(make_client(1, 1, "A", "s", 10));
    // Only the record's lock is held here. The registrar takes the list lock and then waits for
    // this one, so taking the list lock before the release below would deadlock.
    pthread_mutex_lock(&a->clientInfoLock);
    std::atomic<bool> inserted{false};
    std::thread registrar([&] {
        insert(make_client(1, 1, "A", "s", 50));
        inserted = true;
    });
    // Gives the registrar time to reach the lock. A thread that starts late can only let the next
    // check pass, not make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(inserted.load());
    /* what a CREATE_SESSION that failed at the RPC level does */
    a->csa_sequence = 11;
    pthread_mutex_unlock(&a->clientInfoLock);
    registrar.join();
    EXPECT_TRUE(inserted.load());
    // The value is 50 and not 11, so the adoption wrote after the lock was released and did not
    // lose its update to the holder's.
    EXPECT_EQ(a->csa_sequence, 50u);
}

TEST_F(RegistryTest, AddressKeysAreExactTextsAndTheNewestWins) {
    clientInfo *a = insert(make_client(1, 1, "A", "s"));
    clientInfo *b = insert(make_client(2, 2, "B", "s"));
    address("10.0.0.5", a);
    // The IPv4-mapped IPv6 form of the same address is a key of its own and may lead to a
    // different record.
    address("::ffff:10.0.0.5", b);
    EXPECT_EQ(FindClientInfoByIP("10.0.0.5"), a);
    EXPECT_EQ(FindClientInfoByIP("::ffff:10.0.0.5"), b);
    // Neither a padded last number nor a trailing blank is normalised away, so both lookups miss.
    EXPECT_EQ(FindClientInfoByIP("10.0.0.05"), nullptr);
    EXPECT_EQ(FindClientInfoByIP("10.0.0.5 "), nullptr);
    address("10.0.0.5", b);
    EXPECT_EQ(FindClientInfoByIP("10.0.0.5"), b) << "of two entries with one text, the newer";
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.5", "::ffff:10.0.0.5", "10.0.0.5"}));
}

TEST_F(RegistryTest, FirstAddressOfAClientIsTheNewestOfAnEqualIdentity) {
    clientInfo *a = insert(make_client(1, 1, "A", "s"));
    clientInfo *b = insert(make_client(2, 2, "B", "s"));
    // A client without an address gives an empty string, not a null pointer.
    EXPECT_STREQ(getFirstIPForClient(a), "");
    address("10.0.0.1", a);
    address("10.0.0.2", b);
    address("10.0.0.3", a);
    EXPECT_STREQ(getFirstIPForClient(a), "10.0.0.3");
    EXPECT_STREQ(getFirstIPForClient(b), "10.0.0.2");
    // The twin is a separate object that no address entry points to, so a comparison of pointers
    // would find nothing for it.
    clientInfo *twin = make_client(1, 1, "A", "s");
    unlisted_.push_back(twin);
    EXPECT_STREQ(getFirstIPForClient(twin), "10.0.0.3") << "found by identity";
}

TEST_F(RegistryTest, EvictionUnlinksTheRecordAndEveryAddressOfItsIdentity) {
    clientInfo *a = insert(make_client(1, 1, "A", "s"));
    clientInfo *b = insert(make_client(2, 2, "B", "s"));
    clientInfo *c = insert(make_client(3, 3, "C", "s"));
    clientInfo *twin = make_client(2, 2, "B", "s"); /* equal to b, never listed */
    unlisted_.push_back(twin);
    address("10.0.0.1", a);
    address("10.0.0.2", b);
    address("10.0.0.3", c);
    // This entry points to the twin and not to b. Evicting b must remove it all the same, which
    // works only if entries are matched by identity.
    address("10.0.0.4", twin);
    address("10.0.0.5", b);

    // The list lock comes first and the record's lock second, the same order in which insertion
    // takes them. The reverse order could deadlock with a concurrent insertion.
    pthread_mutex_lock(&gClientInfoListLock);
    pthread_mutex_lock(&b->clientInfoLock);
    UnlinkEvictedClientInfo(b);
    pthread_mutex_unlock(&b->clientInfoLock);
    pthread_mutex_unlock(&gClientInfoListLock);

    EXPECT_EQ(b->isStale, TRUE);
    EXPECT_EQ(listed(), (std::vector<clientInfo *>{c, a}));
    // Of five entries the three for b's identity are gone, and the other two keep their order.
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.3", "10.0.0.1"}));
    EXPECT_EQ(veltra_host::captured_texts(0, LogLevel::Log),
              (std::vector<std::string>{"VeltraQZNasPlugin: Freeing info for IP 10.0.0.5\n",
                                        "VeltraQZNasPlugin: Freeing info for IP 10.0.0.4\n",
                                        "VeltraQZNasPlugin: Freeing info for IP 10.0.0.2\n"}));
    /* evicting the head and the tail */
    for (clientInfo *ci : {c, a}) {
        pthread_mutex_lock(&ci->clientInfoLock);
        UnlinkEvictedClientInfo(ci);
        pthread_mutex_unlock(&ci->clientInfoLock);
        // The evicted record has left the list without being freed, so it is handed to unlisted_.
        unlisted_.push_back(ci);
    }
    EXPECT_EQ(gClientInfoHead, nullptr);
    EXPECT_EQ(gIPInfoHead, nullptr);
    unlisted_.push_back(b);
}

/* A listed record lives on at no reference; an evicted one goes with its
 * last reference (the sanitizer and valgrind runs see it released). */
TEST_F(RegistryTest, ReferencesKeepAnEvictedRecordUntilTheLastOneGoes) {
    clientInfo *a = insert(make_client(1, 1, "A", "s"));
    // The count goes from 0 to 1 and back to 0. Because the record is still listed, reaching 0
    // does not free it.
    IncrementClientInfoReference(&a);
    DropClientInfoReference(a);
    EXPECT_EQ(a->refCount, 0);
    EXPECT_EQ(listed(), (std::vector<clientInfo *>{a}));

    IncrementClientInfoReference(&a);
    IncrementClientInfoReference(&a);
    pthread_mutex_lock(&a->clientInfoLock);
    UnlinkEvictedClientInfo(a);
    pthread_mutex_unlock(&a->clientInfoLock);
    // Two references less one leaves 1, so the evicted record can still be read. The next drop
    // frees it, which is why it is neither added to unlisted_ nor read again.
    DropClientInfoReference(a);
    EXPECT_EQ(a->refCount, 1) << "still held by one start";
    DropClientInfoReference(a); /* releases it */
}

TEST_F(RegistryTest, ShutdownLookupsDoNotReadAReleasedRecord) {
    clientInfo *a = insert(make_client(1, 1, "A", "s"));
    clientInfo *b = insert(make_client(2, 2, "B", "s"));
    address("10.0.0.1", a);
    address("10.0.0.2", b);
    ForgetClientInfoAddresses(b);
    EXPECT_STREQ(getFirstIPForClient(a), "10.0.0.1");
    EXPECT_STREQ(getFirstIPForClient(b), "");
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
}

TEST_F(RegistryTest, ClientDiagnosticsOfNoRecordTakeNoLock) {
    clientInfo *a = insert(make_client(1, 1, "A", "s"));
    HeldMutex held(&gIPInfoListLock);
    print_client_info(nullptr); /* would wait forever if it took the lock */
    // Runs with a record listed while the address lock is still held, so this call has to do
    // without that lock too.
    printClientInfoList();
    // Released before a real record is printed; only the null case is required to work without the
    // lock.
    held.release();
    print_client_info(a);
    EXPECT_EQ(veltra_host::captured_lines().size(), 0u) << "diagnostics write nothing";
}

// A registration whose EXCHANGE_ID names a listed identity adopts the
// listed record; the reply's eir_sequenceid becomes its next csa_sequence
// only while the server has not confirmed the client ID (RFC 5661
// 18.35.3: with CONFIRMED_R it is to be ignored, and the listed value is
// what the server expects).
TEST_F(RegistryTest, AdoptionTakesTheSequenceOnlyOfAnUnconfirmedClientId) {
    for (bool confirmedByServer : {false, true}) {
        SCOPED_TRACE(confirmedByServer);
        // Starts at sequence 7 while the scripted reply offers 3, so the final value shows which
        // of the two was kept.
        clientInfo *listed = insert(make_client(1, 2, "major", "scope", 7));
        ScriptedCompoundClient server;
        server.script.push_back([&](const SentCompound &, ScriptedReply &r) {
            EXCHANGE_ID4resok &ok = r.at(0).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
            // Client ID, major ID and scope all equal those of the listed record, so the
            // registration has to end in adoption.
            ok.eir_clientid = {1, 2};
            set_text(ok.eir_server_owner.so_major_id.so_major_id_val,
                     &ok.eir_server_owner.so_major_id.so_major_id_len, "major");
            set_text(ok.eir_server_scope.eir_server_scope_val,
                     &ok.eir_server_scope.eir_server_scope_len, "scope");
            ok.eir_sequenceid = 3;
            ok.eir_flags = confirmedByServer ? EXCHGID4_FLAG_CONFIRMED_R : 0;
        });
        clientInfo *fresh = (clientInfo *)calloc(1, sizeof *fresh);
        clientInfo *got = fresh;
        Bool adopted = FALSE;
        {
            RegistrationMark mark;
            // The mark is begun under the list lock, the same lock under which other starts look
            // for marks on their address.
            pthread_mutex_lock(&gClientInfoListLock);
            mark.begin("10.0.0.9");
            pthread_mutex_unlock(&gClientInfoListLock);
            ret_code_t rc = CreateClient41(&got, server.client(), "10.0.0.9", &adopted, &mark);
            EXPECT_TRUE(ret_code_ok(rc));
        }
        EXPECT_EQ(got, listed);
        EXPECT_TRUE(adopted);
        // Unconfirmed, the listed 7 is replaced by the reply's 3; confirmed, the 3 is ignored and
        // 7 stays.
        EXPECT_EQ(listed->csa_sequence, confirmedByServer ? 7u : 3u);
        EXPECT_EQ(listed->refCount, 1) << "the registrant's reference";
        EXPECT_EQ(addresses(), std::vector<std::string>{"10.0.0.9"});
        // Empties the lists between rounds. Otherwise the next insert would hand back this round's
        // record, with its reference, instead of listing a new one.
        TearDown();
        SetUp();
    }
}

// A start that finds another start registering its address waits for that
// registration's mark. When the other one lists a record, the waiter takes
// it, also when the waiter itself was re-registering after a refused client
// ID (one EXCHANGE_ID for both); when the other one gives up, the waiter
// becomes the registrant.
TEST_F(RegistryTest, AStartThatWaitedForARegistrationTakesItsRecord) {
    struct Case {
        bool isCreate;
        bool otherPublishes;
        ClientLookup expected;
    };
    // The outcome depends only on whether the other registration publishes; isCreate must make no
    // difference.
    const Case cases[] = {
        {false, true, ClientLookup::Found},
        {true, true, ClientLookup::Found},
        {false, false, ClientLookup::Register},
        {true, false, ClientLookup::Register},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "isCreate " << c.isCreate << ", other publishes " << c.otherPublishes);
        RegistrationMark other;
        pthread_mutex_lock(&gClientInfoListLock);
        other.begin("10.0.0.9");
        pthread_mutex_unlock(&gClientInfoListLock);

        std::atomic<bool> holding{false}, returned{false};
        // Starts as a value that no case expects, so a lookup that never stored its result fails
        // the check.
        ClientLookup lookup = ClientLookup::TimedOut;
        clientInfo *found = nullptr;
        RegistrationMark mine;
        std::thread waiter([&] {
            LockDeadline deadline = lock_deadline_from_now();
            pthread_mutex_lock(&gClientInfoListLock);
            holding = true;
            // Called with the list lock held. The wait inside gives the lock up, which is what
            // lets the loop below take it and see the waiter waiting.
            lookup = find_client_or_mark("10.0.0.9", c.isCreate, deadline, &mine, &found);
            returned = true;
            pthread_mutex_unlock(&gClientInfoListLock);
        });
        /* The list lock free while the waiter has taken it and not returned:
         * the waiter is inside its wait for the other mark. */
        for (;;) {
            pthread_mutex_lock(&gClientInfoListLock);
            bool waiting = holding && !returned;
            pthread_mutex_unlock(&gClientInfoListLock);
            if (waiting)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        clientInfo *registered = nullptr;
        if (c.otherPublishes) {
            registered = make_client(1, 2, "major", "scope");
            // The one reference belongs to the registrant; the waiter must add its own, which
            // makes 2.
            registered->refCount = 1;
            other.hold(registered);
            EXPECT_EQ(other.publish(), registered);
        } else {
            // Ends the mark without a record, so the waiter finds nothing to take and has to
            // register itself.
            other.end();
        }
        // The waiter writes lookup and found, which are plain variables, so they may be read only
        // after the join.
        waiter.join();

        EXPECT_EQ(lookup, c.expected);
        if (c.expected == ClientLookup::Found) {
            EXPECT_EQ(found, registered);
            EXPECT_EQ(registered->refCount, 2) << "the waiter's reference beside the registrant's";
        } else {
            EXPECT_NE(mine.registration(), nullptr) << "the waiter marks the address itself";
            // Gives up the registration the waiter has just begun, without listing a record.
            mine.end();
        }
        // The next round publishes a record of the same identity and counts its references from 1,
        // so it needs empty lists.
        TearDown();
        SetUp();
    }
}

} // namespace
