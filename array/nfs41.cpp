/* NFS version 4 minor version 1: NULL and COMPOUND.
 *
 * A COMPOUND's operations are decoded one by one in their standard shapes
 * (no record of 128 inline slots), and run in order up to and including
 * the first that fails. An operation number outside the protocol gets an
 * OP_ILLEGAL result with NFS4ERR_OP_ILLEGAL; arguments that do not decode
 * get NFS4ERR_BADXDR; an operation that needs a session and does not
 * follow SEQUENCE gets NFS4ERR_OP_NOT_IN_SESSION. In a session, the
 * result that makes the reply exceed the session's ca_maxresponsesize
 * (or, for a reply to be cached, ca_maxresponsesize_cached) is replaced
 * by NFS4ERR_REP_TOO_BIG (_TO_CACHE), and the reply cache keeps what
 * sa_cachethis asks for. The call record has one
 * line per COMPOUND, written once it has run, with each operation's
 * arguments and the status it answered (null for those not reached). */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "json.h"
#include "nfs41_compound.h"
#include "nfs41_names.h"
#include "rpc_codes.h"
#include "xdr_io.h"

namespace {

/* Operations decoded per COMPOUND at most; a longer one is refused. */
constexpr uint32_t kDecodeLimit = 1024;

/* The arguments of one COMPOUND, as far as they decode. */
struct CompoundCall41 {
    utf8str_cs tag;
    uint32_t minorversion;
    uint32_t count;   /* operations announced */
    uint32_t decoded; /* entries of ops holding (parts of) arguments */
    uint32_t usable;  /* operations decoded whole, from the first */
    nfs_argop4 *ops;
    uint32_t capacity;
    /* Why decoding stopped at `usable` before count: the number read lies
     * outside the protocol, or the arguments did not decode. */
    uint32_t stopOp;
    bool_t stopIllegal;
};

bool knownOpNumber(uint32_t op) {
    return nfs41OpName(op) != nullptr && op != OP_ILLEGAL;
}

bool_t freeCall(XDR *xdrs, CompoundCall41 *c) {
    xdr_utf8str_cs(xdrs, &c->tag);
    for (uint32_t i = 0; i < c->decoded; i++)
        xdr_nfs_argop4(xdrs, &c->ops[i]);
    free(c->ops);
    c->ops = nullptr;
    c->decoded = c->capacity = 0;
    return TRUE;
}

/* Of the XDR routines' own type (a C++ routine called through xdrproc_t
 * must be one): the record is the first variable argument. */
bool_t xdr_compound_call(XDR *xdrs, ...) {
    va_list ap;
    va_start(ap, xdrs);
    CompoundCall41 *c = va_arg(ap, CompoundCall41 *);
    va_end(ap);
    if (xdrs->x_op == XDR_FREE)
        return freeCall(xdrs, c);
    if (xdrs->x_op != XDR_DECODE)
        return FALSE;
    if (!xdr_utf8str_cs(xdrs, &c->tag) || !xdr_uint32_t(xdrs, &c->minorversion) ||
        !xdr_uint32_t(xdrs, &c->count))
        return FALSE;
    uint32_t wanted = c->count < kDecodeLimit ? c->count : kDecodeLimit;
    for (uint32_t i = 0; i < wanted; i++) {
        u_int at = xdr_getpos(xdrs);
        uint32_t op;
        if (!xdr_uint32_t(xdrs, &op))
            return FALSE; /* the message ends before the operations do */
        if (!knownOpNumber(op)) {
            c->stopOp = op;
            c->stopIllegal = TRUE;
            return TRUE;
        }
        if (c->decoded == c->capacity) {
            uint32_t more = c->capacity == 0 ? 16 : c->capacity * 2;
            void *grown = realloc(c->ops, more * sizeof(nfs_argop4));
            if (grown == nullptr)
                return FALSE;
            c->ops = (nfs_argop4 *)grown;
            memset(c->ops + c->capacity, 0, (more - c->capacity) * sizeof(nfs_argop4));
            c->capacity = more;
        }
        xdr_setpos(xdrs, at);
        /* Counted first: the free direction also releases a partial one. */
        c->decoded++;
        if (!xdr_nfs_argop4(xdrs, &c->ops[i])) {
            c->stopOp = op;
            c->stopIllegal = FALSE;
            return TRUE;
        }
        c->usable++;
    }
    return TRUE;
}

/* The tag's length fits in the message (the decoder would allocate it). */
bool compoundArgsFit(const uint8_t *data, size_t len) {
    WireReader r{data, len};
    std::string tag;
    return r.opaque(tag, len);
}

std::string callJson(const void *p) {
    const CompoundCall41 &c = *(const CompoundCall41 *)p;
    return JsonObject()
        .str("tag", textOf(c.tag))
        .num("minorversion", c.minorversion)
        .num("count", c.count)
        .text();
}

/* The record of one operation: number, name, arguments, status. */
std::string opRecord(uint32_t op, const nfs_argop4 *arg, const char *status) {
    const char *name = nfs41OpName(op);
    JsonObject o;
    o.num("op", op);
    if (name != nullptr)
        o.str("name", name);
    else
        o.null("name");
    const OpDef41 *def = arg != nullptr ? findOp41(op) : nullptr;
    if (arg == nullptr)
        o.null("args");
    else
        o.raw("args", def != nullptr && def->argsJson != nullptr ? def->argsJson(*arg) : "{}");
    return o.raw("status", status).text();
}

/* The failure result of an operation: its status, the rest empty. */
void failResult(nfs_resop4 &res, nfsstat4 status) {
    setResultStatus(res, status);
    if (wire_value(res.resop) == OP_VAAI_EXTENSION)
        res.nfs_resop4_u.opvaai_extension.allocation_type = ALLOC_UNKNOWN;
}

/* Checks that come before the operation itself. */
nfsstat4 precheck(const Compound41 &c, uint32_t index, uint32_t op, const OpDef41 *def) {
    if (op == OP_SEQUENCE)
        return index == 0 ? NFS4_OK : NFS4ERR_SEQUENCE_POS;
    if (index == 0) {
        if (def == nullptr || !def->sessionless)
            return NFS4ERR_OP_NOT_IN_SESSION;
        if (c.opCount > 1)
            return NFS4ERR_NOT_ONLY_OP;
    }
    if (def == nullptr)
        return NFS4ERR_NOTSUPP;
    if (op == OP_BIND_CONN_TO_SESSION && index > 0)
        return NFS4ERR_NOT_ONLY_OP; /* only ever alone (RFC 5661 18.34.3) */
    return NFS4_OK;
}

enum class Next { Go, Stop, Abandon };

/* A fault rule naming this operation: a status it answers, or a
 * misbehaviour of the whole reply. */
Next applyOpFault(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res, nfsstat4 &status) {
    CallEnv &env = c.env;
    uint32_t op = wire_value(arg.argop);
    std::optional<FaultRule> rule = env.sim.faults.takeOp(env.prog, env.vers, env.proc, op);
    if (!rule)
        return Next::Go;
    switch (rule->action) {
    case FaultAction::Status:
        status = (nfsstat4)rule->value;
        failResult(res, status);
        /* Answered as a failure of the server's own would be: it uses up
         * the csa_sequence it came with. */
        if (op == OP_CREATE_SESSION) {
            const CREATE_SESSION4args &a = arg.nfs_argop4_u.opcreate_session;
            c.state.failCreateSession(a.csa_clientid, a.csa_sequence, status);
        }
        return Next::Stop;
    case FaultAction::Close:
    case FaultAction::Reset:
    case FaultAction::NoReply:
    case FaultAction::Rpc:
        env.lateFault = rule;
        return Next::Abandon;
    case FaultAction::Malformed:
        setMalformed(env, (MalformedKind)rule->value);
        return Next::Go;
    case FaultAction::AllocType:
        env.forcedAllocType = rule->value;
        return Next::Go;
    case FaultAction::MaxOps:
        env.grantedMaxOps = rule->value;
        return Next::Go;
    case FaultAction::Slots:
        env.slotLimit = rule->value;
        return Next::Go;
    case FaultAction::Delay:
    case FaultAction::CloseAfter:
    case FaultAction::ResetAfter:
    case FaultAction::Trickle:
    case FaultAction::Dup:
    case FaultAction::Stray:
    case FaultAction::Endless:
        env.lateFault = rule; /* the reply's shape, once it is made */
        return Next::Go;
    case FaultAction::NoAttrs:
    case FaultAction::BigPort:
        return Next::Go; /* nothing of NFSv4.1 */
    }
    return Next::Go;
}

/* The COMPOUND reply's status, tag and result count. */
std::string replyHeader(nfsstat4 status, const utf8str_cs &tag, uint32_t count) {
    std::string reply;
    put32(reply, status);
    put32(reply, tag.utf8string_len);
    reply.append(tag.utf8string_val ? tag.utf8string_val : "", tag.utf8string_len);
    reply.append((4 - tag.utf8string_len % 4) % 4, '\0');
    put32(reply, count);
    return reply;
}

/* Where a reply of size bytes (RPC header included) exceeds what the
 * session was granted: for any reply, or for one to be cached. */
nfsstat4 replyLimit(const Compound41 &c, size_t size) {
    if (size > c.fore.maxResponseSize)
        return NFS4ERR_REP_TOO_BIG;
    if (c.cacheThis && size > c.fore.maxResponseSizeCached)
        return NFS4ERR_REP_TOO_BIG_TO_CACHE;
    return NFS4_OK;
}

/* What a retry of the slot's request gets. With sa_cachethis false only
 * SEQUENCE's result is kept, and the next operation answers
 * NFS4ERR_RETRY_UNCACHED_REP (RFC 5661 2.10.6.1.3); a next operation
 * that never ran as one (undecoded, outside the protocol, not served)
 * keeps its own answer. */
void cacheReply(Compound41 &c, const CompoundCall41 &call, const std::string &reply,
                const std::string &record, const std::string &results, size_t sequenceEnd,
                const std::vector<std::string> &records, bool secondRan) {
    if (c.cacheThis || records.size() < 2 || !secondRan) {
        c.state.finishSequence(c.session, c.slot, reply, record);
        return;
    }
    const nfs_argop4 &second = call.ops[1];
    nfs_resop4 res;
    memset(&res, 0, sizeof res);
    res.resop = second.argop;
    failResult(res, NFS4ERR_RETRY_UNCACHED_REP);
    std::string uncached = replyHeader(NFS4ERR_RETRY_UNCACHED_REP, call.tag, 2);
    uncached.append(results, 0, sequenceEnd);
    xdrAppend(uncached, xdrProc(xdr_nfs_resop4), &res);
    std::string status = std::to_string(NFS4ERR_RETRY_UNCACHED_REP);
    std::string ops =
        "[" + records[0] + "," + opRecord(wire_value(second.argop), &second, status.c_str()) + "]";
    c.state.finishSequence(c.session, c.slot, uncached, ops);
}

/* A reply that contradicts its request, sent after the true one was kept
 * in the slot's reply cache (the request ran and used its value). */
void spoilSequence(CallEnv &env, const CompoundCall41 &call, MalformedKind kind) {
    const size_t resultsAt = 4 + 4 + (call.tag.utf8string_len + 3) / 4 * 4 + 4;
    if (kind == MalformedKind::SeqRefused) {
        std::string reply = env.results.substr(0, resultsAt - 4);
        put32(reply, 1);
        put32(reply, OP_SEQUENCE);
        put32(reply, NFS4ERR_BADSESSION);
        memset(&reply[0], 0, 4); /* the COMPOUND's status: NFS4_OK */
        env.results = reply;
    } else if (kind == MalformedKind::SeqStale) {
        /* resop, sr_status, the 16-byte session ID, then sr_sequenceid */
        const size_t at = resultsAt + 4 + 4 + 16;
        if (env.results.size() >= at + 4) {
            uint32_t v = 0;
            for (int i = 0; i < 4; i++)
                v = v << 8 | (uint8_t)env.results[at + i];
            v--;
            for (int i = 0; i < 4; i++)
                env.results[at + i] = (char)(v >> (24 - 8 * i));
        }
    }
}

bool compoundRun(CallEnv &env, void *p) {
    const CompoundCall41 &call = *(const CompoundCall41 *)p;
    Nfs41State &state = *env.sim.nfs41;
    state.expire();
    Compound41 c(env, state);
    c.opCount = call.count;
    /* The accepted RPC header and the COMPOUND's own words before the results. */
    const size_t headerSize = 24 + replyHeader(NFS4_OK, call.tag, 0).size();

    std::string results;
    std::vector<std::string> records;
    size_t sequenceEnd = 0;
    bool secondRan = false;
    uint32_t answered = 0;
    nfsstat4 status = NFS4_OK;
    if (call.minorversion != 1)
        status = NFS4ERR_MINOR_VERS_MISMATCH;
    for (uint32_t i = 0; status == NFS4_OK && i < call.count; i++) {
        c.opIndex = i;
        nfs_resop4 res;
        memset(&res, 0, sizeof res);
        if (call.count > kDecodeLimit || i >= call.usable) {
            /* Not run: too many operations, or the first that did not decode. */
            uint32_t op = i < call.usable ? wire_value(call.ops[i].argop) : call.stopOp;
            if (call.count > kDecodeLimit)
                status = NFS4ERR_TOO_MANY_OPS;
            else
                status = call.stopIllegal ? NFS4ERR_OP_ILLEGAL : NFS4ERR_BADXDR;
            res.resop = status == NFS4ERR_OP_ILLEGAL ? OP_ILLEGAL : (nfs_opnum4)op;
            failResult(res, status);
            xdrAppend(results, xdrProc(xdr_nfs_resop4), &res);
            records.push_back(opRecord(op, nullptr, std::to_string(status).c_str()));
            answered++;
            break;
        }
        const nfs_argop4 &arg = call.ops[i];
        uint32_t op = wire_value(arg.argop);
        res.resop = arg.argop;
        size_t start = results.size();
        Next next = applyOpFault(c, arg, res, status);
        if (next == Next::Abandon)
            break;
        if (next == Next::Go) {
            const OpDef41 *def = findOp41(op);
            status = precheck(c, i, op, def);
            if (status == NFS4_OK)
                status = def->run(c, arg, res);
            else
                failResult(res, status);
            secondRan = secondRan || (i == 1 && def != nullptr);
        }
        if (c.replay) {
            env.results = c.replayReply;
            env.recordArgs = JsonObject()
                                 .str("tag", textOf(call.tag))
                                 .num("minorversion", call.minorversion)
                                 .boolean("replay", true)
                                 .raw("ops", c.replayRecord)
                                 .text();
            return true;
        }
        if (c.rawResult) {
            results += *c.rawResult;
            c.rawResult.reset();
        } else if (!xdrAppend(results, xdrProc(xdr_nfs_resop4), &res)) {
            fprintf(stderr, "veltra-array: result of operation %u does not encode\n", op);
            memset(&res.nfs_resop4_u, 0, sizeof res.nfs_resop4_u);
            failResult(res, status = NFS4ERR_SERVERFAULT);
            xdrAppend(results, xdrProc(xdr_nfs_resop4), &res);
        }
        nfsstat4 limit =
            c.inSession && i > 0 ? replyLimit(c, headerSize + results.size()) : NFS4_OK;
        if (limit != NFS4_OK) {
            /* Its result in place of what did not fit. */
            results.resize(start);
            memset(&res, 0, sizeof res);
            res.resop = arg.argop;
            failResult(res, status = limit);
            xdrAppend(results, xdrProc(xdr_nfs_resop4), &res);
        }
        if (i == 0)
            sequenceEnd = results.size();
        records.push_back(opRecord(op, &arg, std::to_string(status).c_str()));
        answered++;
    }
    for (uint32_t i = (uint32_t)records.size(); i < call.usable; i++)
        records.push_back(opRecord(wire_value(call.ops[i].argop), &call.ops[i], "null"));

    bool tooMany = env.malformed && *env.malformed == MalformedKind::ResultCount;
    bool noResults = env.malformed && *env.malformed == MalformedKind::NoResults;
    std::string reply = replyHeader(status, call.tag,
                                    tooMany     ? kMaxOps41 + 1
                                    : noResults ? 0
                                                : answered);
    env.lenOffset = 4; /* the tag's length */
    if (!noResults)
        reply += results;
    env.results = reply;

    std::string ops = "[";
    for (size_t i = 0; i < records.size(); i++)
        ops += (i ? "," : "") + records[i];
    ops += "]";
    env.recordArgs = JsonObject()
                         .str("tag", textOf(call.tag))
                         .num("minorversion", call.minorversion)
                         .num("status", status)
                         .boolean("replay", false)
                         .raw("ops", ops)
                         .text();
    if (c.inSession) {
        std::vector<std::string> ran(records.begin(), records.begin() + answered);
        cacheReply(c, call, reply, ops, results, sequenceEnd, ran, secondRan);
    }
    if (c.inSession && env.malformed)
        spoilSequence(env, call, *env.malformed);
    return true;
}

/* A status fault on the COMPOUND itself: its first operation answers it. */
bool compoundStatus(CallEnv &env, void *p, uint32_t status) {
    const CompoundCall41 &call = *(const CompoundCall41 *)p;
    std::string reply = replyHeader((nfsstat4)status, call.tag, call.usable == 0 ? 0 : 1);
    if (call.usable != 0) {
        nfs_resop4 res;
        memset(&res, 0, sizeof res);
        res.resop = call.ops[0].argop;
        failResult(res, (nfsstat4)status);
        xdrAppend(reply, xdrProc(xdr_nfs_resop4), &res);
    }
    env.results = reply;
    return true;
}

const ProcDef kNfs4Procs[] = {
    {NFSPROC4_NULL, xdrProc(xdr_void), 0, emptyArgsJson, runVoid, nullptr, nullptr},
    {NFSPROC4_COMPOUND, xdrProc(xdr_compound_call), sizeof(CompoundCall41), callJson, compoundRun,
     compoundStatus, compoundArgsFit, true},
};

} // namespace

char *Compound41::hold(const std::string &bytes) {
    keep.push_back(bytes);
    return keep.back().data();
}

const OpDef41 *findOp41(uint32_t op) {
    /* Operations 0 to OP_REMOVEXATTR by number; the vendor's apart. */
    static const std::vector<const OpDef41 *> byNumber = [] {
        std::vector<const OpDef41 *> t(OP_REMOVEXATTR + 1, nullptr);
        for (size_t i = 0; i < kSessionOpCount41; i++)
            t.at(kSessionOps41[i].op) = &kSessionOps41[i];
        for (size_t i = 0; i < kFileOpCount41; i++)
            t.at(kFileOps41[i].op) = &kFileOps41[i];
        return t;
    }();
    if (op < byNumber.size())
        return byNumber[op];
    return op == OP_VAAI_EXTENSION ? &kVendorOp41 : nullptr;
}

const ProgramDef NFS_V4_PROGRAM = {NFS_PROGRAM_NUMBER, 4, kNfs4Procs, std::size(kNfs4Procs)};
