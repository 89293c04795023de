// The plug-in's COMPOUND kit and hand-shaped records against the simulator,
// which decodes and encodes the standard shapes: what one side writes the
// other reads (client-ID halves, session ID, inline texts and buffers), the
// hand shapes refuse the simulator's replies beyond their capacities, and
// tshark dissects the whole exchange without a malformed packet.
#include "sim_fixture.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "log_capture.h"
#include "run_program.h"
#include "vaai_utils.h"

// Drives the plug-in's COMPOUND helpers end to end: framed() makes a request, a test or fixture
// helper fills its operations from index 0, and call() fixes their number, sends it and hands back
// the decoded reply. Checks then look at that reply, at the simulator's log of calls or at a
// packet capture. The fixture's session is shared by the requests that begin with SEQUENCE, so
// EXCHANGE_ID and CREATE_SESSION must have filled it first, and its sequence number moves on with
// each such request. A reply is released through the client that received it, so it has to go
// before that connection does.
const char *const kSimAddr = "127.0.0.9";

namespace {

struct ArgsDeleter {
    void operator()(COMPOUND4args *a) const { cleanup_compound_args(a); }
};
using Args = std::unique_ptr<COMPOUND4args, ArgsDeleter>;

/* A reply of the plug-in's shapes, released through its client. */
struct KitReply {
    // Borrowed, and used again by the destructor: declare the connection before the reply so that
    // it is destroyed after it.
    CLIENT *clnt;
    // Starts as a failure so that a reply no call has filled cannot pass for a success.
    enum clnt_stat rpc = RPC_FAILED;
    COMPOUND4res res;
    // The destructor releases res even when the call failed, so its pointers have to be null until
    // decoding sets them.
    explicit KitReply(CLIENT *c) : clnt(c) { memset(&res, 0, sizeof res); }
    ~KitReply() { release_compound_res(clnt, &res); }
    // The array holds pointers to results and the index is not checked. A COMPOUND stops at its
    // first failing operation, so a reply can hold fewer results than the request had operations.
    const nfs_resop4 &at(size_t i) const { return *res.resarray.resarray_val[i]; }
    size_t count() const { return res.resarray.resarray_len; }
};

Args framed() {
    Args a(alloc_compound_args());
    populate_compound_args(a.get());
    return a;
}

// index is the number of operations filled, not the last position used: one operation at position
// 0 is sent with index 1. The transport's outcome goes into rpc, while the protocol's own status
// stays in res.status, so tests check rpc first.
std::unique_ptr<KitReply> call(CLIENT *clnt, COMPOUND4args *args, int index) {
    EXPECT_TRUE(finish_compound_args(args, index));
    // Held by pointer and never copied, since two KitReply objects with the same res would release
    // it twice.
    auto r = std::make_unique<KitReply>(clnt);
    r->rpc = nfsproc4_compound_4(args, &r->res, clnt);
    return r;
}

// Joins the low bytes of each word, high byte first, whatever the host's byte order. The words 1
// and 2 with sizes 4 and 8 give the bytes 00000001 0000000000000002. There must be a size for each
// word.
std::string hexWords(std::initializer_list<uint64_t> words, std::initializer_list<int> bytes) {
    std::string out;
    auto b = bytes.begin();
    for (uint64_t w : words) {
        // For 0x01020304 with size 4 the shifts are 24, 16, 8 and 0, which put out 01, 02, 03, 04.
        for (int i = *b - 1; i >= 0; i--)
            out.push_back((char)(w >> (8 * i)));
        ++b;
    }
    return hexBytes(out);
}

class Nfs41KitTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(sim->control("restart"), "ok");
        // The plug-in logs through global pointers. They are aimed at capture slot 0, the slot
        // that the attribute cases read back.
        veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
        pluginLog = cb.log;
        pluginWarning = cb.warning;
        pluginPanic = cb.panic;
        veltra_host::clear_captured_lines();
        memset(&session, 0, sizeof session);
        v4c = std::make_unique<TcpClient>(kSimAddr, sim->nfsPort(), kNfsProg, 4);
        ASSERT_TRUE(v4c->ok());
    }
    void TearDown() override {
        // The test body has returned by now, so its Args are already cleaned up when the cache is
        // released.
        release_compound_args_cache();
        // These globals outlive the test, so they are not left pointing at this test's callbacks.
        pluginLog = pluginWarning = pluginPanic = nullptr;
    }
    CLIENT *v4() const { return v4c->get(); }

    /* EXCHANGE_ID as the plug-in frames it. */
    std::unique_ptr<KitReply> exchangeId(CLIENT *clnt, const char *owner) {
        Args a = framed();
        nfs_argop4 &op = a->argarray.argarray_val[0];
        op.argop = OP_EXCHANGE_ID;
        EXCHANGE_ID4args &e = op.nfs_argop4_u.opexchange_id;
        // Eight different bytes, so that any swap between memory and wire shows up in the first
        // test's check of the verifier.
        e.eia_clientowner.co_verifier = 0x0102030405060708ULL;
        e.eia_clientowner.co_ownerid.co_ownerid_len = (u_int)strlen(owner);
        // Copied into storage the framed request already provides, without a terminator: the
        // length alone ends the owner.
        memcpy(e.eia_clientowner.co_ownerid.co_ownerid_val, owner, strlen(owner));
        e.eia_client_impl_id.eia_client_impl_id_len = 1;
        nfs_impl_id4 &id = e.eia_client_impl_id.eia_client_impl_id_val[0];
        // The request points at these arrays instead of copying them, so they must stay in scope
        // until call() has encoded it.
        char domain[] = "plugin.invalid", name[] = "NAS_plugin";
        id.nii_domain = {(u_int)strlen(domain), domain};
        id.nii_name = {(u_int)strlen(name), name};
        id.nii_date.seconds = 1693440000;
        return call(clnt, a.get(), 1);
    }

    /* CREATE_SESSION under the client of an EXCHANGE_ID reply. */
    std::unique_ptr<KitReply> createSession(const EXCHANGE_ID4resok &ok) {
        Args a = framed();
        nfs_argop4 &op = a->argarray.argarray_val[0];
        op.argop = OP_CREATE_SESSION;
        CREATE_SESSION4args &c = op.nfs_argop4_u.opcreate_session;
        c.csa_clientid = ok.eir_clientid;
        // The server expects the first CREATE_SESSION of a client to carry the sequence its
        // EXCHANGE_ID reply announced. ok lies inside that reply, which therefore has to be alive
        // here.
        c.csa_sequence = ok.eir_sequenceid;
        for (channel_attrs4 *ch : {&c.csa_fore_chan_attrs, &c.csa_back_chan_attrs}) {
            ch->ca_maxrequestsize = ch->ca_maxresponsesize = 1048576;
            ch->ca_maxresponsesize_cached = 4096;
            ch->ca_maxoperations = 128;
            ch->ca_maxrequests = 32;
        }
        c.csa_cb_program = 4;
        // One all-zero entry asks for callbacks with flavour 0, AUTH_NONE. The request only points
        // at it, so it has to live until the call returns.
        callback_sec_parms4 none;
        memset(&none, 0, sizeof none);
        c.csa_sec_parms.csa_sec_parms_len = 1;
        c.csa_sec_parms.csa_sec_parms_val = &none;
        return call(v4(), a.get(), 1);
    }

    /* EXCHANGE_ID and CREATE_SESSION: session is ready for requests. */
    void startSession(const char *owner) {
        // A failing ASSERT in here returns from this helper only, and the calling test carries on
        // with its next statement.
        std::unique_ptr<KitReply> ex = exchangeId(v4(), owner);
        ASSERT_EQ(ex->rpc, RPC_SUCCESS);
        ASSERT_EQ(wire_value(ex->res.status), NFS4_OK);
        std::unique_ptr<KitReply> cs =
            createSession(ex->at(0).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4);
        ASSERT_EQ(cs->rpc, RPC_SUCCESS);
        ASSERT_EQ(wire_value(cs->res.status), NFS4_OK);
        // Copied by value, because the reply it comes from is released when this function ends.
        session.sessionid =
            cs->at(0).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4.csr_sessionid;
        // A new session's slot expects 1 in its first SEQUENCE.
        session.sequence_id = 1;
    }

    /* SEQUENCE, PUTROOTFH, the path's LOOKUPs, the vendor's estats. */
    std::unique_ptr<KitReply> extendedStat(CLIENT *clnt, const std::string &path) {
        Args a = framed();
        int index = 0;
        populate_sequence_args(&session, a.get(), &index);
        a->argarray.argarray_val[index++].argop = OP_PUTROOTFH;
        // The lookup helper takes writable text, so it works on a copy and the caller's path stays
        // as it was.
        std::string p = path;
        recursive_lookup(a.get(), p.data(), nullptr, &index);
        // These three flags select the estats, where the clone request below passes TRUE, FALSE,
        // FALSE. The result's position follows from the path: "ds1/vm1/disk.vmdk" has three
        // LOOKUPs after SEQUENCE and PUTROOTFH, so it is at 5, and for "ds1" it is at 3.
        populate_vaai_args(a.get(), "ds1", &index, FALSE, TRUE, FALSE);
        return call(clnt, a.get(), index);
    }

    // The session's ID and the number its next SEQUENCE will carry. populate_sequence_args takes
    // its address and advances the number as it writes the operation, whether or not the reply is
    // later decoded.
    exNasPluginSession session;
    std::unique_ptr<TcpClient> v4c;
};

TEST_F(Nfs41KitTest, WhatTheKitWritesTheStandardShapesRead) {
    std::unique_ptr<KitReply> ex = exchangeId(v4(), "kit-owner");
    ASSERT_EQ(ex->rpc, RPC_SUCCESS);
    const EXCHANGE_ID4resok &ok = ex->at(0).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
    char major[32];
    // 13 characters of prefix, 16 hex digits and the terminator make 30 bytes, within the 32 of
    // major.
    snprintf(major, sizeof major, "veltra-array-%016llx", (unsigned long long)kArrayId);
    EXPECT_STREQ(ok.eir_server_owner.so_major_id.so_major_id_val, major) << "a text, zero after";
    EXPECT_STREQ(ok.eir_server_scope.eir_server_scope_val, major);
    EXPECT_EQ(ok.eir_server_impl_id.eir_server_impl_id_len, 1u);
    // COMPOUND is procedure 1 of the NFSv4 program. The log grows over the test, so entries 0, 1
    // and 2 are its three requests.
    std::vector<JsonValue> calls = sim->calls(kNfsProg, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"]["tag"].asString(), "NAS_plugin");
    EXPECT_EQ(calls[0]["args"]["ops"][0]["args"]["ownerid"].asString(), "kit-owner");
    EXPECT_EQ(calls[0]["args"]["ops"][0]["args"]["verifier"].asString(), "0102030405060708");
    EXPECT_EQ(calls[0]["args"]["ops"][0]["args"]["impl_id"][0]["name"].asString(), "NAS_plugin");

    std::unique_ptr<KitReply> cs = createSession(ok);
    ASSERT_EQ(cs->rpc, RPC_SUCCESS);
    ASSERT_EQ(wire_value(cs->res.status), NFS4_OK);
    calls = sim->calls(kNfsProg, 1);
    ASSERT_EQ(calls.size(), 2u);
    // The simulator reads the client ID as one 64-bit number where the plug-in keeps two 32-bit
    // halves. Halves 5 and 7 must arrive as 0x0000000500000007.
    uint64_t sent = calls[1]["args"]["ops"][0]["args"]["clientid"].asU64();
    EXPECT_EQ(sent >> 32, ok.eir_clientid.server_verifier) << "the high half first";
    EXPECT_EQ(sent & 0xFFFFFFFFu, ok.eir_clientid.clientid);
    EXPECT_EQ(calls[1]["args"]["ops"][0]["args"]["sequence"].asU64(), ok.eir_sequenceid);
    session.sessionid =
        cs->at(0).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4.csr_sessionid;
    session.sequence_id = 1;

    std::unique_ptr<KitReply> st = extendedStat(v4(), "ds1/vm1/sparse.vmdk");
    ASSERT_EQ(st->rpc, RPC_SUCCESS);
    ASSERT_EQ(wire_value(st->res.status), NFS4_OK);
    ASSERT_EQ(st->count(), 6u);
    const VAAI_EXTENSION4res &v = st->at(5).nfs_resop4_u.opvaai_extension;
    uint64_t size = 0, used = 0;
    EXPECT_EQ(read_attributes_41(v.attributes, &size, &used), NFS4_OK);
    struct stat sb = ds1->lstat("vm1/sparse.vmdk");
    EXPECT_EQ(size, (uint64_t)sb.st_size);
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes used.
    EXPECT_EQ(used, (uint64_t)sb.st_blocks * 512);
    EXPECT_EQ(v.allocation_type, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN);

    /* The session ID goes back exactly as the server made it. */
    calls = sim->calls(kNfsProg, 1);
    ASSERT_EQ(calls.size(), 3u);
    const JsonValue &seq = calls[2]["args"]["ops"][0]["args"];
    const sessionid4 &sid = session.sessionid;
    // Two words of 4 bytes and one of 8 make up the 16 bytes of an NFSv4.1 session ID.
    EXPECT_EQ(
        seq["sessionid"].asString(),
        hexWords({sid.clientid.server_verifier, sid.clientid.clientid, sid.sessionid}, {4, 4, 8}));
    // The request carried 1, and writing it left 2 for the next one.
    EXPECT_EQ(seq["sequenceid"].asU64(), 1u);
    EXPECT_EQ(session.sequence_id, 2);
    char *ip = get_IP_cached();
    EXPECT_EQ(calls[2]["args"]["ops"][5]["args"]["versioninfo"].asString(),
              std::string("ds1::(") + ip + ", 1.2.0)");
    // get_IP_cached hands its caller a string to free, despite being served from a cache.
    free(ip);
}

TEST_F(Nfs41KitTest, RepliesBeyondTheCapacitiesFailTheCallAndAreReleased) {
    startSession("kit-limits");
    struct Case {
        const char *rule;
        bool getfh; /* the request ends in GETFH, else in the vendor's estats */
        enum clnt_stat rpc;
    } cases[] = {
        {"fault nfs4 1 malformed longfh times=1", true, RPC_CANTDECODERES},
        {"fault nfs4 1 malformed resultcount times=1", false, RPC_CANTDECODERES},
        {"fault nfs4 1 malformed hugecount times=1", false, RPC_CANTDECODERES},
        {"fault nfs4 1 malformed shortfh times=1", true, RPC_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_EQ(sim->control(c.rule), "ok");
        // A connection per case, so that a reply which failed to decode cannot disturb the next
        // request. The session is not tied to the connection that created it, so its ID serves
        // here too. Declared before r, it is still open when r is released.
        TcpClient fresh(kSimAddr, sim->nfsPort(), kNfsProg, 4);
        Args a = framed();
        int index = 0;
        populate_sequence_args(&session, a.get(), &index);
        a->argarray.argarray_val[index++].argop = OP_PUTROOTFH;
        if (c.getfh)
            a->argarray.argarray_val[index++].argop = OP_GETFH;
        else
            populate_vaai_args(a.get(), "ds1", &index, FALSE, TRUE, FALSE);
        std::unique_ptr<KitReply> r = call(fresh.get(), a.get(), index);
        EXPECT_EQ(r->rpc, c.rpc);
        if (c.rpc == RPC_SUCCESS) {
            // GETFH is third, after SEQUENCE and PUTROOTFH. A length within the capacity is passed
            // on as received.
            EXPECT_EQ(r->at(2).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object.nfs_fh4_len, 38u);
        }
    }

    ASSERT_EQ(sim->control("fault nfs4 1 malformed longowner times=1"), "ok");
    // The owner and verifier are those startSession sent, which the protocol takes for the same
    // client instance, so the session stays usable for the cases below.
    TcpClient fresh(kSimAddr, sim->nfsPort(), kNfsProg, 4);
    {
        /* The protocol's longest owner and scope: kept whole, text after. */
        std::unique_ptr<KitReply> ex = exchangeId(fresh.get(), "kit-limits");
        ASSERT_EQ(ex->rpc, RPC_SUCCESS) << "a server owner of 1024 bytes";
        const EXCHANGE_ID4resok &ok =
            ex->at(0).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
        // Finding 1024 by strlen also shows that the buffer has room for a zero byte after the
        // longest text.
        EXPECT_EQ(strlen(ok.eir_server_owner.so_major_id.so_major_id_val), 1024u);
        EXPECT_EQ(strlen(ok.eir_server_scope.eir_server_scope_val), 1024u);
    }

    struct AttrCase {
        const char *rule;
        const char *line;
    } attrs[] = {
        {"fault nfs4 1 malformed badattr times=1", "VeltraQZNasPlugin: Invalid value @ bit # 38"},
        {"fault nfs4 1 malformed shortattrs times=1", "VeltraQZNasPlugin: Invalid value @ bit # 4"},
    };
    for (const AttrCase &c : attrs) {
        SCOPED_TRACE(c.rule);
        ASSERT_EQ(sim->control(c.rule), "ok");
        // Drops the previous case's line, since the comparison below accepts exactly one.
        veltra_host::clear_captured_lines();
        std::unique_ptr<KitReply> r = extendedStat(v4(), "ds1/vm1/disk.vmdk");
        // The damage lies inside the attributes, which the RPC layer passes on unparsed. The call
        // therefore succeeds and read_attributes_41 is what reports the error; bit 4 in its
        // message is the size attribute.
        ASSERT_EQ(r->rpc, RPC_SUCCESS);
        uint64_t size = 7, used = 7;
        EXPECT_EQ(
            read_attributes_41(r->at(5).nfs_resop4_u.opvaai_extension.attributes, &size, &used),
            NFS4ERR_INVAL);
        EXPECT_EQ(veltra_host::captured_texts(0, veltra_host::LogLevel::Log),
                  std::vector<std::string>{c.line});
    }

    ASSERT_EQ(sim->control("noext"), "ok");
    std::unique_ptr<KitReply> r = extendedStat(v4(), "ds1");
    ASSERT_EQ(r->rpc, RPC_SUCCESS);
    ASSERT_EQ(r->count(), 4u);
    // A server that does not know an operation answers with OP_ILLEGAL in place of the number
    // sent, so the status is read from the opillegal arm of the union.
    EXPECT_EQ(wire_value(r->at(3).resop), OP_ILLEGAL);
    EXPECT_EQ(wire_value(r->at(3).nfs_resop4_u.opillegal.status), NFS4ERR_OP_ILLEGAL);
}

/* tshark capturing on the namespace's loopback into a file until stopped. */
class Capture {
  public:
    bool start(const std::string &file, uint16_t port) {
        // If fork fails, pid_ is -1: no file appears, the wait below runs out and stop() has
        // nothing to end.
        pid_ = fork();
        if (pid_ == 0) {
            std::string filter = "tcp port " + std::to_string(port);
            execl("/usr/bin/tshark", "tshark", "-q", "-i", "lo", "-f", filter.c_str(), "-w",
                  file.c_str(), (char *)nullptr);
            // Reached only when execl fails. _exit leaves the child without running the exit
            // handlers or flushing the buffers it shares with the test process.
            _exit(127);
        }
        /* Capturing once the file has its header. */
        for (int i = 0; i < 100; i++) {
            struct stat st;
            if (::stat(file.c_str(), &st) == 0 && st.st_size > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* the last packets */
        // SIGINT is tshark's normal way to end a capture, letting it finish the file. Waiting for
        // its exit then means the file is complete when it is read.
        kill(pid_, SIGINT);
        int status;
        waitpid(pid_, &status, 0);
        // Makes a second stop(), such as the destructor's, do nothing.
        pid_ = -1;
    }
    // Ends the child also when a failing ASSERT leaves the test early.
    ~Capture() { stop(); }

  private:
    // -1 while nothing is running. stop() must test for it, because kill() with -1 signals every
    // process it is permitted to.
    pid_t pid_ = -1;
};

TEST_F(Nfs41KitTest, TsharkDissectsTheExchangeWithoutAMalformedPacket) {
    ASSERT_EQ(access("/usr/bin/tshark", X_OK), 0)
        << "tshark is not installed (scripts/install-deps.sh installs it)";
    std::string dir = makeTempDir("nfs41-capture");
    std::string file = dir + "/nfs41.pcapng";
    Capture capture;
    ASSERT_TRUE(capture.start(file, sim->nfsPort()));

    startSession("kit-tshark");
    Args rc = framed();
    int index = 0;
    populate_sequence_args(&session, rc.get(), &index);
    // A client with a new client ID has to send this before its first ordinary OPEN, even if it
    // has nothing to reclaim.
    rc->argarray.argarray_val[index++].argop = OP_RECLAIM_COMPLETE;
    EXPECT_EQ(wire_value(call(v4(), rc.get(), index)->res.status), NFS4_OK);
    EXPECT_EQ(wire_value(extendedStat(v4(), "ds1/vm1/disk.vmdk")->res.status), NFS4_OK);

    /* The clone with creation, as the plug-in sends it. */
    Args clone = framed();
    index = 0;
    populate_sequence_args(&session, clone.get(), &index);
    clone->argarray.argarray_val[index++].argop = OP_PUTROOTFH;
    char src[] = "ds1/vm1/disk.vmdk";
    recursive_lookup(clone.get(), src, nullptr, &index);
    // The source handle is saved here because the following PUTROOTFH replaces the current one.
    // The clone then has the source as saved and the new file as current handle.
    clone->argarray.argarray_val[index++].argop = OP_SAVEFH;
    clone->argarray.argarray_val[index++].argop = OP_PUTROOTFH;
    char dst[] = "ds1/vm1/disk-copy.vmdk";
    // Adds LOOKUPs for "ds1" and "vm1" only and returns the disk's name, since the file does not
    // exist yet and a LOOKUP of it would end the COMPOUND. OPEN creates it by that name.
    char *disk = recursive_lookup_with_vmdk_check(clone.get(), dst, &index);
    ASSERT_NE(disk, nullptr);
    nfs_argop4 &open = clone->argarray.argarray_val[index++];
    open.argop = OP_OPEN;
    open.nfs_argop4_u.opopen.share_access = OPEN4_SHARE_ACCESS_WRITE;
    open.nfs_argop4_u.opopen.share_deny = OPEN4_SHARE_DENY_BOTH;
    open.nfs_argop4_u.opopen.openhow.opentype = OPEN4_CREATE;
    open.nfs_argop4_u.opopen.claim.claim = CLAIM_NULL;
    open.nfs_argop4_u.opopen.claim.open_claim4_u.file = {(u_int)strlen(disk), strdup(disk)};
    clone->argarray.argarray_val[index++].argop = OP_GETFH;
    populate_vaai_args(clone.get(), "ds1", &index, TRUE, FALSE, FALSE);
    nfs_argop4 &close = clone->argarray.argarray_val[index++];
    close.argop = OP_CLOSE;
    // The client cannot know the OPEN's stateid while building the same request. A seqid of 1 in
    // an otherwise zero stateid is NFSv4.1's current stateid, the one the OPEN has just set.
    close.nfs_argop4_u.opclose.open_stateid.seqid = 1;
    std::unique_ptr<KitReply> r = call(v4(), clone.get(), index);
    EXPECT_EQ(wire_value(r->res.status), NFS4_OK);
    EXPECT_EQ(ds1->readFile("vm1/disk-copy.vmdk"), ds1->readFile("vm1/disk.vmdk"));

    /* An open closed in a request of its own (SEQUENCE, PUTFH, CLOSE). */
    Args opening = framed();
    index = 0;
    populate_sequence_args(&session, opening.get(), &index);
    opening->argarray.argarray_val[index++].argop = OP_PUTROOTFH;
    char dir1[] = "ds1/vm1";
    recursive_lookup(opening.get(), dir1, nullptr, &index);
    nfs_argop4 &open2 = opening->argarray.argarray_val[index++];
    // Copies the share modes, creation and claim, but also the pointer to the first file's name.
    // The next line must replace it, so that the two requests do not hold the same string.
    open2 = open;
    open2.nfs_argop4_u.opopen.claim.open_claim4_u.file = {10, strdup("other.vmdk")};
    opening->argarray.argarray_val[index++].argop = OP_GETFH;
    r = call(v4(), opening.get(), index);
    ASSERT_EQ(wire_value(r->res.status), NFS4_OK);
    // SEQUENCE, PUTROOTFH and two LOOKUPs take positions 0 to 3, so OPEN is at 4 and GETFH at 5. r
    // is not reassigned before the closing request is sent, so anything these copies refer to in
    // the reply still exists.
    stateid4 opened = r->at(4).nfs_resop4_u.opopen.OPEN4res_u.resok4.stateid;
    nfs_fh4 handle = r->at(5).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    Args closing = framed();
    index = 0;
    populate_sequence_args(&session, closing.get(), &index);
    nfs_argop4 &putfh = closing->argarray.argarray_val[index++];
    putfh.argop = OP_PUTFH;
    // Neither the current handle nor the current stateid lasts beyond one COMPOUND, so this
    // request has to bring both: the handle here and the real stateid in the CLOSE.
    putfh.nfs_argop4_u.opputfh.object = handle;
    nfs_argop4 &close2 = closing->argarray.argarray_val[index++];
    close2.argop = OP_CLOSE;
    close2.nfs_argop4_u.opclose.open_stateid = opened;
    EXPECT_EQ(wire_value(call(v4(), closing.get(), index)->res.status), NFS4_OK);

    Args destroy = framed();
    // Sent alone, without a SEQUENCE, as the protocol allows for this operation. The session
    // cannot be used after it.
    destroy->argarray.argarray_val[0].argop = OP_DESTROY_SESSION;
    destroy->argarray.argarray_val[0].nfs_argop4_u.opdestroy_session.dsa_sessionid =
        session.sessionid;
    EXPECT_EQ(wire_value(call(v4(), destroy.get(), 1)->res.status), NFS4_OK);
    capture.stop();

    // 8388608 is 0x800000, tshark's severity for an error, so its warnings and notes do not fail
    // the test.
    ProgramRun malformed = runProgram({"/usr/bin/tshark", "-r", file, "-Y",
                                       "_ws.malformed || _ws.expert.severity >= 8388608", "-T",
                                       "fields", "-e", "frame.number", "-e", "_ws.expert.message"},
                                      60000);
    // Checked as well as the output, because a tshark that failed to run would also print no
    // frames.
    EXPECT_EQ(malformed.exitStatus, 0) << malformed.err;
    EXPECT_EQ(malformed.out, "") << "frames tshark finds malformed or in error";
    /* The operations of each request and reply as tshark reads them. It
     * does not know the vendor operation: its dissection of a COMPOUND
     * ends there. */
    ProgramRun ops = runProgram({"/usr/bin/tshark", "-r", file, "-Y", "nfs", "-T", "fields", "-e",
                                 "rpc.msgtyp", "-e", "nfs.opcode"},
                                60000);
    EXPECT_EQ(ops.exitStatus, 0) << ops.err;
    std::vector<std::string> requests, replies;
    for (const std::string &line : ops.lines()) {
        // Message type 0 is a call and 1 a reply: a line of "0", a tab and "53,58" adds "53,58" to
        // requests.
        size_t tab = line.find('\t');
        (line.substr(0, tab) == "0" ? requests : replies).push_back(line.substr(tab + 1));
    }
    // One row for each request in the order sent, so a request added above needs a row here and in
    // the replies. Row five is the clone, whose CLOSE is not listed because it follows the vendor
    // operation, 48732. The replies lack that number altogether.
    const std::vector<std::string> sent = {
        "42",
        "43",
        "53,58",
        "53,24,15,15,15,48732",
        "53,24,15,15,15,32,24,15,15,18,10,48732",
        "53,24,15,15,18,10",
        "53,22,4",
        "44",
    };
    EXPECT_EQ(requests, sent);
    EXPECT_EQ(replies, (std::vector<std::string>{"42", "43", "53,58", "53,24,15,15,15",
                                                 "53,24,15,15,15,32,24,15,15,18,10",
                                                 "53,24,15,15,18,10", "53,22,4", "44"}));
    removeTree(dir);
}

} // namespace
