/*
 * Answers RPC calls in process: the CLIENT inside a ScriptedCompoundClient carries a table of the
 * functions below, and cl_private leads each call back to its object. A call runs the hook,
 * test-encodes the arguments, records the request, builds an all-success reply, lets the next
 * script entry alter it, and passes the result through XDR into the caller's structure. One lock
 * covers recording and taking the script entry; tests touch calls and script without it, so they
 * must do that while no request is running.
 */
#include "scripted_compound.h"

#include <string.h>

#include <mutex>
#include <vector>

namespace {

/* Requests on one session go out from several threads at once. */
std::mutex gScriptLock;

ScriptedCompoundClient &of(CLIENT *clnt) {
    return *static_cast<ScriptedCompoundClient *>(clnt->cl_private);
}

// XDR strings are counted, not NUL-terminated, so the length decides; a null pointer gives an
// empty string.
std::string text_of(const utf8string &s) {
    return s.utf8string_val != nullptr ? std::string(s.utf8string_val, s.utf8string_len) : "";
}

SentCompound record(const COMPOUND4args &args) {
    SentCompound sent;
    for (u_int i = 0; i < args.argarray.argarray_len; i++) {
        const nfs_argop4 &a = args.argarray.argarray_val[i];
        SentOp op;
        op.op = wire_value(a.argop);
        switch (op.op) {
        case OP_SEQUENCE:
            op.sequenceid = a.nfs_argop4_u.opsequence.sa_sequenceid;
            op.slotid = a.nfs_argop4_u.opsequence.sa_slotid;
            op.sessionid = a.nfs_argop4_u.opsequence.sa_sessionid;
            break;
        case OP_LOOKUP:
            op.text = text_of(a.nfs_argop4_u.oplookup.objname);
            break;
        case OP_OPEN:
            op.open = a.nfs_argop4_u.opopen;
            op.text = text_of(op.open.claim.open_claim4_u.file);
            // The struct copy is shallow: without this the record would keep a pointer into the
            // caller's request, which may be gone when a test looks.
            op.open.claim.open_claim4_u.file.utf8string_val = nullptr;
            break;
        case OP_CLOSE:
            op.close = a.nfs_argop4_u.opclose;
            break;
        case OP_PUTFH:
            op.handle.assign(a.nfs_argop4_u.opputfh.object.nfs_fh4_val,
                             a.nfs_argop4_u.opputfh.object.nfs_fh4_len);
            break;
        case OP_VAAI_EXTENSION: {
            const VAAI_EXTENSION4args &v = a.nfs_argop4_u.opvaai_extension;
            op.clone = v.clone;
            op.estats = v.estats;
            op.reserve = v.reserve_space;
            op.text = text_of(v.versioninfo);
            break;
        }
        default:
            break;
        }
        sent.push_back(op);
    }
    return sent;
}

// Runs the real encoder and throws the bytes away; the outcome is all that counts. xdr_sizeof
// returns 0 when the routine fails, and the spare 4 bytes still leave a buffer to encode into.
bool encodes(xdrproc_t xargs, void *argsp) {
    unsigned long size = xdr_sizeof(xargs, argsp);
    std::vector<char> bytes(size + 4);
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_ENCODE);
    bool ok = xargs(&xdrs, argsp, 0);
    xdr_destroy(&xdrs);
    return ok;
}

/* The reply record's bytes, decoded into resp by the caller's routine. */
bool deliver(ScriptedReply &reply, xdrproc_t xres, void *resp) {
    COMPOUND4res res;
    memset(&res, 0, sizeof res);
    res.status = (nfsstat4)reply.status;
    res.resarray.resarray_len = (u_int)reply.results.size();
    // The records are pointed to, not copied, so reply.results must not be resized before the
    // encoding is done. The bound keeps the writes inside the fixed array.
    for (size_t i = 0; i < reply.results.size() && i < NFS41_COMPOUND_MAX_OPS; i++)
        res.resarray.resarray_val[i] = &reply.results[i];
    unsigned long size = xdr_sizeof(XDRPROC(xdr_COMPOUND4res), &res);
    std::vector<char> bytes(size + 4);
    XDR enc;
    xdrmem_create(&enc, bytes.data(), (u_int)bytes.size(), XDR_ENCODE);
    bool ok = xdr_COMPOUND4res(&enc, &res);
    xdr_destroy(&enc);
    if (!ok)
        return false;
    XDR dec;
    // Limited to size rather than the padded buffer, so a decoder that wants more than was encoded
    // fails instead of reading the spare zeros.
    xdrmem_create(&dec, bytes.data(), (u_int)size, XDR_DECODE);
    ok = xres(&dec, resp, 0);
    xdr_destroy(&dec);
    return ok;
}

enum clnt_stat scripted_call(CLIENT *clnt, rpcproc_t proc, xdrproc_t xargs, void *argsp,
                             xdrproc_t xres, void *resp, struct timeval) {
    ScriptedCompoundClient &sc = of(clnt);
    // Called without the lock, so a hook that blocks its thread lets other requests arrive beside
    // it.
    if (sc.onCall)
        sc.onCall();
    // A request refused here is neither recorded nor charged against the script.
    if (proc != NFSPROC4_COMPOUND || !encodes(xargs, argsp))
        return RPC_CANTENCODEARGS;
    ScriptedReply reply;
    {
        std::lock_guard<std::mutex> held(gScriptLock);
        sc.calls.push_back(record(*(const COMPOUND4args *)argsp));
        // Use this reference under the lock alone: another thread's push_back may move the
        // elements.
        const SentCompound &request = sc.calls.back();
        reply = ScriptedReply::allOk(request);
        if (!sc.script.empty()) {
            Answer answer = sc.script.front();
            sc.script.pop_front();
            answer(request, reply);
        }
    }
    // The request stays recorded and its script entry spent, but resp is left untouched.
    if (reply.rpc != RPC_SUCCESS)
        return reply.rpc;
    return deliver(reply, xres, resp) ? RPC_SUCCESS : RPC_CANTDECODERES;
}

void scripted_abort(CLIENT *) {}
void scripted_geterr(CLIENT *, struct rpc_err *err) {
    memset(err, 0, sizeof *err);
}
bool_t scripted_freeres(CLIENT *, xdrproc_t xres, void *resp) {
    xdr_free(xres, (char *)resp);
    return TRUE;
}
void scripted_destroy(CLIENT *) {}
bool_t scripted_control(CLIENT *, u_int, void *) {
    return FALSE;
}

CLIENT::clnt_ops scripted_ops = {scripted_call,    scripted_abort,   scripted_geterr,
                                 scripted_freeres, scripted_destroy, scripted_control};

} // namespace

ScriptedReply ScriptedReply::allOk(const SentCompound &request) {
    ScriptedReply reply;
    reply.results.resize(request.size());
    for (size_t i = 0; i < request.size(); i++) {
        memset(&reply.results[i], 0, sizeof reply.results[i]);
        reply.results[i].resop = (nfs_opnum4)request[i].op;
        if (request[i].op == OP_SEQUENCE) {
            SEQUENCE4resok &ok = reply.results[i].nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4;
            ok.sr_sessionid = request[i].sessionid;
            ok.sr_sequenceid = request[i].sequenceid;
            ok.sr_slotid = request[i].slotid;
            ok.sr_highest_slotid = request[i].slotid;
            ok.sr_target_highest_slotid = request[i].slotid;
        }
    }
    return reply;
}

// Cuts off the results after position, as a COMPOUND stops at its first failure: failAt(0, s) on a
// two-operation request leaves one result.
void ScriptedReply::failAt(size_t position, int32_t s) {
    results.resize(position + 1);
    memcpy(&results[position].nfs_resop4_u, &s, sizeof s); /* every result begins with it */
    status = s;
}

ScriptedCompoundClient::ScriptedCompoundClient() {
    memset(&clnt, 0, sizeof clnt);
    clnt.cl_ops = &scripted_ops;
    // Ties the handle to this address: a copy of the object would still lead calls to the
    // original.
    clnt.cl_private = this;
}

// Throws std::out_of_range when call i was never made.
std::vector<int32_t> ScriptedCompoundClient::ops(size_t i) const {
    std::vector<int32_t> numbers;
    for (const SentOp &op : calls.at(i))
        numbers.push_back(op.op);
    return numbers;
}

std::vector<std::string> ScriptedCompoundClient::lookups(size_t i) const {
    std::vector<std::string> names;
    for (const SentOp &op : calls.at(i))
        if (op.op == OP_LOOKUP)
            names.push_back(op.text);
    return names;
}

Answer answer_rpc(enum clnt_stat rpc) {
    return [rpc](const SentCompound &, ScriptedReply &reply) { reply.rpc = rpc; };
}

Answer answer_fail_at(size_t position, int32_t status) {
    return [position, status](const SentCompound &, ScriptedReply &reply) {
        reply.failAt(position, status);
    };
}

namespace {
// Big-endian, as XDR wants it: 4096 (0x1000) gives six zero bytes, then 0x10 and 0x00.
void put64(char *at, uint64_t v) {
    for (int i = 0; i < 8; i++)
        at[i] = (char)(v >> (56 - 8 * i));
}
} // namespace

Answer answer_estats(uint64_t size, uint64_t used, uint32_t allocType) {
    return [size, used, allocType](const SentCompound &, ScriptedReply &reply) {
        VAAI_EXTENSION4res &v = reply.results.back().nfs_resop4_u.opvaai_extension;
        v.attributes.attrmask.bitmap4_len = 2;
        // Each bitmap word covers 32 attributes, so size (4) is bit 4 of word 0 and space used
        // (45) is bit 13 of word 1. The values follow in the same ascending order, 8 bytes each,
        // hence the length of 16.
        v.attributes.attrmask.bitmap4_val[0] = 1u << FATTR4_SIZE;
        v.attributes.attrmask.bitmap4_val[1] = 1u << (FATTR4_SPACE_USED - 32);
        v.attributes.attr_vals.attrlist4_len = 16;
        put64(v.attributes.attr_vals.attrlist4_val, size);
        put64(v.attributes.attr_vals.attrlist4_val + 8, used);
        v.allocation_type = (VixDiskLibNasPluginAllocType)allocType;
    };
}

void init_scripted_session(exNasPluginSession *session, CLIENT *clnt, char *fsType,
                           char *remoteIP, char *mountPoint, char *localMountPoint) {
    memset(session, 0, sizeof *session);
    session->magic = SESSION_MAGIC;
    session->clnt = clnt;
    session->fsType = fsType;
    session->remoteIP = remoteIP;
    session->remoteMountPoint = mountPoint;
    session->localMountPoint = localMountPoint;
    session->localMPLen = (int)strlen(localMountPoint);
    session->sequence_id = 1;
    session->sessionid = {{7, 8}, 0x0102030405060708ULL};
}
