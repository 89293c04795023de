/* The probe's own NFSv4.1 client: a client ID and session of its own
 * (EXCHANGE_ID, CREATE_SESSION, RECLAIM_COMPLETE), the export's path from
 * the server's root (PUTROOTFH, one LOOKUP per component), the vendor
 * operation with the estats flag on the export root, then DESTROY_SESSION
 * and DESTROY_CLIENTID: the probe leaves no state on the array. Requests
 * are in the standard shapes of nfs41_prot.x. */
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <vector>

#include "nfs41_op_names.h"
#include "nfs41_prot.h"
#include "probe_layer.h"
#include "status_names.h"
#include "vix_names.h"
#include "wire_value.h"

namespace veltra_host {

namespace {

// Goes out as eia_flags in ask_session: the client asks for the plain, non-pNFS role.
constexpr uint32_t kExchangeFlags = EXCHGID4_FLAG_USE_NON_PNFS;

/* One COMPOUND request: its operations and the texts they point at. */
class Request41 {
  public:
    // The object has to outlive the call that sends it: the argument structures hold bare pointers
    // into tag_, texts_ and ops_. That is also why it cannot be copied, as a copy's operations
    // would point at the first object's texts.
    explicit Request41(const char *tag) : tag_(tag) {}
    Request41(const Request41 &) = delete;
    Request41 &operator=(const Request41 &) = delete;

    // The reference points into ops_, a vector, so the next Add may move the element and leave it
    // dangling. Callers fill in one operation completely before adding the next.
    nfs_argop4 &Add(nfs_opnum4 op) {
        nfs_argop4 a;
        // Zeroing gives every argument a caller does not set a defined value on the wire: a zero
        // number, FALSE or an empty array.
        memset(&a, 0, sizeof a);
        a.argop = op;
        ops_.push_back(a);
        return ops_.back();
    }
    // Copies the text into the request and returns a pointer that stays good while the request
    // lives. The bytes may include zeros, so callers pass the length separately; ask_vendor41
    // stores a binary file handle this way.
    char *Keep(const std::string &text) {
        texts_.push_back(text);
        return texts_.back().data();
    }
    // Has to be the first operation added. The slot ID, highest slot and cache flag stay zero from
    // Add, which fits the single slot that ask_session requests.
    void Sequence(const sessionid4 session, uint32_t seqid) {
        SEQUENCE4args &s = Add(OP_SEQUENCE).nfs_argop4_u.opsequence;
        memcpy(s.sa_sessionid, session, sizeof s.sa_sessionid);
        s.sa_sequenceid = seqid;
    }
    void Lookup(const std::string &name) {
        component4 &n = Add(OP_LOOKUP).nfs_argop4_u.oplookup.objname;
        n.utf8string_val = Keep(name);
        n.utf8string_len = static_cast<u_int>(name.size());
    }
    // Call it after the last Add, since it captures the current address and length of ops_. It
    // only refills args_, so exchange can call it a second time to compare the reply with what was
    // sent.
    COMPOUND4args *Args() {
        args_.tag.utf8string_val = tag_.data();
        args_.tag.utf8string_len = static_cast<u_int>(tag_.size());
        args_.minorversion = 1;
        args_.argarray.argarray_len = static_cast<u_int>(ops_.size());
        args_.argarray.argarray_val = ops_.data();
        return &args_;
    }

  private:
    std::string tag_;
    // A deque, because push_back leaves existing elements where they are. In a vector, growth
    // would move short strings, whose characters lie inside the string object, and pointers from
    // Keep would dangle.
    std::deque<std::string> texts_;
    std::vector<nfs_argop4> ops_;
    COMPOUND4args args_{};
};

/* A decoded COMPOUND reply, released with it. */
struct Reply41 {
    // A reference, used again by the destructor, so the client must outlive the reply.
    ProbeClient &client;
    clnt_stat rpc = RPC_FAILED;
    // Starts zeroed so that the decoder allocates its own arrays, and so that freeing after a call
    // that decoded nothing finds only null pointers.
    COMPOUND4res res{};

    explicit Reply41(ProbeClient &c) : client(c) {}
    /* also after a failed decode, which may have allocated part of res */
    ~Reply41() { client.FreeResults(XDRPROC(xdr_COMPOUND4res), &res); }
    Reply41(const Reply41 &) = delete;
    Reply41 &operator=(const Reply41 &) = delete;

    // Zero when nothing was decoded; at() and statusAt() do no bounds check, so callers compare
    // their index with this first.
    u_int count() const { return res.resarray.resarray_len; }
    const nfs_resop4 &at(u_int i) const { return res.resarray.resarray_val[i]; }
    /* The status every operation's result begins with. */
    int32_t statusAt(u_int i) const {
        int32_t s;
        memcpy(&s, &at(i).nfs_resop4_u, sizeof s);
        return s;
    }
};

// Returns a reply even when the RPC failed, so rpc must be checked before res is read. It lives on
// the heap because Reply41 can be neither copied nor moved.
std::unique_ptr<Reply41> send(ProbeClient &client, Request41 &request) {
    auto reply = std::make_unique<Reply41>(client);
    reply->rpc = client.Call(NFSPROC4_COMPOUND, XDRPROC(xdr_COMPOUND4args), request.Args(),
                             XDRPROC(xdr_COMPOUND4res), &reply->res);
    return reply;
}

// The result is never null, so callers can build a std::string from it directly.
const char *op_name(nfs_opnum4 op) {
    /* The vendor operation by its number, as the probe's other lines name it. */
    if (op == OP_VAAI_EXTENSION)
        return "operation 48732";
    if (op == OP_ILLEGAL)
        return "OP_ILLEGAL";
    const char *name = nfs41_op_name((uint32_t)op);
    return name != nullptr ? name : "an operation";
}

/* The client ID and session the probe holds while it asks. */
struct ProbeSession {
    clientid4 clientId = 0;
    bool haveClient = false;
    sessionid4 id{};
    bool haveSession = false;
    // The sequence value for the next SEQUENCE, which starts at 1 on a new session's slot. If all
    // goes well, RECLAIM_COMPLETE uses 1, the export walk 2 and the vendor request 3.
    uint32_t nextSeq = 1;
    bool usable = true; /* the connection can carry the clean-up */
};

/* Sends the request and checks that every operation answered NFS4_OK. On
 * failure, *status and *message say which operation refused it and how
 * (what names the request: "EXCHANGE_ID", "the export's lookup"). */
std::unique_ptr<Reply41> exchange(ProbeClient &client, Request41 &request, const std::string &what,
                                  int timeoutMs, ProbeSession &session, std::string *status,
                                  std::string *message, int32_t *failedStatus = nullptr,
                                  u_int *failedAt = nullptr) {
    // A non-null return promises one NFS4_OK result for each operation sent, in the same order, so
    // callers index results by position and read the success arm without further checks. A null
    // return has already released the reply.
    std::unique_ptr<Reply41> reply = send(client, request);
    if (reply->rpc != RPC_SUCCESS) {
        // Only an RPC failure can clear usable. An NFS error leaves it set, so destroy can still
        // clean up over the same connection.
        session.usable = connection_usable(reply->rpc);
        *status = rpc_status_name(reply->rpc);
        *message = call_failure(client, reply->rpc, what, timeoutMs);
        return nullptr;
    }
    /* a SEQUENCE that passed used up its slot's sequence value, whatever
     * the operations after it answered */
    if (reply->count() > 0 && reply->at(0).resop == OP_SEQUENCE && reply->statusAt(0) == NFS4_OK)
        session.nextSeq++;
    const COMPOUND4args *args = request.Args();
    // A server stops a COMPOUND at the first operation that fails, so a failing result is normally
    // the last one, and its index tells the caller which request operation was refused.
    for (u_int i = 0; i < reply->count(); i++) {
        int32_t opStatus = reply->statusAt(i);
        /* a result read as another operation's would mean garbage (or
         * pointers that are not) */
        if (opStatus == NFS4_OK && (i >= args->argarray.argarray_len ||
                                    reply->at(i).resop != args->argarray.argarray_val[i].argop)) {
            *status = "NFS4ERR_BADXDR";
            *message = what + ": result " + std::to_string(i + 1) + " is of " +
                       op_name(reply->at(i).resop) + ", not of the operation asked";
            return nullptr;
        }
        if (opStatus == NFS4_OK)
            continue;
        // Written only when an operation answered with an error. After an RPC failure or a
        // mismatched result the caller's initial values remain, so callers must set them
        // beforehand.
        if (failedStatus != nullptr)
            *failedStatus = opStatus;
        if (failedAt != nullptr)
            *failedAt = i;
        *status = nfs4_status_name(opStatus);
        *message = std::string(op_name(reply->at(i).resop)) + " answered " + *status;
        // A server that does not know an operation may answer under OP_ILLEGAL's number instead.
        // The request's entry at the same index then supplies the name of what was really asked.
        if (i < args->argarray.argarray_len && reply->at(i).resop == OP_ILLEGAL &&
            args->argarray.argarray_val[i].argop != OP_ILLEGAL)
            *message = std::string(op_name(args->argarray.argarray_val[i].argop)) +
                       " answered with OP_ILLEGAL";
        *message += " (" + what + ")";
        return nullptr;
    }
    const int32_t compoundStatus = wire_value(reply->res.status);
    // Catches a reply whose results all pass but are too few, such as 2 results for 3 operations.
    // Without this test ask_vendor41 would read at(2) past the end of the array.
    if (compoundStatus != NFS4_OK || reply->count() != args->argarray.argarray_len) {
        *status = nfs4_status_name(compoundStatus);
        *message = what + ": " + std::to_string(reply->count()) + " of " +
                   std::to_string(args->argarray.argarray_len) + " results, COMPOUND status " +
                   *status;
        return nullptr;
    }
    return reply;
}

/* A client owner no other client shares: this host, process and moment. */
std::string client_owner() {
    char host[256] = "";
    // The last byte is kept out of gethostname's reach, so a cut-off name still ends in zero; if
    // the call fails the name stays empty and the process ID and time still tell owners apart.
    gethostname(host, sizeof host - 1);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::string("nashost-probe/") + host + "/" + std::to_string(getpid()) + "/" +
           std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
}

// Runs three COMPOUNDs, each needing a value from the one before: the client ID and sequence from
// EXCHANGE_ID go into CREATE_SESSION, whose session ID goes into SEQUENCE. Progress is recorded in
// session step by step, so destroy knows what to release after a failure midway.
bool ask_session(const ProbeTarget &target, ProbeClient &client, ProbeSession &session,
                 ProbeReport &report, const ProbeSink &onLayer) {
    LayerRun layer("session", report, onLayer);
    std::string status, message;

    Request41 ex("nashost probe");
    EXCHANGE_ID4args &e = ex.Add(OP_EXCHANGE_ID).nfs_argop4_u.opexchange_id;
    const std::string owner = client_owner();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds fill the upper 32 bits and nanoseconds the lower. Nanoseconds stay below
    // 1,000,000,000, which fits in 32 bits, so the two halves never overlap.
    uint64_t verifier =
        static_cast<uint64_t>(now.tv_sec) << 32 ^ static_cast<uint64_t>(now.tv_nsec);
    // Stores the most significant byte first: i = 0 shifts by 56 and i = 7 by 0. With 1 second and
    // 5 nanoseconds the bytes are 0 0 0 1 0 0 0 5.
    for (int i = 0; i < 8; i++)
        e.eia_clientowner.co_verifier[i] = static_cast<char>(verifier >> (56 - 8 * i));
    e.eia_clientowner.co_ownerid.co_ownerid_val = ex.Keep(owner);
    e.eia_clientowner.co_ownerid.co_ownerid_len = static_cast<u_int>(owner.size());
    e.eia_flags = kExchangeFlags;
    e.eia_state_protect.spa_how = SP4_NONE;
    auto reply = exchange(client, ex, "EXCHANGE_ID", target.timeoutMs, session, &status, &message);
    if (reply == nullptr)
        return layer.Fail(status, message);
    // Refers to memory owned by reply, so the client ID and sequence are copied out before
    // reply.reset() frees it.
    const EXCHANGE_ID4resok &exOk =
        reply->at(0).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
    session.clientId = exOk.eir_clientid;
    // Set before CREATE_SESSION is tried, so that a refusal there still leads to DESTROY_CLIENTID.
    session.haveClient = true;
    const uint32_t csSequence = exOk.eir_sequenceid;
    reply.reset();

    Request41 cs("nashost probe");
    CREATE_SESSION4args &c = cs.Add(OP_CREATE_SESSION).nfs_argop4_u.opcreate_session;
    c.csa_clientid = session.clientId;
    c.csa_sequence = csSequence;
    // Both channels get the same limits. One request at a time is enough because calls are made
    // one after another. The longest COMPOUND is the export walk, with three operations plus one
    // per path component: 5 of the 16 for "/vol/a".
    for (channel_attrs4 *a : {&c.csa_fore_chan_attrs, &c.csa_back_chan_attrs}) {
        a->ca_maxrequestsize = 65536;
        a->ca_maxresponsesize = 65536;
        a->ca_maxresponsesize_cached = 4096;
        a->ca_maxoperations = 16;
        a->ca_maxrequests = 1;
    }
    // Lives on the stack and is only pointed at by the request, so it has to stay in scope until
    // exchange has returned.
    callback_sec_parms4 none;
    memset(&none, 0, sizeof none);
    none.cb_secflavor = AUTH_NONE;
    c.csa_sec_parms.csa_sec_parms_len = 1;
    c.csa_sec_parms.csa_sec_parms_val = &none;
    reply = exchange(client, cs, "CREATE_SESSION", target.timeoutMs, session, &status, &message);
    if (reply == nullptr)
        return layer.Fail(status, message);
    // The session ID is a plain array, hence memcpy; the copy must come before reply.reset().
    memcpy(session.id,
           reply->at(0).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4.csr_sessionid,
           sizeof session.id);
    session.haveSession = true;
    reply.reset();

    Request41 rc("nashost probe");
    rc.Sequence(session.id, session.nextSeq);
    // FALSE declares reclaim finished for the whole client instead of one file system, so the
    // COMPOUND needs no current file handle.
    rc.Add(OP_RECLAIM_COMPLETE).nfs_argop4_u.opreclaim_complete.rca_one_fs = FALSE;
    if (exchange(client, rc, "RECLAIM_COMPLETE", target.timeoutMs, session, &status, &message) ==
        nullptr)
        return layer.Fail(status, message);
    return layer.Pass(nfs4_status_name(NFS4_OK),
                      "EXCHANGE_ID, CREATE_SESSION and RECLAIM_COMPLETE of a client of the "
                      "probe's own");
}

/* PUTROOTFH and one LOOKUP per component of the export's path; the
 * export root's handle on success. */
bool ask_export(const ProbeTarget &target, ProbeClient &client, ProbeSession &session,
                std::string *rootHandle, ProbeReport &report, const ProbeSink &onLayer) {
    LayerRun layer("export", report, onLayer);
    Request41 walk("nashost probe");
    walk.Sequence(session.id, session.nextSeq);
    walk.Add(OP_PUTROOTFH);
    std::vector<std::string> components;
    size_t start = 0;
    // Splits at slashes and drops empty pieces, so "/vol//a/" gives "vol" and "a". The loop also
    // runs with start equal to the length, where find reports no slash and nothing is added. A
    // path of "/" gives no components, and GETFH then returns the server root's own handle.
    while (start <= target.exportPath.size()) {
        size_t slash = target.exportPath.find('/', start);
        if (slash == std::string::npos)
            slash = target.exportPath.size();
        if (slash > start)
            components.push_back(target.exportPath.substr(start, slash - start));
        start = slash + 1;
    }
    for (const std::string &name : components)
        walk.Lookup(name);
    // Stays last, because the handle is read below from the final result whatever the number of
    // LOOKUPs.
    walk.Add(OP_GETFH);
    std::string status, message;
    // These values keep the special message below from applying when the failure was not an
    // operation's own error.
    int32_t failedStatus = NFS4_OK;
    u_int failedAt = 0;
    auto reply = exchange(client, walk, "the lookup of " + target.exportPath, target.timeoutMs,
                          session, &status, &message, &failedStatus, &failedAt);
    if (reply == nullptr) {
        /* SEQUENCE, PUTROOTFH, then the LOOKUPs: say which component is missing */
        if (failedAt >= 2 && failedAt - 2 < components.size() &&
            (failedStatus == NFS4ERR_NOENT || failedStatus == NFS4ERR_NOTDIR))
            message = "the array has no " + target.exportPath + " (LOOKUP of " +
                      components[failedAt - 2] + " answered " + status + ")";
        return layer.Fail(status, message);
    }
    const nfs_fh4 &fh =
        reply->at(reply->count() - 1).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    // Copies by length, since a handle is opaque bytes that may contain zeros, and because the
    // reply that owns them is freed on return.
    rootHandle->assign(fh.nfs_fh4_val, fh.nfs_fh4_len);
    return layer.Pass(nfs4_status_name(NFS4_OK),
                      "PUTROOTFH and " + std::to_string(components.size()) + " LOOKUP" +
                          (components.size() == 1 ? "" : "s") + " to " + target.exportPath +
                          ", root handle of " + std::to_string(rootHandle->size()) + " bytes");
}

/* The vendor operation as the plug-in's support check sends it: the
 * estats flag on the export root. */
bool ask_vendor41(const ProbeTarget &target, ProbeClient &client, ProbeSession &session,
                  const std::string &rootHandle, ProbeReport &report, const ProbeSink &onLayer) {
    LayerRun layer("vendor", report, onLayer);
    Request41 vendor("nashost probe");
    vendor.Sequence(session.id, session.nextSeq);
    // Both fields of fh are set before the next Add, which may invalidate the reference.
    nfs_fh4 &fh = vendor.Add(OP_PUTFH).nfs_argop4_u.opputfh.object;
    fh.nfs_fh4_val = vendor.Keep(rootHandle);
    fh.nfs_fh4_len = static_cast<u_int>(rootHandle.size());
    VAAI_EXTENSION4args &v = vendor.Add(OP_VAAI_EXTENSION).nfs_argop4_u.opvaai_extension;
    const std::string versionText = target.exportPath + "::(nashost probe, " VELTRA_VERSION ")";
    v.estats = TRUE;
    v.versioninfo.utf8string_val = vendor.Keep(versionText);
    v.versioninfo.utf8string_len = static_cast<u_int>(versionText.size());
    std::string status, message;
    int32_t failedStatus = NFS4_OK;
    u_int failedAt = 0;
    auto reply = exchange(client, vendor, "the vendor operation on the export root",
                          target.timeoutMs, session, &status, &message, &failedStatus, &failedAt);
    if (reply == nullptr) {
        // Replaces the general text from exchange only for this status; other failures keep their
        // operation name and status.
        if (failedStatus == NFS4ERR_OP_ILLEGAL)
            message = "the array answered OP_ILLEGAL to operation 48732 (no offload extension)";
        return layer.Fail(status, message);
    }
    // Index 2 follows SEQUENCE at 0 and PUTFH at 1. Changing the operations above means changing
    // this index.
    const VAAI_EXTENSION4res &res = reply->at(2).nfs_resop4_u.opvaai_extension;
    return layer.Pass(nfs4_status_name(NFS4_OK),
                      std::string("operation 48732 answers (allocation type ") +
                          alloc_type_name(static_cast<int>(res.allocation_type)) +
                          " for the export root)");
}

/* DESTROY_SESSION, then DESTROY_CLIENTID: each its own COMPOUND, as the
 * only operation of it. */
void destroy(const ProbeTarget &target, ProbeClient &client, ProbeSession &session) {
    // Filled in by exchange and then dropped: a failed clean-up changes neither the report nor the
    // probe's result.
    std::string status, message;
    // The session goes first, since a server refuses to destroy a client ID that still has one.
    // When usable is false both calls are skipped, so a dead connection costs no further
    // time-outs.
    if (session.haveSession && session.usable) {
        Request41 ds("nashost probe");
        memcpy(ds.Add(OP_DESTROY_SESSION).nfs_argop4_u.opdestroy_session.dsa_sessionid, session.id,
               sizeof session.id);
        exchange(client, ds, "DESTROY_SESSION", target.timeoutMs, session, &status, &message);
    }
    // Tests usable again because DESTROY_SESSION itself may just have timed out or lost the
    // connection.
    if (session.haveClient && session.usable) {
        Request41 dc("nashost probe");
        dc.Add(OP_DESTROY_CLIENTID).nfs_argop4_u.opdestroy_clientid.dca_clientid = session.clientId;
        exchange(client, dc, "DESTROY_CLIENTID", target.timeoutMs, session, &status, &message);
    }
}

} // namespace

bool ask_nfs41(const ProbeTarget &target, ProbeClient &client, ProbeReport &report,
               const ProbeSink &onLayer) {
    ProbeSession session;
    std::string rootHandle;
    // Each step needs what the previous one left in session or rootHandle, so the first failure
    // skips the rest. destroy runs in either case and cannot alter ok.
    bool ok = ask_session(target, client, session, report, onLayer) &&
              ask_export(target, client, session, &rootHandle, report, onLayer) &&
              ask_vendor41(target, client, session, rootHandle, report, onLayer);
    destroy(target, client, session);
    return ok;
}

} // namespace veltra_host
