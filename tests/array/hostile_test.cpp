// A hostile array on request, seen on the wire: closes and resets,
// duplicated and trickled replies, stray replies and endless fragments,
// lying record marks and out-of-range reply headers, replies without
// attributes or handle, ports above 65535; and a simulator that still stops
// at once in the middle of them.
#include "sim_fixture.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <thread>

// Arms one fault rule after another and inspects the simulator's answers as raw bytes, because an
// RPC library would hide or reject most of what is tested here. Helpers check the words of a reply
// header, and a table pairs each action with a function that reads the connection and decides
// whether its marks, XIDs, timing and ending are right. Rules with times=1 are used up by the next
// matching call on any connection, so arming and sending must stay in step. Other tests cover long
// reply streams, missing attributes, empty handles, oversized ports and rule syntax. The last one
// stops a separate process while such replies are still under way.
const char *const kSimAddr = "127.0.0.5";

namespace {

using Clock = std::chrono::steady_clock;

// Top bit of a record mark: this fragment ends the record. The lower 31 bits are the fragment's
// length.
constexpr uint32_t kLast = 0x80000000u;
constexpr int kWaitMs = 5000;     /* what is sent at once arrives within this */
constexpr int kQuietMs = 300;     /* silence that says nothing more is coming */
constexpr size_t kNullReply = 24; /* accepted, AUTH_NONE verifier, SUCCESS */

long msSince(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

/* An accepted reply's header: xid, REPLY, ACCEPTED, AUTH_NONE verifier of
 * verfLen bytes, then accept_stat. */
void expectAccepted(const std::string &r, uint32_t xid, uint32_t verfLen, uint32_t acceptStat) {
    // Guards the word reads below. A fatal assertion leaves only this helper, so the calling check
    // still runs on after a short reply.
    ASSERT_GE(r.size(), 24u + verfLen);
    EXPECT_EQ(wordAt(r, 0), xid);
    EXPECT_EQ(wordAt(r, 1), 1u);
    EXPECT_EQ(wordAt(r, 2), 0u);
    EXPECT_EQ(wordAt(r, 3), 0u);
    EXPECT_EQ(wordAt(r, 4), verfLen);
    // The verifier body pushes accept_stat back by verfLen / 4 words: it is word 5 without a
    // verifier and word 105 with one of 400 bytes. This holds for lengths that are multiples of
    // four.
    EXPECT_EQ(wordAt(r, 5 + verfLen / 4), acceptStat);
}

void expectNullReply(const std::string &r, uint32_t xid) {
    EXPECT_EQ(r.size(), kNullReply);
    expectAccepted(r, xid, 0, 0);
}

std::string nullCall(uint32_t xid) {
    return rawCall(xid, kNfsProg, 3, 0, "");
}

/* One call to port 111 on a connection of its own, and its reply. */
std::string askPortmapper(uint32_t vers, uint32_t proc, const std::string &args) {
    RawConnection c(kSimAddr, 111);
    std::string reply;
    // EXPECT instead of ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. After a failure the caller gets whatever was read, possibly an empty string. Callers
    // rely on the fixed XID 77.
    EXPECT_TRUE(c.sendRecord(rawCall(77, 100000, vers, proc, args)));
    EXPECT_TRUE(c.readRecord(reply, kWaitMs));
    return reply;
}

} // namespace

using HostileTest = SimTest;

// The loop at the end arms a rule, opens a connection and sends a NULL call; the check function
// gets that connection with the call already sent, and reads from there. Since the rule is spent
// by then, a check may send a second call to see normal service.
TEST_F(HostileTest, EachActionOnTheWire) {
    struct Case {
        const char *action; /* on NFS NULL, times=1 */
        std::function<void(const RawConnection &, uint32_t xid)> check;
    } cases[] = {
        {"closeafter",
         [](const RawConnection &c, uint32_t xid) {
             std::string r;
             ASSERT_TRUE(c.readRecord(r, kWaitMs));
             expectNullReply(r, xid);
             // endOfStream gives 0 for an orderly close and an errno value otherwise, which is how
             // closeafter and resetafter are told apart.
             EXPECT_EQ(c.endOfStream(kWaitMs), 0) << "FIN";
         }},
        {"reset",
         [](const RawConnection &c, uint32_t) {
             // The count starts at 1 so that the 0 expected below has to come from the call and
             // not from the initial value.
             size_t bytes = 1;
             EXPECT_EQ(c.endOfStream(kWaitMs, &bytes), ECONNRESET);
             EXPECT_EQ(bytes, 0u) << "nothing before the reset";
         }},
        {"resetafter",
         [](const RawConnection &c, uint32_t xid) {
             std::string r;
             ASSERT_TRUE(c.readRecord(r, kWaitMs));
             expectNullReply(r, xid);
             EXPECT_EQ(c.endOfStream(kWaitMs), ECONNRESET);
         }},
        {"dup",
         [](const RawConnection &c, uint32_t xid) {
             std::string first, second, next;
             ASSERT_TRUE(c.readRecord(first, kWaitMs));
             ASSERT_TRUE(c.readRecord(second, kWaitMs));
             expectNullReply(first, xid);
             EXPECT_EQ(second, first);
             // A second call on the same connection must be answered once. Its XID differs by 50,
             // so a third copy of the first reply couldn't pass for the answer.
             ASSERT_TRUE(c.sendRecord(nullCall(xid + 50)));
             ASSERT_TRUE(c.readRecord(next, kWaitMs));
             expectNullReply(next, xid + 50);
             EXPECT_EQ(c.pending(), 0u) << "once was enough";
         }},
        {"trickle 25",
         [](const RawConnection &c, uint32_t xid) {
             std::string first, rest;
             // The first byte is read alone and the clock starts after it; if the reply came in
             // one piece, the rest would already be pending.
             ASSERT_TRUE(c.readBytes(first, 1, kWaitMs));
             Clock::time_point t = Clock::now();
             EXPECT_EQ(c.pending(), 0u) << "one byte at a time";
             ASSERT_TRUE(c.readBytes(rest, 4 + kNullReply - 1, kWaitMs));
             long spent = msSince(t);
             // 27 gaps of 25 ms make 675 ms. The lower bound of 500 leaves room for a late start
             // of the clock, the upper one for a slow machine.
             EXPECT_GE(spent, 500) << "27 bytes 25 ms apart";
             EXPECT_LT(spent, 4000);
             std::string all = first + rest;
             EXPECT_EQ(wordAt(all, 0), kLast | kNullReply) << "the mark is trickled too";
             expectNullReply(all.substr(4), xid);
         }},
        {"stray 0 verf",
         [](const RawConnection &c, uint32_t xid) {
             // Reads only the start of the stream. The XIDs begin at xid + 1, so none of these
             // well-formed replies answers the call that was sent.
             for (uint32_t k = 0; k < 20; k++) {
                 std::string r;
                 ASSERT_TRUE(c.readRecord(r, kWaitMs)) << k;
                 EXPECT_EQ(r.size(), kNullReply + 400) << k;
                 expectAccepted(r, xid + 1 + k, 400, 0);
             }
         }},
        {"stray 10",
         [](const RawConnection &c, uint32_t xid) {
             Clock::time_point t = Clock::now();
             for (uint32_t k = 0; k < 6; k++) {
                 std::string r;
                 ASSERT_TRUE(c.readRecord(r, kWaitMs)) << k;
                 EXPECT_EQ(r.size(), kNullReply);
                 expectAccepted(r, xid + 1 + k, 0, 0);
             }
             // Six records have five gaps between them, 50 ms in all; 40 allows for the first gap
             // being partly over when the clock starts.
             EXPECT_GE(msSince(t), 40) << "one every 10 ms";
         }},
        {"endless 1",
         [](const RawConnection &c, uint32_t) {
             // Fragments are read one by one because a record without a last fragment would keep
             // readRecord from finishing. Fifty of them stand for the endless stream.
             for (int k = 0; k < 50; k++) {
                 uint32_t mark = 0;
                 std::string payload;
                 ASSERT_TRUE(c.readFragment(mark, payload, kWaitMs)) << k;
                 EXPECT_EQ(mark, 4u) << "not last, four bytes";
                 EXPECT_EQ(payload, std::string(4, '\0'));
             }
         }},
        {"malformed zerofrag",
         [](const RawConnection &c, uint32_t xid) {
             // Starts at 1 so that the zero mark has to be read from the wire. The whole reply
             // then follows in a second fragment, which makes the sequence legal record marking.
             uint32_t mark = 1;
             std::string empty, r;
             ASSERT_TRUE(c.readFragment(mark, empty, kWaitMs));
             EXPECT_EQ(mark, 0u) << "empty, not last";
             ASSERT_TRUE(c.readFragment(mark, r, kWaitMs));
             EXPECT_EQ(mark, kLast | kNullReply);
             expectNullReply(r, xid);
         }},
        {"malformed shortmark",
         [](const RawConnection &c, uint32_t xid) {
             uint32_t mark = 0;
             std::string head, tail, next;
             ASSERT_TRUE(c.readFragment(mark, head, kWaitMs));
             // The mark claims 24 - 12 = 12 bytes, or 0x8000000C. A client that believes it ends
             // the record in the middle of the header and takes the remaining 12 bytes for the
             // start of another.
             EXPECT_EQ(mark, kLast | (kNullReply - 12));
             ASSERT_TRUE(c.readBytes(tail, 12, kWaitMs)) << "the rest is sent after it";
             expectNullReply(head + tail, xid);
             ASSERT_TRUE(c.sendRecord(nullCall(xid + 50)));
             ASSERT_TRUE(c.readRecord(next, kWaitMs)) << "and the connection serves on";
             expectNullReply(next, xid + 50);
         }},
        {"malformed longmark",
         [](const RawConnection &c, uint32_t xid) {
             std::string mark, body = "";
             ASSERT_TRUE(c.readBytes(mark, 4, kWaitMs));
             EXPECT_EQ(wordAt(mark, 0), kLast | (kNullReply + 64));
             // The mark promises 24 + 64 = 88 bytes but only 24 come, so the body is read until
             // the line goes quiet rather than by length.
             body = c.readUntilQuiet(kQuietMs, 1000);
             expectNullReply(body, xid);
             // The simulator sends nothing more, not even a reply to this call, so a client can't
             // have its missing 64 bytes filled up by later replies. The call is still recorded
             // and counted at the end of the test.
             ASSERT_TRUE(c.sendRecord(nullCall(xid + 50)));
             size_t bytes = 1;
             EXPECT_EQ(c.endOfStream(kQuietMs, &bytes), ETIMEDOUT) << "open";
             EXPECT_EQ(bytes, 0u) << "and silent";
         }},
        {"malformed calltype",
         [](const RawConnection &c, uint32_t xid) {
             std::string r;
             ASSERT_TRUE(c.readRecord(r, kWaitMs));
             EXPECT_EQ(wordAt(r, 0), xid);
             // 0 is CALL where a reply must have 1, while the XID still matches.
             EXPECT_EQ(wordAt(r, 1), 0u);
         }},
        {"malformed replystat",
         [](const RawConnection &c, uint32_t) {
             std::string r;
             ASSERT_TRUE(c.readRecord(r, kWaitMs));
             // reply_stat knows only 0 (accepted) and 1 (denied).
             EXPECT_EQ(wordAt(r, 2), 2u);
         }},
        {"malformed acceptstat",
         [](const RawConnection &c, uint32_t) {
             std::string r;
             ASSERT_TRUE(c.readRecord(r, kWaitMs));
             // The defined accept_stat values end at 5, SYSTEM_ERR.
             EXPECT_EQ(wordAt(r, 5), 9u);
         }},
        {"malformed bigverf",
         [](const RawConnection &c, uint32_t xid) {
             std::string r;
             ASSERT_TRUE(c.readRecord(r, kWaitMs));
             // RPC limits a verifier body to 400 bytes, so 512 is over the limit, whereas the
             // "verf" option of the other rules stays exactly on it.
             EXPECT_EQ(r.size(), kNullReply + 512);
             expectAccepted(r, xid, 512, 0);
         }},
        {"rpc proc_unavail verf",
         [](const RawConnection &c, uint32_t xid) {
             std::string r;
             ASSERT_TRUE(c.readRecord(r, kWaitMs));
             EXPECT_EQ(r.size(), kNullReply + 400);
             expectAccepted(r, xid, 400, 3);
         }},
        {"rpc prog_mismatch verf",
         [](const RawConnection &c, uint32_t xid) {
             std::string r;
             ASSERT_TRUE(c.readRecord(r, kWaitMs));
             // 24 + 400 + 8 = 432 bytes, or 108 words. accept_stat is word 105, which leaves words
             // 106 and 107 for the version range.
             EXPECT_EQ(r.size(), kNullReply + 400 + 8);
             expectAccepted(r, xid, 400, 2);
             EXPECT_EQ(wordAt(r, 106), 3u) << "low";
             EXPECT_EQ(wordAt(r, 107), 4u) << "high: NFS v3 and v4 are served";
         }},
    };
    uint32_t xid = 1000;
    // Rules are armed one at a time, each just before the only call that can use it; a check that
    // failed to send would leave its rule for the next case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        ASSERT_EQ(sim->control(std::string("fault nfs 0 ") + c.action + " times=1"), "ok");
        RawConnection conn(kSimAddr, sim->nfsPort());
        ASSERT_TRUE(conn.sendRecord(nullCall(xid)));
        c.check(conn, xid);
        xid += 1000;
    }
    /* Every call was recorded, the ones after a fault on the same
     * connection included (dup, shortmark, longmark). */
    EXPECT_EQ(sim->calls(kNfsProg, 0).size(), std::size(cases) + 3);
}

TEST_F(HostileTest, StrayStreamEndsAfterItsCountAndClosesTheConnection) {
    ASSERT_EQ(sim->control("fault nfs 0 stray 0 times=1"), "ok");
    RawConnection conn(kSimAddr, sim->nfsPort());
    ASSERT_TRUE(conn.sendRecord(nullCall(7)));
    const size_t record = 4 + kNullReply;
    // The limit is one record above the expected 200000, so a surplus record would show as a wrong
    // size instead of being cut off unseen.
    std::string all = conn.readUntilQuiet(2000, 200001 * record);
    ASSERT_EQ(all.size(), 200000 * record);
    uint32_t wrong = 0;
    for (size_t k = 0; k < 200000; k++) {
        // A record is 28 bytes or 7 words: for k = 2 the mark is word 14 and the XID, 10, is word
        // 15. Mismatches are only counted, which keeps a broken stream from printing up to 200000
        // failures.
        if (wordAt(all, k * record / 4) != (kLast | kNullReply) ||
            wordAt(all, k * record / 4 + 1) != 8 + k)
            wrong++;
    }
    EXPECT_EQ(wrong, 0u) << "framed records, XIDs 8, 9, ...";
    // After the last stray reply the connection ends with an orderly close, not a reset.
    EXPECT_EQ(conn.endOfStream(kWaitMs), 0);
    /* The simulator serves on. */
    RawConnection next(kSimAddr, sim->nfsPort());
    std::string r;
    ASSERT_TRUE(next.sendRecord(nullCall(9)));
    ASSERT_TRUE(next.readRecord(r, kWaitMs));
    expectNullReply(r, 9);
}

TEST_F(HostileTest, LookupWithoutAttributesAndGetattrWithThem) {
    std::string vm1 = walk(mnt("/ds1").handle, "vm1");
    ASSERT_EQ(sim->control("fault nfs 3 noattrs times=1"), "ok");
    // The lookup still succeeds and returns a usable handle; only the optional attributes of the
    // object and its directory are left out. A client then has to ask with GETATTR, as done below.
    LookupResult bare = lookup(vm1, "disk.vmdk");
    ASSERT_EQ(bare.rpc, RPC_SUCCESS);
    ASSERT_EQ(bare.status, NFS3_OK);
    EXPECT_EQ(bare.handle.size(), 39u);
    EXPECT_FALSE(bare.objAttrs);
    EXPECT_FALSE(bare.dirAttrs);

    getattr3args args;
    args.object.data.data_len = (u_int)bare.handle.size();
    // The argument borrows the string's buffer, so bare must outlive the call and the arguments
    // must not go through xdr_free.
    args.object.data.data_val = (char *)bare.handle.data();
    getattr3res res;
    memset(&res, 0, sizeof res);
    ASSERT_EQ(nfsproc3_getattr_3(&args, &res, nfs->get()), RPC_SUCCESS);
    ASSERT_EQ(res.status, NFS3_OK);
    // The expected size and inode number come from the exported file itself, not from another
    // reply of the simulator.
    struct stat st = ds1->lstat("vm1/disk.vmdk");
    const fattr3 &attr = res.getattr3res_u.resok.obj_attributes;
    EXPECT_EQ(attr.type, NF3REG);
    EXPECT_EQ(attr.size, (uint64_t)st.st_size);
    EXPECT_EQ(attr.fileid, (uint64_t)st.st_ino);
    xdr_free((xdrproc_t)xdr_getattr3res, (char *)&res);

    // Exactly one GETATTR means that the lookup helpers don't send any of their own.
    std::vector<JsonValue> getattrs = sim->calls(kNfsProg, 1);
    ASSERT_EQ(getattrs.size(), 1u);
    EXPECT_EQ(getattrs[0]["args"]["object"].asString(), hexBytes(bare.handle));
    EXPECT_TRUE(lookup(vm1, "disk.vmdk").objAttrs) << "times=1";
}

TEST_F(HostileTest, ZeroLengthHandles) {
    ASSERT_EQ(sim->control("fault mount 1 malformed zerofh times=1"), "ok");
    MountResult empty = mnt("/ds1");
    // A length of zero is valid XDR for a handle, so the RPC layer and the status both report
    // success. Only a check of the length reveals the problem.
    ASSERT_EQ(empty.rpc, RPC_SUCCESS);
    EXPECT_EQ(empty.status, (uint32_t)MNT3_OK);
    EXPECT_EQ(empty.handle, "");
    std::string root = mnt("/ds1").handle;
    ASSERT_EQ(sim->control("fault nfs 3 malformed zerofh times=1"), "ok");
    LookupResult none = lookup(root, "vm1");
    ASSERT_EQ(none.rpc, RPC_SUCCESS);
    EXPECT_EQ(none.status, NFS3_OK);
    EXPECT_EQ(none.handle, "");
}

TEST_F(HostileTest, PortsAboveTheRange) {
    std::string getport, getaddr;
    // The GETPORT arguments: program, version, protocol 6 (TCP) and a port that is ignored in a
    // query.
    for (uint32_t w : {kNfsProg, 3u, 6u, 0u})
        putWord(getport, w);
    putWord(getaddr, kNfsProg);
    putWord(getaddr, 3);
    for (const char *s : {"tcp", "", ""})
        putOpaque(getaddr, s);
    /* portmap names version 2, rpcbind versions 3 and 4. */
    ASSERT_EQ(sim->control("fault portmap 3 bigport 0x10801"), "ok");
    ASSERT_EQ(sim->control("fault rpcbind 3 bigport 0x10801"), "ok");
    std::string pm = askPortmapper(2, 3, getport);
    expectAccepted(pm, 77, 0, 0);
    // 0x10801 is 67585. Cut to 16 bits it would be 0x0801 or 2049, a plausible port, so a client
    // has to check the range before narrowing.
    EXPECT_EQ(wordAt(pm, 6), 0x10801u);
    for (uint32_t vers : {3u, 4u}) {
        std::string rb = askPortmapper(vers, 3, getaddr);
        expectAccepted(rb, 77, 0, 0);
        // substr throws if its start lies beyond the end. Byte 28 follows the six header words and
        // the string's length word.
        ASSERT_GE(rb.size(), 28u);
        // A universal address ends in the port's high part and low byte: 264 * 256 + 1 = 67585.
        // The 264 is already too large for a byte.
        EXPECT_EQ(rb.substr(28, wordAt(rb, 6)), std::string(kSimAddr) + ".264.1") << vers;
    }
    ASSERT_EQ(sim->control("reset"), "ok");
    EXPECT_EQ(wordAt(askPortmapper(2, 3, getport), 6), sim->nfsPort());
}

TEST_F(HostileTest, RulesWithBadArgumentsAreRefused) {
    // Missing, non-numeric, excessive and surplus arguments, and misspelled keywords. A refusal is
    // recognised by its "error: " prefix.
    for (const char *bad :
         {"fault nfs 0 trickle", "fault nfs 0 trickle soon", "fault nfs 0 stray 600001",
          "fault nfs 0 stray 5 verif", "fault nfs 0 endless 5 verf", "fault nfs 0 dup 2",
          "fault nfs 0 reset now", "fault nfs 3 rpc auth_badcred verf", "fault portmap 3 bigport",
          "fault nfs 3 noattrs 1", "fault nfs 0 malformed longmarks"}) {
        EXPECT_EQ(sim->control(bad).rfind("error: ", 0), 0u) << bad;
    }
    // Accepted rules are only armed here. No NFS call follows in this test, so the 26-second delay
    // costs no time.
    for (const char *good : {"fault nfs 0 stray 0 verf", "fault nfs 3 rpc system_err verf",
                             "fault nfs 0 delay 26000 times=1", "fault portmap 3 bigport 70000"}) {
        EXPECT_EQ(sim->control(good), "ok") << good;
    }
}

TEST(HostileLifecycle, StopsPromptlyInTheMiddleOfHostileReplies) {
    ExportDir dir;
    ArrayProcess array;
    // Each rule holds one call in a different kind of waiting: a long sleep, gaps between bytes,
    // records or fragments, and a send that blocks. Stopping has to interrupt all of them.
    const char *rules[] = {"nfs 0 delay 26000 times=1", "nfs 0 trickle 1000 times=1",
                           "nfs 0 stray 1000 verf times=1", "nfs 0 endless 1000 times=1",
                           "nfs 0 stray 0 verf times=1"};
    std::vector<std::string> args;
    for (const char *r : rules) {
        args.push_back("--fault");
        args.push_back(r);
    }
    ASSERT_TRUE(array.start("127.0.0.15", 99, {{"/x", dir.path()}}, args)) << array.error();
    /* One connection per rule; none of them reads, so the last stream
     * fills the socket buffers and waits to send. */
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (uint32_t i = 0; i < std::size(rules); i++) {
        conns.push_back(std::make_unique<RawConnection>("127.0.0.15", array.nfsPort()));
        ASSERT_TRUE(conns.back()->sendRecord(nullCall(i + 1)));
    }
    // Waits up to 500 * 10 ms = 5 s for all calls to be recorded, so the stop doesn't come before
    // the replies have begun.
    for (int i = 0; i < 500 && array.calls(kNfsProg, 0).size() < std::size(rules); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(array.calls(kNfsProg, 0).size(), std::size(rules));
    /* And two connections whose threads wait in a read: one idle, one in
     * the middle of a call record. */
    RawConnection idle("127.0.0.15", array.nfsPort());
    RawConnection partial("127.0.0.15", array.nfsPort());
    std::string head;
    // The mark announces a final fragment of 100 bytes, but only 10 follow, so the reader is left
    // waiting for 90.
    putWord(head, 0x80000000u | 100);
    ASSERT_TRUE(idle.ok() && partial.sendBytes(head + std::string(10, '\0')));
    // Gives the simulator time to accept the last two connections and settle into reading them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Clock::time_point t = Clock::now();
    EXPECT_EQ(array.stop(), 0);
    // Far below the 26 s delay, so the stop can't have waited for the sleeping reply to finish.
    EXPECT_LT(msSince(t), 2000);
}
