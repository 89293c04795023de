/* The NFSv4.1 client state over a whole run of host calls (start,
 * primitives, end, a second start, end, the last release; see
 * nfs41_stateful_run.h): the array's replies come from the input, one
 * record-marked reply after another, for every call on every RPC client
 * the plug-in makes, decoded by the plug-in's own reply decoder. So the
 * start's second pass, evictions and registrations anew, RECLAIM_COMPLETE
 * failures, re-establishment and the resend, DESTROY_CLIENTID and its
 * retry are all reached by what the replies say.
 *
 * Every run's calls are checked for what an array relies on; a run that
 * breaks one aborts:
 *  - one EXCHANGE_ID per client owner and client record: a second one for
 *    the same owner only once its registration failed (no successful
 *    reply), or once the client ID it gave is no longer in use: refused
 *    (NFS4ERR_CLID_INUSE, NFS4ERR_STALE_CLIENTID or NFS4ERR_SEQ_MISORDERED
 *    as the status of a CREATE_SESSION under it, or of the
 *    RECLAIM_COMPLETE that completes its session: the plug-in evicts the
 *    record on these, and on nothing else) with no session created under
 *    it since, or destroyed with DESTROY_CLIENTID;
 *  - CREATE_SESSION of a client sends the sequence its EXCHANGE_ID gave,
 *    then each next one the same (after a call without a reply) or one more;
 *  - per session and slot, SEQUENCE values the same (sent again) or one more,
 *    until a reply says the session is lost or it is destroyed;
 *  - every session created is destroyed, or a reply said it was lost;
 *  - every client registered is destroyed, or a reply said the array no
 *    longer knows it.
 *
 * Input: kPlanBytes of plan, then the replies. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "compound41.h"
#include "nfs41_client.h"
#include "nfs41_stateful_run.h"
#include "rpc_reply.h"

namespace {

struct Stream {
    const uint8_t *data = nullptr;
    size_t len = 0, pos = 0;
    std::vector<char> record;
};
Stream gStream;

uint32_t word_at(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The next whole record; false at the end of the input or inside a record. */
bool next_record(Stream &s) {
    s.record.clear();
    for (;;) {
        if (s.len - s.pos < 4) {
            s.pos = s.len;
            return false;
        }
        uint32_t mark = word_at(s.data + s.pos);
        s.pos += 4;
        size_t size = mark & 0x7FFFFFFFu;
        if (size > s.len - s.pos) {
            s.pos = s.len;
            return false;
        }
        s.record.insert(s.record.end(), s.data + s.pos, s.data + s.pos + size);
        s.pos += size;
        if (mark & 0x80000000u)
            return true;
    }
}

/* ---- the run's record and its checks ---- */

bool is_loss(int32_t s) {
    return s == NFS4ERR_BADSESSION || s == NFS4ERR_DEADSESSION || s == NFS4ERR_STALE_CLIENTID ||
           s == NFS4ERR_EXPIRED;
}

[[noreturn]] void violated(const char *what) {
    fprintf(stderr, "NFSv4.1 run broke an invariant: %s\n", what);
    abort();
}

using SessionKey = std::pair<uint64_t, uint64_t>; /* client ID's two words, session number */

SessionKey key_of(const sessionid4 &id) {
    return {(uint64_t)id.clientid.clientid << 32 | id.clientid.server_verifier, id.sessionid};
}
uint64_t key_of(const clientid4 &id) {
    return (uint64_t)id.clientid << 32 | id.server_verifier;
}

/* The client record of one owner: the client ID its last successful
 * EXCHANGE_ID gave, while that is in use. */
struct OwnerRecord {
    bool inUse = false;
    uint64_t client = 0;
    bool refused = false; /* the array refused it; the plug-in evicts it */
};

std::string owner_of(const EXCHANGE_ID4args &ex) {
    const auto &id = ex.eia_clientowner.co_ownerid;
    return std::string(id.co_ownerid_val, id.co_ownerid_len);
}

struct RunRecord {
    std::map<std::string, OwnerRecord> owners;
    std::map<uint64_t, std::string> ownerOfClient;
    std::map<uint64_t, uint32_t> nextCsa; /* per client: what the last CREATE_SESSION sent */
    std::map<uint64_t, bool> csaFresh;    /* an EXCHANGE_ID reply set it since */
    std::map<std::pair<SessionKey, uint32_t>, uint32_t> slotSeq;
    std::set<SessionKey> created, destroyed, lost;
    std::set<uint64_t> registered, clientsDestroyed, clientsForgotten;

    void clear() { *this = RunRecord(); }

    void request(const COMPOUND4args &a) {
        for (u_int i = 0; i < a.argarray.argarray_len; i++) {
            const nfs_argop4 &op = a.argarray.argarray_val[i];
            switch (wire_value(op.argop)) {
            case OP_EXCHANGE_ID: {
                const OwnerRecord &rec = owners[owner_of(op.nfs_argop4_u.opexchange_id)];
                if (rec.inUse && !rec.refused) {
                    fprintf(stderr, "client ID %llx still in use\n",
                            (unsigned long long)rec.client);
                    violated("a second EXCHANGE_ID for an owner whose client record is in use");
                }
                break;
            }
            case OP_CREATE_SESSION: {
                const CREATE_SESSION4args &c = op.nfs_argop4_u.opcreate_session;
                uint64_t k = key_of(c.csa_clientid);
                auto it = nextCsa.find(k);
                if (it != nextCsa.end()) {
                    bool fresh = csaFresh[k];
                    if (fresh && c.csa_sequence != it->second)
                        violated("CREATE_SESSION not with the sequence EXCHANGE_ID gave");
                    if (!fresh && c.csa_sequence != it->second && c.csa_sequence != it->second + 1)
                        violated("CREATE_SESSION sequence not the same or the next");
                }
                nextCsa[k] = c.csa_sequence;
                csaFresh[k] = false;
                break;
            }
            case OP_SEQUENCE: {
                const SEQUENCE4args &s = op.nfs_argop4_u.opsequence;
                auto k = std::make_pair(key_of(s.sa_sessionid), s.sa_slotid);
                auto it = slotSeq.find(k);
                /* Once the array has said the session is gone, or it was
                 * destroyed, what is sent on it is refused anyway. */
                if (it != slotSeq.end() && !lost.count(k.first) && !destroyed.count(k.first) &&
                    s.sa_sequenceid != it->second && s.sa_sequenceid != it->second + 1) {
                    fprintf(stderr, "session %llx:%llx slot %u: %u after %u\n",
                            (unsigned long long)k.first.first, (unsigned long long)k.first.second,
                            (unsigned)s.sa_slotid, (unsigned)s.sa_sequenceid, (unsigned)it->second);
                    violated("SEQUENCE value on a slot neither the same nor the next");
                }
                slotSeq[k] = s.sa_sequenceid;
                break;
            }
            case OP_DESTROY_SESSION:
                destroyed.insert(key_of(op.nfs_argop4_u.opdestroy_session.dsa_sessionid));
                break;
            case OP_DESTROY_CLIENTID: {
                uint64_t k = key_of(op.nfs_argop4_u.opdestroy_clientid.dca_clientid);
                clientsDestroyed.insert(k);
                if (OwnerRecord *rec = record_of(k))
                    rec->inUse = false;
                break;
            }
            }
        }
    }

    /* The owner's record while it holds client ID k. */
    OwnerRecord *record_of(uint64_t k) {
        auto owner = ownerOfClient.find(k);
        if (owner == ownerOfClient.end())
            return nullptr;
        OwnerRecord &rec = owners[owner->second];
        return rec.inUse && rec.client == k ? &rec : nullptr;
    }

    /* How the plug-in reads the making of a session under client ID k:
     * a refusal of the client ID evicts its record (and a new one is
     * registered); a session made keeps it in use. */
    void session_made_or_refused(uint64_t k, int32_t status) {
        OwnerRecord *rec = record_of(k);
        if (rec == nullptr)
            return;
        if (client_id_refused(status))
            rec->refused = true;
        else if (status == NFS4_OK)
            rec->refused = false;
    }

    /* RECLAIM_COMPLETE behind the SEQUENCE of a new session: the status
     * the plug-in takes as the session's (a reply that contradicts its
     * request, a refused SEQUENCE, else the RECLAIM_COMPLETE's own). */
    void reclaim_complete(const COMPOUND4args &a, const COMPOUND4res &r, uint64_t k) {
        SequenceCheck check = check_sequence_result(a, r);
        int32_t status;
        if (check.verdict == SequenceVerdict::Contradicted)
            status = NFS4ERR_SERVERFAULT;
        else if (check.verdict == SequenceVerdict::Refused || check.status != NFS4_OK)
            status = check.status;
        else if (const nfs_resop4 *done = compound_result(r, 1, OP_RECLAIM_COMPLETE))
            status = compound_result_status(*done);
        else
            status = wire_value(r.status) != NFS4_OK ? wire_value(r.status) : NFS4ERR_SERVERFAULT;
        if (client_id_refused(status))
            session_made_or_refused(k, status);
    }

    void reply(const COMPOUND4args &a, const COMPOUND4res &r) {
        const SessionKey *on = nullptr;
        SessionKey seqKey;
        if (a.argarray.argarray_len > 0 &&
            wire_value(a.argarray.argarray_val[0].argop) == OP_SEQUENCE) {
            seqKey = key_of(a.argarray.argarray_val[0].nfs_argop4_u.opsequence.sa_sessionid);
            on = &seqKey;
            if (r.resarray.resarray_len == 0 && is_loss(wire_value(r.status)))
                lost.insert(seqKey);
            if (a.argarray.argarray_len == 2 &&
                wire_value(a.argarray.argarray_val[1].argop) == OP_RECLAIM_COMPLETE)
                reclaim_complete(a, r, seqKey.first);
        }
        /* CREATE_SESSION's status as the plug-in reads it: its result's,
         * or the COMPOUND's when there is no result of that operation. */
        if (a.argarray.argarray_len > 0 &&
            wire_value(a.argarray.argarray_val[0].argop) == OP_CREATE_SESSION) {
            const nfs_resop4 *first =
                r.resarray.resarray_len > 0 ? r.resarray.resarray_val[0] : nullptr;
            int32_t status = wire_value(r.status);
            if (first != nullptr && wire_value(first->resop) == OP_CREATE_SESSION)
                memcpy(&status, &first->nfs_resop4_u, sizeof status);
            else if (status == NFS4_OK)
                status = NFS4ERR_SERVERFAULT; /* no result of it is no success */
            uint64_t k =
                key_of(a.argarray.argarray_val[0].nfs_argop4_u.opcreate_session.csa_clientid);
            if (status == NFS4ERR_STALE_CLIENTID || status == NFS4ERR_EXPIRED)
                clientsForgotten.insert(k);
            session_made_or_refused(k, status);
        }
        for (u_int i = 0; i < r.resarray.resarray_len; i++) {
            const nfs_resop4 *res = r.resarray.resarray_val[i];
            if (res == nullptr)
                continue;
            int32_t status;
            memcpy(&status, &res->nfs_resop4_u, sizeof status);
            if (is_loss(status) && on != nullptr)
                lost.insert(*on);
            if (i >= a.argarray.argarray_len)
                continue;
            uint32_t asked = wire_value(a.argarray.argarray_val[i].argop);
            if (status == NFS4ERR_STALE_CLIENTID || status == NFS4ERR_EXPIRED) {
                if (asked == OP_CREATE_SESSION)
                    clientsForgotten.insert(key_of(
                        a.argarray.argarray_val[i].nfs_argop4_u.opcreate_session.csa_clientid));
                else if (on != nullptr)
                    clientsForgotten.insert(on->first);
            }
            if (status != NFS4_OK || (uint32_t)wire_value(res->resop) != asked)
                continue;
            if (asked == OP_EXCHANGE_ID) {
                const EXCHANGE_ID4resok &ok =
                    res->nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
                uint64_t k = key_of(ok.eir_clientid);
                registered.insert(k);
                std::string owner = owner_of(a.argarray.argarray_val[i].nfs_argop4_u.opexchange_id);
                owners[owner] = {true, k, false};
                ownerOfClient[k] = owner;
                nextCsa[k] = ok.eir_sequenceid;
                csaFresh[k] = true;
            } else if (asked == OP_CREATE_SESSION) {
                /* An ID seen before names a new session now: its slots
                 * start again and it is to be destroyed again. */
                SessionKey k = key_of(res->nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u
                                          .csr_resok4.csr_sessionid);
                created.insert(k);
                destroyed.erase(k);
                lost.erase(k);
                for (auto it = slotSeq.begin(); it != slotSeq.end();)
                    it = it->first.first == k ? slotSeq.erase(it) : std::next(it);
            }
        }
    }

    void check_end() const {
        for (const SessionKey &s : created)
            if (!destroyed.count(s) && !lost.count(s) && !clientsForgotten.count(s.first))
                violated("a session created and never destroyed");
        for (uint64_t c : registered)
            if (!clientsDestroyed.count(c) && !clientsForgotten.count(c))
                violated("a client registered and never destroyed");
    }
};
RunRecord gRun;

/* ---- the array's CLIENT ---- */

enum clnt_stat array_call(CLIENT *clnt, rpcproc_t, xdrproc_t xargs, void *argsp, xdrproc_t xres,
                          void *resp, struct timeval) {
    struct rpc_err *err = (struct rpc_err *)clnt->cl_private;
    memset(err, 0, sizeof *err);
    bool compound = xargs == (xdrproc_t)xdr_COMPOUND4args;
    if (xdr_sizeof(xargs, argsp) == 0) {
        err->re_status = RPC_CANTENCODEARGS;
        return err->re_status;
    }
    if (compound)
        gRun.request(*(const COMPOUND4args *)argsp);
    if (!next_record(gStream)) {
        err->re_status = RPC_TIMEDOUT;
        return err->re_status;
    }
    uint32_t xid = gStream.record.size() >= 4 ? word_at((const uint8_t *)gStream.record.data()) : 0;
    decode_rpc_reply(gStream.record.data(), gStream.record.size(), xid, clnt->cl_auth, xres, resp,
                     err);
    if (err->re_status == RPC_SUCCESS && compound && xres == (xdrproc_t)xdr_COMPOUND4res)
        gRun.reply(*(const COMPOUND4args *)argsp, *(const COMPOUND4res *)resp);
    return err->re_status;
}

void array_abort(CLIENT *) {}
void array_geterr(CLIENT *clnt, struct rpc_err *err) {
    *err = *(struct rpc_err *)clnt->cl_private;
}
bool_t array_freeres(CLIENT *, xdrproc_t xres, void *resp) {
    xdr_free(xres, (char *)resp);
    return TRUE;
}
void array_destroy(CLIENT *clnt) {
    delete (struct rpc_err *)clnt->cl_private;
    delete clnt;
}
bool_t array_control(CLIENT *, u_int, void *) {
    return FALSE;
}
/* VELTRA_FUZZ_ECHO=1 shows the plug-in's lines, for reading a finding. */
void echo(const char *fmt, va_list args) {
    vfprintf(stderr, fmt, args);
}

CLIENT::clnt_ops gArrayOps = {array_call,    array_abort,   array_geterr,
                              array_freeres, array_destroy, array_control};

} // namespace

CLIENT *make_array_client() {
    CLIENT *c = new CLIENT;
    memset(c, 0, sizeof *c);
    c->cl_ops = &gArrayOps;
    c->cl_private = (caddr_t) new rpc_err();
    c->cl_auth = authnone_create();
    return c;
}

extern "C" CLIENT *__wrap__Z16ClntCreateWithinPKcmmPiii(const char *, unsigned long, unsigned long,
                                                        int *in_sock, bool_t, int) {
    *in_sock = -1;
    return make_array_client();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kPlanBytes)
        return 0;
    gStream.data = data + kPlanBytes;
    gStream.len = size - kPlanBytes;
    gStream.pos = 0;
    gRun.clear();
    static const VixDiskLibGenericLogFunc sink =
        getenv("VELTRA_FUZZ_ECHO") != nullptr ? echo : pluginLog; /* the release clears it */
    run_plan(data, sink);
    gRun.check_end();
    return 0;
}
