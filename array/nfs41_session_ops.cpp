/* NFSv4.1 client and session management: EXCHANGE_ID, CREATE_SESSION,
 * SEQUENCE, BIND_CONN_TO_SESSION, RECLAIM_COMPLETE, DESTROY_SESSION and
 * DESTROY_CLIENTID, on the state of nfs41_state.h. */
#include <string.h>

#include <algorithm>

#include "json.h"
#include "nfs41_compound.h"

namespace {

// Copies as many bytes as SessionId41 holds, so the wire type must be at least that long. The
// result can be compared and used as a map key, which a raw array cannot.
SessionId41 sessionIdOf(const sessionid4 &raw) {
    SessionId41 id;
    memcpy(id.data(), raw, id.size());
    return id;
}

// Folds the bytes into one number, first byte highest, so verifiers compare as integers: bytes
// ending in 1, 2 give a value ending in 0x0102. The cast to uint8_t matters: a negative char would
// be sign-extended and set all the higher bits.
uint64_t verifierOf(const verifier4 &raw) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(verifier4); i++)
        v = v << 8 | (uint8_t)raw[i];
    return v;
}

// Takes over the five limits the state works with. Header padding and the RDMA list are dropped
// here, and attrsOf() answers them with zero.
Channel41 channelOf(const channel_attrs4 &a) {
    return {a.ca_maxrequestsize, a.ca_maxresponsesize, a.ca_maxresponsesize_cached,
            a.ca_maxoperations, a.ca_maxrequests};
}

channel_attrs4 attrsOf(const Channel41 &c) {
    channel_attrs4 a;
    // Clears the fields that Channel41 does not carry: the reply then offers no header padding,
    // and the RDMA list has length 0 with no stray pointer behind it.
    memset(&a, 0, sizeof a);
    a.ca_maxrequestsize = c.maxRequestSize;
    a.ca_maxresponsesize = c.maxResponseSize;
    a.ca_maxresponsesize_cached = c.maxResponseSizeCached;
    a.ca_maxoperations = c.maxOperations;
    a.ca_maxrequests = c.maxRequests;
    return a;
}

// The RDMA list is recorded by its length only, not by its contents.
std::string channelJson(const channel_attrs4 &a) {
    return JsonObject()
        .num("headerpadsize", a.ca_headerpadsize)
        .num("maxrequestsize", a.ca_maxrequestsize)
        .num("maxresponsesize", a.ca_maxresponsesize)
        .num("maxresponsesize_cached", a.ca_maxresponsesize_cached)
        .num("maxoperations", a.ca_maxoperations)
        .num("maxrequests", a.ca_maxrequests)
        .num("rdma_ird", a.ca_rdma_ird.ca_rdma_ird_len)
        .text();
}

/* ---- EXCHANGE_ID ---- */

constexpr uint32_t kExchangeFlagsA =
    EXCHGID4_FLAG_SUPP_MOVED_REFER | EXCHGID4_FLAG_SUPP_MOVED_MIGR |
    EXCHGID4_FLAG_BIND_PRINC_STATEID | EXCHGID4_FLAG_USE_NON_PNFS | EXCHGID4_FLAG_USE_PNFS_MDS |
    EXCHGID4_FLAG_USE_PNFS_DS | EXCHGID4_FLAG_UPD_CONFIRMED_REC_A;

std::string exchangeIdJson(const nfs_argop4 &arg) {
    const EXCHANGE_ID4args &a = arg.nfs_argop4_u.opexchange_id;
    // The array is put together by hand and passed on with raw(), since str() would make a quoted
    // string of it. An empty list gives "[]".
    std::string impl = "[";
    for (u_int i = 0; i < a.eia_client_impl_id.eia_client_impl_id_len; i++) {
        const nfs_impl_id4 &id = a.eia_client_impl_id.eia_client_impl_id_val[i];
        impl += (i ? "," : "") + JsonObject()
                                     .str("domain", textOf(id.nii_domain))
                                     .str("name", textOf(id.nii_name))
                                     .num("seconds", (uint64_t)id.nii_date.seconds)
                                     .num("nseconds", id.nii_date.nseconds)
                                     .text();
    }
    impl += "]";
    const client_owner4 &o = a.eia_clientowner;
    // The owner id is opaque bytes with a length, not a C string, so it is built from both. An
    // empty one may come with a null pointer, which is replaced by "".
    return JsonObject()
        .str("verifier", hexOf(o.co_verifier, sizeof o.co_verifier))
        .str("ownerid", std::string(o.co_ownerid.co_ownerid_val ? o.co_ownerid.co_ownerid_val : "",
                                    o.co_ownerid.co_ownerid_len))
        .num("flags", a.eia_flags)
        .num("state_protect", (uint32_t)wire_value(a.eia_state_protect.spa_how))
        .raw("impl_id", impl)
        .text();
}

// Refuses what the server does not support, lets the state find or make the client record, then
// fills the reply. On each failure eir_status is set to the same value that is returned, and the
// resok part is left alone.
nfsstat4 exchangeId(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    const EXCHANGE_ID4args &a = arg.nfs_argop4_u.opexchange_id;
    EXCHANGE_ID4res &r = res.nfs_resop4_u.opexchange_id;
    nfsstat4 status = NFS4_OK;
    // Both checks come before the state is called, so a refused request changes no client record.
    // A bit outside kExchangeFlagsA is invalid, while state protection other than SP4_NONE is
    // valid but not supported.
    if ((a.eia_flags & ~kExchangeFlagsA) != 0)
        status = NFS4ERR_INVAL;
    else if (wire_value(a.eia_state_protect.spa_how) != SP4_NONE)
        status = NFS4ERR_NOTSUPP;
    if (status != NFS4_OK) {
        r.eir_status = status;
        return status;
    }
    std::string owner(a.eia_clientowner.co_ownerid.co_ownerid_val
                          ? a.eia_clientowner.co_ownerid.co_ownerid_val
                          : "",
                      a.eia_clientowner.co_ownerid.co_ownerid_len);
    // The state gets owner, verifier and principal together, and the update flag as a plain bool;
    // the other request flags do not reach it.
    ExchangeOutcome out =
        c.state.exchangeId(owner, verifierOf(a.eia_clientowner.co_verifier), c.env.principal,
                           (a.eia_flags & EXCHGID4_FLAG_UPD_CONFIRMED_REC_A) != 0);
    if (out.status != NFS4_OK) {
        r.eir_status = out.status;
        return out.status;
    }

    Simulator &sim = c.sim();
    char id[24];
    // Sixteen hex digits and the end mark take 17 of the 24 bytes. The padding keeps the name at
    // one length, 13 + 16 = 29 characters, whatever the array id.
    snprintf(id, sizeof id, "%016llx", (unsigned long long)sim.handles->arrayId());
    std::string major = std::string("veltra-array-") + id;
    if (c.env.malformed && *c.env.malformed == MalformedKind::LongOwner)
        major.resize(NFS4_OPAQUE_LIMIT, 'M'); /* the longest the protocol allows */

    static char kDomain[] = "veltra-array.invalid";
    static char kName[] = "veltra-array";
    // Static because the reply only points at kImpl and its strings, so they must outlive this
    // call. The "- 1" leaves the end mark out of the counted length.
    static nfs_impl_id4 kImpl = {{sizeof kDomain - 1, kDomain}, {sizeof kName - 1, kName}, {0, 0}};

    r.eir_status = NFS4_OK;
    EXCHANGE_ID4resok &ok = r.EXCHANGE_ID4res_u.eir_resok4;
    ok.eir_clientid = out.clientId;
    ok.eir_sequenceid = out.sequenceId;
    // The reply always names a server without pNFS, whichever pNFS roles the client offered. The
    // confirmed bit is added only when the state reports the record as confirmed.
    ok.eir_flags = EXCHGID4_FLAG_USE_NON_PNFS | (out.confirmed ? EXCHGID4_FLAG_CONFIRMED_R : 0);
    ok.eir_state_protect.spr_how = SP4_NONE;
    ok.eir_server_owner.so_minor_id = 0;
    // major is a local string, so the reply takes the pointer from hold() and not one into major
    // itself. The length is passed separately because the field is counted.
    ok.eir_server_owner.so_major_id.so_major_id_val = c.hold(major);
    ok.eir_server_owner.so_major_id.so_major_id_len = (u_int)major.size();
    // The scope is the same string as the server owner's major id, so a longer malformed owner
    // lengthens both.
    ok.eir_server_scope.eir_server_scope_val = c.hold(major);
    ok.eir_server_scope.eir_server_scope_len = (u_int)major.size();
    ok.eir_server_impl_id.eir_server_impl_id_len = 1;
    ok.eir_server_impl_id.eir_server_impl_id_val = &kImpl;
    return NFS4_OK;
}

/* ---- CREATE_SESSION ---- */

std::string createSessionJson(const nfs_argop4 &arg) {
    const CREATE_SESSION4args &a = arg.nfs_argop4_u.opcreate_session;
    // Only the flavor numbers of the callback security entries are recorded, as in "[0,1]"; the
    // credentials inside them are left out.
    std::string flavors = "[";
    for (u_int i = 0; i < a.csa_sec_parms.csa_sec_parms_len; i++)
        flavors +=
            (i ? "," : "") + std::to_string(a.csa_sec_parms.csa_sec_parms_val[i].cb_secflavor);
    flavors += "]";
    return JsonObject()
        .num("clientid", a.csa_clientid)
        .num("sequence", a.csa_sequence)
        .num("flags", a.csa_flags)
        .raw("fore", channelJson(a.csa_fore_chan_attrs))
        .raw("back", channelJson(a.csa_back_chan_attrs))
        .num("cb_program", a.csa_cb_program)
        .raw("sec_parms", flavors)
        .text();
}

// Translates the request into a SessionRequest41 and the outcome back. The limits sent to the
// client are those the state returns in out, not those it asked for.
nfsstat4 createSession(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    const CREATE_SESSION4args &a = arg.nfs_argop4_u.opcreate_session;
    CREATE_SESSION4res &r = res.nfs_resop4_u.opcreate_session;
    SessionRequest41 req;
    req.clientId = a.csa_clientid;
    req.sequence = a.csa_sequence;
    req.flags = a.csa_flags;
    req.fore = channelOf(a.csa_fore_chan_attrs);
    // The environment can lower the client's wish but not raise it: with a limit of 8, a request
    // for 16 operations becomes 8 and one for 4 stays 4. This happens before createSession(), so
    // the state already works with the lowered number.
    if (c.env.grantedMaxOps)
        req.fore.maxOperations = std::min(req.fore.maxOperations, *c.env.grantedMaxOps);
    if (c.env.slotLimit)
        req.fore.maxRequests = std::min(req.fore.maxRequests, *c.env.slotLimit);
    // The back channel is passed on as asked; the two limits above touch the fore channel alone.
    req.back = channelOf(a.csa_back_chan_attrs);
    req.principal = c.env.principal;
    req.conn = c.env.conn;
    CreateSessionOutcome out = c.state.createSession(req);
    // The status is set before the early return because it selects which part of the result union
    // is valid.
    r.csr_status = out.status;
    if (out.status != NFS4_OK)
        return out.status;
    CREATE_SESSION4resok &ok = r.CREATE_SESSION4res_u.csr_resok4;
    memcpy(ok.csr_sessionid, out.sessionId.data(), sizeof ok.csr_sessionid);
    ok.csr_sequence = out.sequence;
    ok.csr_flags = out.flags;
    ok.csr_fore_chan_attrs = attrsOf(out.fore);
    ok.csr_back_chan_attrs = attrsOf(out.back);
    return NFS4_OK;
}

/* ---- SEQUENCE ---- */

std::string sequenceJson(const nfs_argop4 &arg) {
    const SEQUENCE4args &a = arg.nfs_argop4_u.opsequence;
    return JsonObject()
        .str("sessionid", hexOf(a.sa_sessionid, sizeof a.sa_sessionid))
        .num("sequenceid", a.sa_sequenceid)
        .num("slotid", a.sa_slotid)
        .num("highest_slotid", a.sa_highest_slotid)
        .boolean("cachethis", a.sa_cachethis)
        .text();
}

// Runs the slot check of the state and, for a new request, sets the session context in c that
// later operations of the COMPOUND read. For a retry it hands over the stored reply instead.
nfsstat4 sequence(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    const SEQUENCE4args &a = arg.nfs_argop4_u.opsequence;
    SEQUENCE4res &r = res.nfs_resop4_u.opsequence;
    SessionId41 id = sessionIdOf(a.sa_sessionid);
    SequenceOutcome out = c.state.sequence(id, a.sa_sequenceid, a.sa_slotid, a.sa_highest_slotid,
                                           c.opCount, c.env.conn, c.env.callSize);
    // NFS4_OK here means "answer with replayReply". The result of this operation is left unfilled
    // and inSession is not set, so the caller must look at c.replay before using either.
    if (out.replay) {
        c.replay = true;
        c.replayReply = out.cachedReply;
        c.replayRecord = out.cachedRecord;
        return NFS4_OK;
    }
    r.sr_status = out.status;
    if (out.status != NFS4_OK)
        return out.status;
    // Reached only for a new request whose slot is now marked busy. reclaimComplete() relies on
    // clientId, destroySession() on session and inSession.
    c.inSession = true;
    c.session = id;
    c.slot = a.sa_slotid;
    c.clientId = out.clientId;
    c.cacheThis = a.sa_cachethis;
    c.fore = out.fore;
    SEQUENCE4resok &ok = r.SEQUENCE4res_u.sr_resok4;
    memcpy(ok.sr_sessionid, a.sa_sessionid, sizeof ok.sr_sessionid);
    ok.sr_sequenceid = a.sa_sequenceid;
    ok.sr_slotid = a.sa_slotid;
    // The highest slot is the table size less one, so 16 slots give 15. A slotLimit of 4 then
    // lowers the target below to 3, while this value stays 15.
    ok.sr_highest_slotid = out.highestSlot;
    /* Fault slots: fewer slots wanted, the table itself unchanged. */
    ok.sr_target_highest_slotid =
        c.env.slotLimit ? std::min(*c.env.slotLimit - 1, out.highestSlot) : out.highestSlot;
    ok.sr_status_flags = out.statusFlags;
    return NFS4_OK;
}

/* ---- BIND_CONN_TO_SESSION ---- */

std::string bindConnJson(const nfs_argop4 &arg) {
    const BIND_CONN_TO_SESSION4args &a = arg.nfs_argop4_u.opbind_conn_to_session;
    return JsonObject()
        .str("sessionid", hexOf(a.bctsa_sessid, sizeof a.bctsa_sessid))
        .num("dir", (uint32_t)wire_value(a.bctsa_dir))
        .boolean("rdma", a.bctsa_use_conn_in_rdma_mode)
        .text();
}

// The session id comes from the argument and not from c.session, so this works without a SEQUENCE
// before it.
nfsstat4 bindConn(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    const BIND_CONN_TO_SESSION4args &a = arg.nfs_argop4_u.opbind_conn_to_session;
    BIND_CONN_TO_SESSION4res &r = res.nfs_resop4_u.opbind_conn_to_session;
    BindOutcome out = c.state.bindConnection(sessionIdOf(a.bctsa_sessid), c.env.conn,
                                             (uint32_t)wire_value(a.bctsa_dir));
    r.bctsr_status = out.status;
    if (out.status != NFS4_OK)
        return out.status;
    BIND_CONN_TO_SESSION4resok &ok = r.BIND_CONN_TO_SESSION4res_u.bctsr_resok4;
    memcpy(ok.bctsr_sessid, a.bctsa_sessid, sizeof ok.bctsr_sessid);
    // The direction is the one the state granted, which can be narrower than asked: a request for
    // fore or both comes back as fore.
    ok.bctsr_dir = (channel_dir_from_server4)out.dir;
    ok.bctsr_use_conn_in_rdma_mode = FALSE; /* TCP only */
    return NFS4_OK;
}

/* ---- RECLAIM_COMPLETE, DESTROY_SESSION, DESTROY_CLIENTID ---- */

std::string reclaimCompleteJson(const nfs_argop4 &arg) {
    return JsonObject().boolean("one_fs", arg.nfs_argop4_u.opreclaim_complete.rca_one_fs).text();
}

nfsstat4 reclaimComplete(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    /* Only the global completion counts; one for a file system (the
     * current file handle's) is taken as done: every export shares the
     * one grace period. */
    bool oneFs = arg.nfs_argop4_u.opreclaim_complete.rca_one_fs;
    // With rca_one_fs set the state is not called, so the client's global completion is still open
    // and can follow later. Without a current file handle there is no file system to complete,
    // hence the error.
    nfsstat4 status = !oneFs                               ? c.state.reclaimComplete(c.clientId)
                      : c.current.kind == Fh41::Kind::None ? NFS4ERR_NOFILEHANDLE
                                                           : NFS4_OK;
    res.nfs_resop4_u.opreclaim_complete.rcr_status = status;
    return status;
}

std::string destroySessionJson(const nfs_argop4 &arg) {
    const DESTROY_SESSION4args &a = arg.nfs_argop4_u.opdestroy_session;
    return JsonObject().str("sessionid", hexOf(a.dsa_sessionid, sizeof a.dsa_sessionid)).text();
}

nfsstat4 destroySession(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    SessionId41 id = sessionIdOf(arg.nfs_argop4_u.opdestroy_session.dsa_sessionid);
    /* The session the COMPOUND runs in may only end it last. */
    bool own = c.inSession && id == c.session;
    // opIndex counts from 0: in a COMPOUND of 3 operations its own session can be destroyed only
    // at index 2, as 2 + 1 == 3. When refused, the state is not called and the session lives on.
    // Another session can be destroyed at any position.
    nfsstat4 status = own && c.opIndex + 1 != c.opCount ? NFS4ERR_NOT_ONLY_OP
                                                        : c.state.destroySession(id, c.env.conn);
    res.nfs_resop4_u.opdestroy_session.dsr_status = status;
    // Ending a different session leaves inSession set, because this COMPOUND's own slot still
    // waits for its reply.
    if (status == NFS4_OK && c.inSession && id == c.session)
        c.inSession = false; /* nothing left to cache the reply in */
    return status;
}

std::string destroyClientIdJson(const nfs_argop4 &arg) {
    return JsonObject().num("clientid", arg.nfs_argop4_u.opdestroy_clientid.dca_clientid).text();
}

// Works on the client id in the argument, not on c.clientId. The state refuses it while that
// client has sessions or opens.
nfsstat4 destroyClientId(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    nfsstat4 status = c.state.destroyClientId(arg.nfs_argop4_u.opdestroy_clientid.dca_clientid);
    res.nfs_resop4_u.opdestroy_clientid.dcr_status = status;
    return status;
}

} // namespace

// Ties each operation number to its handler and its JSON writer. Those functions are private to
// this source, so an operation without a row here cannot be reached from outside.
const OpDef41 kSessionOps41[] = {
    {OP_EXCHANGE_ID, exchangeId, true, exchangeIdJson},
    {OP_CREATE_SESSION, createSession, true, createSessionJson},
    {OP_SEQUENCE, sequence, false, sequenceJson},
    {OP_BIND_CONN_TO_SESSION, bindConn, true, bindConnJson},
    {OP_RECLAIM_COMPLETE, reclaimComplete, false, reclaimCompleteJson},
    {OP_DESTROY_SESSION, destroySession, true, destroySessionJson},
    {OP_DESTROY_CLIENTID, destroyClientId, true, destroyClientIdJson},
};
// Taken from the table itself, so a new row needs no second edit.
const size_t kSessionOpCount41 = std::size(kSessionOps41);
