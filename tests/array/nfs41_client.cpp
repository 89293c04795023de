/*
 * Builds NFSv4.1 COMPOUND requests operation by operation, sends them through libtirpc or as raw
 * bytes, and decodes the replies. The builders append zeroed operations to a vector and fill them
 * in, while the texts and nested structures they point to live in deques of the same object, which
 * must therefore outlive the send. args() or encode() turns the finished list into a request. A
 * reply owns the memory its decoding allocated, and the helpers that pick a field out of a result
 * expect the caller to have checked its status. openSession joins these steps into the two calls
 * that give a session.
 */
#include "nfs41_client.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// xdrproc_t has a different parameter list from the typed XDR routines. Going through void (*)()
// avoids the compiler warning about casts between unlike function types.
xdrproc_t proc(bool_t (*f)(XDR *, COMPOUND4args *)) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}
xdrproc_t proc(bool_t (*f)(XDR *, COMPOUND4res *)) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

const struct timeval kTimeout = {10, 0};

} // namespace

// args_ holds just a pointer to the tag, so the text is copied by keep first. The operation array
// is filled in later by args().
Compound::Compound(const std::string &tag, uint32_t minorversion) {
    args_.tag.utf8string_val = keep(tag);
    args_.tag.utf8string_len = (u_int)tag.size();
    args_.minorversion = minorversion;
}

char *Compound::keep(const std::string &bytes) {
    // Adding at the end of a deque leaves its elements where they are, so pointers handed out
    // earlier stay valid. In a vector, growth would move short strings, whose bytes lie inside the
    // string object itself.
    texts_.push_back(bytes);
    return texts_.back().data();
}

nfs_argop4 &Compound::add(uint32_t op) {
    nfs_argop4 a;
    // Fields a builder doesn't set go out as zero or empty. The reference returned below holds
    // only until the next add, which may move the vector's elements, so a builder finishes with it
    // before adding another operation.
    memset(&a, 0, sizeof a);
    a.argop = (nfs_opnum4)op;
    ops_.push_back(a);
    return ops_.back();
}

Compound &Compound::sequence(const SessionBytes &session, uint32_t seqid, uint32_t slot,
                             uint32_t highestSlot, bool cacheThis) {
    SEQUENCE4args &s = add(OP_SEQUENCE).nfs_argop4_u.opsequence;
    memcpy(s.sa_sessionid, session.data(), session.size());
    s.sa_sequenceid = seqid;
    s.sa_slotid = slot;
    s.sa_highest_slotid = highestSlot;
    s.sa_cachethis = cacheThis;
    return *this;
}

Compound &Compound::exchangeId(const std::string &owner, uint64_t verifier, uint32_t flags) {
    EXCHANGE_ID4args &e = add(OP_EXCHANGE_ID).nfs_argop4_u.opexchange_id;
    // The verifier is stored with its highest byte first: the value 7 becomes seven zero bytes
    // followed by 7.
    for (int i = 0; i < 8; i++)
        e.eia_clientowner.co_verifier[i] = (char)(verifier >> (56 - 8 * i));
    e.eia_clientowner.co_ownerid.co_ownerid_val = keep(owner);
    e.eia_clientowner.co_ownerid.co_ownerid_len = (u_int)owner.size();
    e.eia_flags = flags;
    e.eia_state_protect.spa_how = SP4_NONE;
    nfs_impl_id4 id;
    memset(&id, 0, sizeof id);
    id.nii_domain.utf8string_val = keep("test.invalid");
    // This length and the one for the name are written by hand and must match their texts: 12
    // bytes and 8 bytes.
    id.nii_domain.utf8string_len = 12;
    id.nii_name.utf8string_val = keep("sim-test");
    id.nii_name.utf8string_len = 8;
    id.nii_date.seconds = 1693440000;
    // The request must point to the copy in the deque, since the local id is gone when this method
    // returns.
    implIds_.push_back(id);
    e.eia_client_impl_id.eia_client_impl_id_len = 1;
    e.eia_client_impl_id.eia_client_impl_id_val = &implIds_.back();
    return *this;
}

Compound &Compound::createSession(uint64_t clientId, uint32_t sequence, uint32_t maxOperations,
                                  uint32_t maxRequests) {
    CREATE_SESSION4args &c = add(OP_CREATE_SESSION).nfs_argop4_u.opcreate_session;
    c.csa_clientid = clientId;
    c.csa_sequence = sequence;
    // Both channels ask for the same limits. The header padding and the RDMA list keep the zeros
    // from add.
    for (channel_attrs4 *a : {&c.csa_fore_chan_attrs, &c.csa_back_chan_attrs}) {
        a->ca_maxrequestsize = 1048576;
        a->ca_maxresponsesize = 1048576;
        a->ca_maxresponsesize_cached = 4096;
        a->ca_maxoperations = maxOperations;
        a->ca_maxrequests = maxRequests;
    }
    c.csa_cb_program = 4;
    callback_sec_parms4 none;
    // Flavour 0 is AUTH_NONE, which carries no further data, so a zeroed entry is complete.
    memset(&none, 0, sizeof none);
    secParms_.push_back(none);
    c.csa_sec_parms.csa_sec_parms_len = 1;
    c.csa_sec_parms.csa_sec_parms_val = &secParms_.back();
    return *this;
}

Compound &Compound::reclaimComplete(bool oneFs) {
    add(OP_RECLAIM_COMPLETE).nfs_argop4_u.opreclaim_complete.rca_one_fs = oneFs;
    return *this;
}

Compound &Compound::destroySession(const SessionBytes &session) {
    memcpy(add(OP_DESTROY_SESSION).nfs_argop4_u.opdestroy_session.dsa_sessionid, session.data(),
           session.size());
    return *this;
}

Compound &Compound::bindConnToSession(const SessionBytes &session, uint32_t dir) {
    BIND_CONN_TO_SESSION4args &b = add(OP_BIND_CONN_TO_SESSION).nfs_argop4_u.opbind_conn_to_session;
    memcpy(b.bctsa_sessid, session.data(), session.size());
    b.bctsa_dir = (channel_dir_from_client4)dir;
    b.bctsa_use_conn_in_rdma_mode = FALSE;
    return *this;
}

Compound &Compound::getAttr(const std::vector<uint32_t> &attrs) {
    std::vector<uint32_t> words;
    for (uint32_t n : attrs) {
        if (words.size() <= n / 32)
            words.resize(n / 32 + 1, 0);
        // Attribute n is bit n % 32 of word n / 32: attribute 33 alone gives the words 0 and 2. An
        // empty list gives a bitmap of no words.
        words[n / 32] |= 1u << (n % 32);
    }
    bitmap4 &m = add(OP_GETATTR).nfs_argop4_u.opgetattr.attr_request;
    m.bitmap4_len = (u_int)words.size();
    // The words stay in host order here, because the XDR encoder swaps them. The string merely
    // serves as storage that lives as long as the request.
    m.bitmap4_val = (uint32_t *)(void *)keep(
        std::string((const char *)words.data(), words.size() * sizeof(uint32_t)));
    return *this;
}

Compound &Compound::destroyClientId(uint64_t clientId) {
    add(OP_DESTROY_CLIENTID).nfs_argop4_u.opdestroy_clientid.dca_clientid = clientId;
    return *this;
}

Compound &Compound::putRootFh() {
    return raw(OP_PUTROOTFH);
}

Compound &Compound::putFh(const std::string &handle) {
    nfs_fh4 &fh = add(OP_PUTFH).nfs_argop4_u.opputfh.object;
    fh.nfs_fh4_val = keep(handle);
    fh.nfs_fh4_len = (u_int)handle.size();
    return *this;
}

Compound &Compound::getFh() {
    return raw(OP_GETFH);
}

Compound &Compound::saveFh() {
    return raw(OP_SAVEFH);
}

Compound &Compound::restoreFh() {
    return raw(OP_RESTOREFH);
}

Compound &Compound::lookup(const std::string &name) {
    component4 &n = add(OP_LOOKUP).nfs_argop4_u.oplookup.objname;
    n.utf8string_val = keep(name);
    n.utf8string_len = (u_int)name.size();
    return *this;
}

Compound &Compound::lookupPath(const std::string &path) {
    size_t start = 0;
    // Empty components add nothing, so "" gives no LOOKUP and "ds1//vm1/" gives two.
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        std::string c = path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (!c.empty())
            lookup(c);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return *this;
}

Compound &Compound::open(const std::string &name, uint32_t access, uint32_t deny, bool create,
                         const std::string &owner, bool guarded) {
    // The owner's client ID and the operation's seqid stay zero, as in NFSv4.1 the session tells
    // the server who is calling.
    OPEN4args &o = add(OP_OPEN).nfs_argop4_u.opopen;
    o.share_access = access;
    o.share_deny = deny;
    o.owner.owner.owner_val = keep(owner);
    o.owner.owner.owner_len = (u_int)owner.size();
    o.openhow.opentype = create ? OPEN4_CREATE : OPEN4_NOCREATE;
    // The mode is set in any case, but it is encoded only for OPEN4_CREATE, since the other arm is
    // void.
    o.openhow.openflag4_u.how.mode = guarded ? GUARDED4 : UNCHECKED4;
    o.claim.claim = CLAIM_NULL;
    o.claim.open_claim4_u.file.utf8string_val = keep(name);
    o.claim.open_claim4_u.file.utf8string_len = (u_int)name.size();
    return *this;
}

Compound &Compound::openClaim(uint32_t claim, uint32_t access, uint32_t deny,
                              const std::string &owner, bool create, const std::string &file) {
    // open fills in everything but the claim, which is then replaced in the operation just added.
    // The memset matters because the claim arms share memory, and the CLAIM_NULL name would
    // otherwise show through in another arm.
    open(file, access, deny, create, owner);
    open_claim4 &c = ops_.back().nfs_argop4_u.opopen.claim;
    memset(&c, 0, sizeof c);
    c.claim = (open_claim_type4)claim;
    component4 name;
    name.utf8string_val = keep(file);
    name.utf8string_len = (u_int)file.size();
    // The claims by file handle have no branch: they need no name, and an all-zero stateid is left
    // from the memset. CLAIM_NULL would get an empty name here, so it belongs to open.
    if (claim == CLAIM_PREVIOUS)
        c.open_claim4_u.delegate_type = OPEN_DELEGATE_NONE;
    else if (claim == CLAIM_DELEGATE_CUR)
        c.open_claim4_u.delegate_cur_info.file = name;
    else if (claim == CLAIM_DELEGATE_PREV)
        c.open_claim4_u.file_delegate_prev = name;
    return *this;
}

Compound &Compound::close(const StateId &stateid, uint32_t seqid) {
    CLOSE4args &c = add(OP_CLOSE).nfs_argop4_u.opclose;
    c.seqid = seqid;
    c.open_stateid.seqid = stateid.seqid;
    // The size comes from the target field, so the string must hold at least NFS4_OTHER_SIZE
    // bytes.
    memcpy(c.open_stateid.other, stateid.other.data(), sizeof c.open_stateid.other);
    return *this;
}

Compound &Compound::vaai(bool clone, bool estats, bool reserveSpace,
                         const std::string &versioninfo) {
    VAAI_EXTENSION4args &v = add(OP_VAAI_EXTENSION).nfs_argop4_u.opvaai_extension;
    v.clone = clone;
    v.estats = estats;
    v.reserve_space = reserveSpace;
    v.versioninfo.utf8string_val = keep(versioninfo);
    v.versioninfo.utf8string_len = (u_int)versioninfo.size();
    return *this;
}

Compound &Compound::raw(uint32_t op) {
    add(op);
    return *this;
}

// Pointer and count are those of this moment. Adding an operation can move the array, so args()
// has to be called again before the next send.
COMPOUND4args *Compound::args() {
    args_.argarray.argarray_len = (u_int)ops_.size();
    args_.argarray.argarray_val = ops_.data();
    return &args_;
}

std::string Compound::encode() const {
    std::string out;
    putOpaque(out, std::string(args_.tag.utf8string_val, args_.tag.utf8string_len));
    putWord(out, args_.minorversion);
    putWord(out, (uint32_t)ops_.size());
    for (const nfs_argop4 &op : ops_) {
        // Each operation gets a buffer of its own, 65536 bytes at most, so that one the encoder
        // refuses can be replaced without touching its neighbours.
        std::string buf(1 << 16, '\0');
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        bool ok = xdr_nfs_argop4(&xdrs, const_cast<nfs_argop4 *>(&op));
        // On failure the partly written bytes are dropped and the bare number takes their place:
        // operation 9999 becomes 00 00 27 0f.
        buf.resize(ok ? xdr_getpos(&xdrs) : 0);
        xdr_destroy(&xdrs);
        if (!ok) /* outside the protocol: the number alone */
            putWord(buf, (uint32_t)op.argop);
        out += buf;
    }
    return out;
}

Reply41::~Reply41() {
    // res starts zeroed, so this also works for a reply that was never decoded.
    xdr_free(proc(xdr_COMPOUND4res), (char *)&res);
}

int32_t Reply41::statusAt(size_t i) const {
    int32_t s;
    // The status is read from the start of the union without naming an arm. i must be below
    // count().
    memcpy(&s, &at(i).nfs_resop4_u, sizeof s);
    return s;
}

std::string Reply41::tag() const {
    return std::string(res.tag.utf8string_val ? res.tag.utf8string_val : "",
                       res.tag.utf8string_len);
}

std::unique_ptr<Reply41> send(CLIENT *clnt, Compound &c) {
    auto r = std::make_unique<Reply41>();
    // A call that fails before anything is decoded leaves res zeroed: status() then reads NFS4_OK
    // with a count() of 0, so rpc or the count has to be checked as well.
    r->rpc = clnt_call(clnt, NFSPROC4_COMPOUND, proc(xdr_COMPOUND4args), (caddr_t)c.args(),
                       proc(xdr_COMPOUND4res), (caddr_t)&r->res, kTimeout);
    return r;
}

std::unique_ptr<Reply41> sendRaw(const std::string &addr, uint16_t port, const Compound &c,
                                 std::string *replyBytes) {
    auto r = std::make_unique<Reply41>();
    RawConnection conn(addr, port);
    std::string reply;
    // Each step needs the one before it, and a failure in any of them is reported as RPC_CANTRECV.
    // The numbers after the xid are the NFS program, version 4 and procedure 1, COMPOUND.
    if (!conn.ok() || !conn.sendRecord(rawCall(0x4101, 100003, 4, 1, c.encode())) ||
        !conn.readRecord(reply, 10000)) {
        r->rpc = RPC_CANTRECV;
        return r;
    }
    // Set before decoding, so the caller has the bytes even when they can't be decoded. It is left
    // untouched if no reply came.
    if (replyBytes != nullptr)
        *replyBytes = reply;
    return decodeReply41(reply);
}

std::unique_ptr<Reply41> decodeReply41(const std::string &reply) {
    auto r = std::make_unique<Reply41>();
    // The length is checked first, so that word 5, the accept status, is there to read. A nonzero
    // one, such as 4 for GARBAGE_ARGS, has no COMPOUND result after it.
    if (reply.size() < 24 || wordAt(reply, 5) != 0) {
        r->rpc = RPC_CANTDECODERES;
        return r;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char *>(reply.data()) + 24, (u_int)(reply.size() - 24),
                  XDR_DECODE);
    // Decoding allocates its own arrays and strings, so the result stays valid after the reply
    // bytes are gone. Whatever a failed decode had allocated is released by the destructor.
    r->rpc = xdr_COMPOUND4res(&xdrs, &r->res) ? RPC_SUCCESS : RPC_CANTDECODERES;
    xdr_destroy(&xdrs);
    return r;
}

uint64_t clientIdOf(const Reply41 &r, size_t i) {
    // Reads the success arm unchecked, so result i must be an EXCHANGE_ID that returned NFS4_OK.
    // The helpers below have the same condition for their own operations.
    return r.at(i).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4.eir_clientid;
}

uint32_t eirSequenceOf(const Reply41 &r, size_t i) {
    return r.at(i).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4.eir_sequenceid;
}

uint32_t eirFlagsOf(const Reply41 &r, size_t i) {
    return r.at(i).nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4.eir_flags;
}

SessionBytes sessionOf(const Reply41 &r, size_t i) {
    SessionBytes s;
    memcpy(s.data(),
           r.at(i).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4.csr_sessionid,
           s.size());
    return s;
}

std::string handleOf(const Reply41 &r, size_t i) {
    const nfs_fh4 &fh = r.at(i).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    return std::string(fh.nfs_fh4_val, fh.nfs_fh4_len);
}

StateId stateIdOf(const Reply41 &r, size_t i) {
    const stateid4 &s = r.at(i).nfs_resop4_u.opopen.OPEN4res_u.resok4.stateid;
    StateId out;
    out.seqid = s.seqid;
    out.other.assign(s.other, sizeof s.other);
    return out;
}

// Failures are recorded without ending the test, and the caller gets what was learned so far:
// nothing after a failed EXCHANGE_ID, the client ID but an all-zero session after a failed
// CREATE_SESSION.
Session41 openSession(CLIENT *clnt, const std::string &owner, uint64_t verifier) {
    Session41 s;
    Compound ex;
    ex.exchangeId(owner, verifier);
    std::unique_ptr<Reply41> r = send(clnt, ex);
    EXPECT_EQ(r->rpc, RPC_SUCCESS);
    if (r->rpc != RPC_SUCCESS || r->count() != 1 || r->statusAt(0) != NFS4_OK) {
        ADD_FAILURE() << "EXCHANGE_ID failed";
        return s;
    }
    s.clientId = clientIdOf(*r, 0);
    s.csSequence = eirSequenceOf(*r, 0);
    Compound cs;
    cs.createSession(s.clientId, s.csSequence);
    r = send(clnt, cs);
    if (r->rpc != RPC_SUCCESS || r->count() != 1 || r->statusAt(0) != NFS4_OK) {
        ADD_FAILURE() << "CREATE_SESSION failed";
        return s;
    }
    s.id = sessionOf(*r, 0);
    // The server has used up this sequence number. Sending it again would count as a retry of the
    // same CREATE_SESSION and not ask for a second session.
    s.csSequence++;
    return s;
}

std::string hexOfSession(const SessionBytes &s) {
    return hexBytes(std::string((const char *)s.data(), s.size()));
}
