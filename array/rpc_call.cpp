/* One RPC message in, one reply (or a deliberate misbehaviour) out. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <memory>
#include <vector>

#include "json.h"
#include "rpc_codes.h"
#include "rpc_server.h"
#include "xdr_io.h"

namespace {

constexpr uint32_t MSG_CALL = 0;
constexpr uint32_t MSG_REPLY = 1;
constexpr uint32_t REPLY_ACCEPTED = 0;
constexpr uint32_t REPLY_DENIED = 1;
constexpr uint32_t REJECT_RPC_MISMATCH = 0;
constexpr uint32_t REJECT_AUTH_ERROR = 1;
// The longest credential or verifier body the RPC standard allows: parseHeader accepts no more,
// and faults use it as the largest body that is still legal.
constexpr size_t MAX_AUTH_LEN = 400;
/* Where an accepted reply with an empty verifier keeps its words. */
constexpr size_t MSG_TYPE_AT = 4;
constexpr size_t REPLY_STAT_AT = 8;
constexpr size_t VERF_LEN_AT = 16;
// Offsets count from the xid at 0; the verifier's flavor lies at 12. Once addVerifierBody has put
// n bytes in, the accept status has moved to 20 + n.
constexpr size_t ACCEPT_STAT_AT = 20;

struct CallHeader {
    uint32_t xid = 0;
    uint32_t rpcvers = 0;
    uint32_t prog = 0;
    uint32_t vers = 0;
    uint32_t proc = 0;
    uint32_t credFlavor = 0;
    std::string principal;
};

/* Why a call is not run. */
enum class Refusal { None, RpcMismatch, ProgUnavail, ProgMismatch, ProcUnavail, GarbageArgs };

std::string acceptedHeader(uint32_t xid, uint32_t acceptStat) {
    std::string r;
    put32(r, xid);
    put32(r, MSG_REPLY);
    put32(r, REPLY_ACCEPTED);
    put32(r, AUTH_NONE); /* verifier */
    put32(r, 0);
    put32(r, acceptStat);
    return r;
}

// The six words of acceptedHeader. malform() takes this as the start of the results, which holds
// only while the verifier is empty.
constexpr size_t ACCEPTED_HEADER_LEN = 24;

/* An accepted reply, its verifier still empty. */
bool isAccepted(const std::string &reply) {
    WireReader r{(const uint8_t *)reply.data(), reply.size()};
    // Six words tell the shapes apart: an authentication refusal has only five and fails to read,
    // while a version refusal has six and is caught by its reply status.
    uint32_t w[6];
    for (uint32_t &v : w) {
        if (!r.u32(v))
            return false;
    }
    return w[2] == REPLY_ACCEPTED && w[4] == 0;
}

/* Gives an accepted reply with an empty AUTH_NONE verifier a body of n
 * bytes (n over 400 is an oversized one). */
void addVerifierBody(std::string &reply, uint32_t n) {
    // No padding is added, so n has to be a multiple of four (400 and 512 are) to keep the accept
    // status behind it on a word boundary.
    set32(reply, VERF_LEN_AT, n);
    reply.insert(ACCEPT_STAT_AT, std::string(n, '\x76'));
}

std::string deniedReply(uint32_t xid, uint32_t why, uint32_t detail) {
    std::string r;
    put32(r, xid);
    put32(r, MSG_REPLY);
    put32(r, REPLY_DENIED);
    put32(r, why);
    if (why == REJECT_RPC_MISMATCH) {
        put32(r, 2); /* low */
        put32(r, 2); /* high */
    } else {
        put32(r, detail);
    }
    return r;
}

std::string progMismatchReply(uint32_t xid, uint32_t low, uint32_t high) {
    std::string r = acceptedHeader(xid, ACC_PROG_MISMATCH);
    put32(r, low);
    put32(r, high);
    return r;
}

std::string forcedRpcReply(uint32_t xid, RpcKind kind, uint32_t low, uint32_t high) {
    switch (kind) {
    case RpcKind::ProgUnavail:
        return acceptedHeader(xid, ACC_PROG_UNAVAIL);
    case RpcKind::ProgMismatch:
        return progMismatchReply(xid, low, high);
    case RpcKind::ProcUnavail:
        return acceptedHeader(xid, ACC_PROC_UNAVAIL);
    case RpcKind::GarbageArgs:
        return acceptedHeader(xid, ACC_GARBAGE_ARGS);
    case RpcKind::SystemErr:
        return acceptedHeader(xid, ACC_SYSTEM_ERR);
    case RpcKind::RpcMismatch:
        return deniedReply(xid, REJECT_RPC_MISMATCH, 0);
    case RpcKind::AuthBadCred:
        return deniedReply(xid, REJECT_AUTH_ERROR, AUTH_BADCRED);
    case RpcKind::AuthRejectedCred:
        return deniedReply(xid, REJECT_AUTH_ERROR, AUTH_REJECTEDCRED);
    case RpcKind::AuthBadVerf:
        return deniedReply(xid, REJECT_AUTH_ERROR, AUTH_BADVERF);
    case RpcKind::AuthRejectedVerf:
        return deniedReply(xid, REJECT_AUTH_ERROR, AUTH_REJECTEDVERF);
    case RpcKind::AuthTooWeak:
        return deniedReply(xid, REJECT_AUTH_ERROR, AUTH_TOOWEAK);
    }
    return acceptedHeader(xid, ACC_SYSTEM_ERR);
}

const char *refusalName(Refusal r) {
    switch (r) {
    case Refusal::RpcMismatch:
        return "rpc_mismatch";
    case Refusal::ProgUnavail:
        return "prog_unavail";
    case Refusal::ProgMismatch:
        return "prog_mismatch";
    case Refusal::ProcUnavail:
        return "proc_unavail";
    case Refusal::GarbageArgs:
        return "garbage_args";
    case Refusal::None:
        break;
    }
    return "";
}

std::string recordLine(const CallHeader &h, bool tcp, uint64_t conn, Refusal refusal,
                       const std::string &argsJson) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char now[40];
    // Seconds with six decimals: 5 s and 42000 ns give 5.000042.
    snprintf(now, sizeof now, "%lld.%06ld", (long long)ts.tv_sec, ts.tv_nsec / 1000);
    JsonObject o;
    o.raw("time", now)
        .num("conn", conn)
        .str("transport", tcp ? "tcp" : "udp")
        .num("xid", h.xid)
        .num("prog", h.prog)
        .num("vers", h.vers)
        .num("proc", h.proc)
        .num("cred", h.credFlavor);
    if (refusal == Refusal::None)
        o.raw("args", argsJson);
    else
        o.null("args").str("error", refusalName(refusal));
    return o.text();
}

/* The decoded argument record of one call, released with its decoder. */
class DecodedArgs {
  public:
    // 64-bit words keep the record aligned, rounded up with one to spare: 20 bytes take 27 / 8 + 1
    // = 4 words. They start at zero because XDR decoders allocate where they find a null pointer
    // and would write through any other value.
    explicit DecodedArgs(const ProcDef *pd)
        : pd_(pd), storage_(pd ? (pd->argsSize + 7) / 8 + 1 : 1, 0) {}
    ~DecodedArgs() {
        // A failed decode has already released its own leftovers, so only a successful one is
        // released here; doing both would free twice.
        if (decoded_)
            xdrRelease(pd_->xdrArgs, storage_.data());
    }
    DecodedArgs(const DecodedArgs &) = delete;
    DecodedArgs &operator=(const DecodedArgs &) = delete;

    bool decode(const uint8_t *data, size_t len) {
        // The raw bytes are checked first, so the decoder sees only arguments that argsFit
        // accepts. pd_ must not be null here, which handleMessage ensures by testing for the
        // procedure before it decodes.
        if (pd_->argsFit && !pd_->argsFit(data, len))
            return false;
        decoded_ = xdrDecode(data, len, pd_->xdrArgs, storage_.data());
        if (!decoded_)
            xdrRelease(pd_->xdrArgs, storage_.data()); /* what a partial decode allocated */
        return decoded_;
    }
    void *get() { return storage_.data(); }

  private:
    const ProcDef *pd_;
    std::vector<uint64_t> storage_;
    bool decoded_ = false;
};

/* Applies a malformed-reply fault (other than the handle shapes, which the
 * procedures apply) to a complete reply of header + results. */
void malform(MalformedKind kind, ReplyAction &act, size_t headerLen, long lenOffset, bool tcp) {
    std::string &b = act.bytes;
    // Right only because malform runs before shapeReply, which can insert a verifier body that
    // would shift the results.
    size_t results = b.size() - headerLen;
    switch (kind) {
    // With 20 bytes of results, 20 / 2 = 10 is rounded down to 8 and 32 bytes remain. Under 8
    // bytes of results the accept status itself is cut off, leaving 20 bytes.
    case MalformedKind::Truncate:
        /* Cut the results to half (whole words), or the header when empty. */
        b.resize(results >= 8 ? headerLen + ((results / 2) & ~(size_t)3) : headerLen - 4);
        break;
    case MalformedKind::BadLen:
        // lenOffset is where the procedure put a length word, counted from the start of the
        // results; a negative one means there is none to change.
        if (lenOffset >= 0) {
            size_t at = headerLen + (size_t)lenOffset;
            // The word is read in network byte order and raised by 256, so a string of 5 bytes
            // claims 261 while its bytes stay as they are.
            uint32_t n = (uint8_t)b[at] << 24 | (uint8_t)b[at + 1] << 16 | (uint8_t)b[at + 2] << 8 |
                         (uint8_t)b[at + 3];
            set32(b, at, n + 0x100);
        } else if (tcp && b.size() > 4) {
            /* What follows the short record would be read as the next
             * mark, so the connection is closed after it. */
            act.mark = ReplyAction::Mark::Half;
            act.after = ReplyAction::After::Close;
        } else {
            b.resize(headerLen + (results / 2 & ~(size_t)3));
        }
        break;
    case MalformedKind::HugeCount:
        // Without a known length word the first word of the results takes the count, and a reply
        // without results gets one added.
        if (lenOffset >= 0) {
            set32(b, headerLen + (size_t)lenOffset, 0xFFFFFFF0u);
        } else if (results >= 4) {
            set32(b, headerLen, 0xFFFFFFF0u);
        } else {
            put32(b, 0xFFFFFFF0u);
        }
        break;
    case MalformedKind::Garbage: {
        /* 4k+3 random bytes: never a whole number of XDR words. */
        unsigned char n = 0;
        // n % 8 gives 7 to 35 bytes. If the first getrandom fails, n = 5 makes 27 bytes; if the
        // second does, the bytes are all 0xA5.
        if (getrandom(&n, 1, 0) != 1)
            n = 5;
        std::string junk(4 * (1 + n % 8) + 3, '\0');
        if (getrandom(junk.data(), junk.size(), 0) != (ssize_t)junk.size())
            memset(junk.data(), 0xA5, junk.size());
        b.resize(headerLen);
        b += junk;
        break;
    }
    case MalformedKind::LongMark:
        /* The client waits for 64 bytes that never come: nothing more is
         * sent on this connection. */
        if (tcp) {
            act.mark = ReplyAction::Mark::Long;
            act.after = ReplyAction::After::Mute;
        }
        break;
    case MalformedKind::ShortMark:
        if (tcp)
            act.mark = ReplyAction::Mark::Short;
        break;
    case MalformedKind::ZeroFrag:
        if (tcp)
            act.mark = ReplyAction::Mark::ZeroFragFirst;
        break;
    // This case and the next two spoil one header word each: a reply marked as a call, a reply
    // status that is neither accepted (0) nor denied (1), and an accept status beyond the defined
    // 0 to 5.
    case MalformedKind::CallType:
        set32(b, MSG_TYPE_AT, MSG_CALL);
        break;
    case MalformedKind::ReplyStat:
        set32(b, REPLY_STAT_AT, 2);
        break;
    case MalformedKind::AcceptStat:
        set32(b, ACCEPT_STAT_AT, 9);
        break;
    case MalformedKind::BigVerf:
        addVerifierBody(b, 512);
        break;
    case MalformedKind::LongFh:
    case MalformedKind::ShortFh:
    case MalformedKind::ZeroFh:
    case MalformedKind::ResultCount:
    case MalformedKind::NoResults:
    case MalformedKind::LongOwner:
    case MalformedKind::BadAttr:
    case MalformedKind::ShortAttrs:
    case MalformedKind::EmptyAttrs:
    case MalformedKind::NoSizeAttrs:
    case MalformedKind::SeqRefused:
    case MalformedKind::SeqStale:
        break; /* applied by the procedures */
    }
}

/* The wire shape a fault asks for, on whatever reply the call gets. */
void shapeReply(const FaultRule &fault, ReplyAction &act) {
    // Runs last, also on SYSTEM_ERR and on every refusal but an RPC version mismatch, which has
    // returned before. Only Stray may change the bytes; the other cases set how they are sent.
    switch (fault.action) {
    case FaultAction::CloseAfter:
        act.after = ReplyAction::After::Close;
        break;
    case FaultAction::ResetAfter:
        act.after = ReplyAction::After::Reset;
        break;
    case FaultAction::Trickle:
        act.trickleMs = fault.value;
        break;
    case FaultAction::Dup:
        act.copies = 2;
        break;
    case FaultAction::Stray:
        act.stream = ReplyAction::Stream::Stray;
        act.streamMs = fault.value;
        // isAccepted is false for a denied reply and for one whose verifier is already filled, so
        // a second body is not inserted.
        if (fault.verf && isAccepted(act.bytes))
            addVerifierBody(act.bytes, MAX_AUTH_LEN);
        break;
    case FaultAction::Endless:
        act.stream = ReplyAction::Stream::Endless;
        act.streamMs = fault.value;
        break;
    default:
        break;
    }
}

/* Runs the procedure (or its forced-status form) into a reply; false when
 * it failed and the reply is SYSTEM_ERR. */
bool runCall(CallEnv &env, const ProcDef *pd, void *args, const std::optional<FaultRule> &fault,
             uint32_t xid, ReplyAction &act) {
    bool ok;
    if (fault && fault->action == FaultAction::Status && pd->runStatus)
        ok = pd->runStatus(env, args, fault->value);
    else
        ok = pd->run(env, args);
    act.bytes = acceptedHeader(xid, ok ? ACC_SUCCESS : ACC_SYSTEM_ERR);
    // Whatever a failed procedure had already written to env.results is dropped, since SYSTEM_ERR
    // carries no results.
    if (ok)
        act.bytes += env.results;
    return ok;
}

/* Keeps the record of a call that is recorded once it has run, on
 * whichever way the call ends. */
class DeferredRecord {
  public:
    DeferredRecord(Simulator &sim, CallRecord::Buffer *buffer, const CallHeader &h, bool tcp,
                   uint64_t conn, const ProcDef *pd, void *args, const CallEnv &env)
        : sim_(sim), buffer_(buffer), h_(h), tcp_(tcp), conn_(conn), pd_(pd), args_(args),
          env_(env) {}
    ~DeferredRecord() {
        // Runs when handleMessage leaves, by whichever return. It reads the header, env and
        // decoded arguments through references, so the object has to be declared after them and
        // destroyed first. Text left in recordArgs takes precedence over the plain arguments.
        sim_.record.add(buffer_,
                        recordLine(h_, tcp_, conn_, Refusal::None,
                                   env_.recordArgs ? *env_.recordArgs : pd_->argsJson(args_)));
    }
    DeferredRecord(const DeferredRecord &) = delete;
    DeferredRecord &operator=(const DeferredRecord &) = delete;

  private:
    Simulator &sim_;
    CallRecord::Buffer *buffer_;
    const CallHeader &h_;
    bool tcp_;
    uint64_t conn_;
    const ProcDef *pd_;
    void *args_;
    const CallEnv &env_;
};

/* The actions that take the place of the reply: true when act is final
 * (closed, reset, nothing, an RPC refusal), false when the reply goes on
 * (after a delay, perhaps). Used for a call's rule before it runs and for
 * one a procedure matched inside it (a COMPOUND operation's) after. */
bool replacesReply(Simulator &sim, const FaultRule &fault, uint32_t xid, uint32_t low,
                   uint32_t high, ReplyAction &act) {
    switch (fault.action) {
    case FaultAction::Delay:
        // waitStop is true when the simulator stops during the wait; the connection is then closed
        // without a reply. After a full wait the call goes on as usual.
        if (!sim.waitStop(fault.value))
            return false;
        act.kind = ReplyAction::Close;
        return true;
    case FaultAction::Close:
        act.kind = ReplyAction::Close;
        return true;
    case FaultAction::Reset:
        act.kind = ReplyAction::Reset;
        return true;
    case FaultAction::NoReply:
        act.kind = ReplyAction::None;
        return true;
    case FaultAction::Rpc:
        act.kind = ReplyAction::Send;
        act.bytes = forcedRpcReply(xid, (RpcKind)fault.value, low, high);
        if (fault.verf && isAccepted(act.bytes))
            addVerifierBody(act.bytes, MAX_AUTH_LEN);
        return true;
    default:
        return false;
    }
}

/* Who sent a call: the flavor, and for AUTH_SYS uid and gid (its stamp
 * and machine name change with every client handle of one user). */
std::string principalOf(uint32_t flavor, const std::string &body) {
    // For AUTH_SYS, uid 1000 and gid 100 give "1:1000:100"; the further group list is not read. A
    // body that cannot be read that far leaves just the flavor, "1".
    std::string p = std::to_string(flavor);
    if (flavor != AUTH_SYS)
        return p;
    WireReader r{(const uint8_t *)body.data(), body.size()};
    uint32_t stamp, uid, gid;
    std::string machine;
    if (r.u32(stamp) && r.opaque(machine, 255) && r.u32(uid) && r.u32(gid))
        p += ":" + std::to_string(uid) + ":" + std::to_string(gid);
    return p;
}

// False means the message gets no reply: it is too short, not a call, or has an oversized
// credential or verifier. True with versionOk false means it can still be refused, since the xid
// is known. After a full parse r stands at the first argument byte.
bool parseHeader(WireReader &r, CallHeader &h, bool &versionOk) {
    uint32_t mtype, verfFlavor;
    std::string body;
    versionOk = true;
    if (!r.u32(h.xid) || !r.u32(mtype) || mtype != MSG_CALL || !r.u32(h.rpcvers))
        return false;
    if (h.rpcvers != 2) {
        versionOk = false;
        /* Whatever follows is recorded as far as it goes. */
        if (r.u32(h.prog) && r.u32(h.vers) && r.u32(h.proc))
            r.u32(h.credFlavor);
        return true;
    }
    if (!r.u32(h.prog) || !r.u32(h.vers) || !r.u32(h.proc) || !r.u32(h.credFlavor) ||
        !r.opaque(body, MAX_AUTH_LEN))
        return false;
    // Taken here because the verifier is then read into the same body string.
    h.principal = principalOf(h.credFlavor, body);
    return r.u32(verfFlavor) && r.opaque(body, MAX_AUTH_LEN);
}

} // namespace

// The path of one call: parse the header, settle whether it is refused, record it, take a matching
// fault rule, then run or refuse it and shape the reply. A rule may end the call early, set up env
// for the procedure, or reshape the finished reply. Nothing is sent here; the caller gets act to
// carry out.
ReplyAction handleMessage(Simulator &sim, Service &svc, const uint8_t *msg, size_t len, bool tcp,
                          uint64_t conn, CallRecord::Buffer *record) {
    ReplyAction act;
    WireReader r{msg, len};
    CallHeader h;
    bool versionOk;
    if (!parseHeader(r, h, versionOk))
        return act; /* not a call we can answer: ignored */

    /* Which program version and procedure, and whether its arguments decode. */
    Refusal refusal = Refusal::None;
    const ProgramDef *program = nullptr;
    // Start values that the first matching program replaces; versions 2, 3 and 4 leave low 2 and
    // high 4.
    uint32_t low = 0xFFFFFFFFu, high = 0;
    bool progKnown = false;
    for (const ProgramDef *p : svc.programs) {
        if (p->prog != h.prog)
            continue;
        progKnown = true;
        low = std::min(low, p->vers);
        high = std::max(high, p->vers);
        if (p->vers == h.vers)
            program = p;
    }
    const ProcDef *pd = program ? program->find(h.proc) : nullptr;
    DecodedArgs args(pd);
    // The order matters: a header of another RPC version may lack its program fields, and decode
    // needs a procedure, so it comes last.
    if (!versionOk)
        refusal = Refusal::RpcMismatch;
    else if (!progKnown)
        refusal = Refusal::ProgUnavail;
    else if (program == nullptr)
        refusal = Refusal::ProgMismatch;
    else if (pd == nullptr)
        refusal = Refusal::ProcUnavail;
    else if (!args.decode(msg + r.pos, r.remaining()))
        refusal = Refusal::GarbageArgs;

    /* The record's text is made only when there is a record; a call that
     * is recorded once it has run is recorded on every way out. */
    CallEnv env{sim, h.prog, h.vers, h.proc};
    env.conn = conn;
    env.callSize = len;
    env.principal = h.principal;
    std::optional<DeferredRecord> deferred;
    // A refused call of such a procedure takes the other branch and is recorded at once, as it
    // will not run.
    if (sim.record.enabled() && refusal == Refusal::None && pd->recordsAfterRun) {
        deferred.emplace(sim, record, h, tcp, conn, pd, args.get(), env);
    } else if (sim.record.enabled()) {
        std::string argsJson = refusal == Refusal::None ? pd->argsJson(args.get()) : "";
        sim.record.add(record, recordLine(h, tcp, conn, refusal, argsJson));
    }

    if (refusal == Refusal::RpcMismatch) {
        act.kind = ReplyAction::Send;
        act.bytes = deniedReply(h.xid, REJECT_RPC_MISMATCH, 0);
        return act;
    }

    // Taken for refused calls too, so a rule can replace or shape a refusal; an RPC version
    // mismatch has already returned.
    std::optional<FaultRule> fault = sim.faults.take(h.prog, h.vers, h.proc);
    if (!fault && h.prog == NFS_PROGRAM_NUMBER && h.vers == 3 && h.proc == VENDOR_PROC &&
        sim.faults.noExtension()) {
        // A rule made up for this call, only where no configured one matched: with the extension
        // switched off, the NFSv3 vendor procedure is answered PROC_UNAVAIL. The NFSv4.1 operation
        // checks the same switch itself.
        fault = FaultRule{};
        fault->prog = h.prog;
        fault->proc = h.proc;
        fault->action = FaultAction::Rpc;
        fault->value = (uint32_t)RpcKind::ProcUnavail;
    }
    std::optional<MalformedKind> malformed;
    if (fault) {
        switch (fault->action) {
        case FaultAction::Delay:
        case FaultAction::Close:
        case FaultAction::Reset:
        case FaultAction::NoReply:
        case FaultAction::Rpc:
            // For an unknown program low and high still hold their start values, 0xFFFFFFFF and 0,
            // so a forced mismatch names the version asked for as both bounds. Only a Delay that
            // ran its full time gets past this.
            if (replacesReply(sim, *fault, h.xid, progKnown ? low : h.vers,
                              progKnown ? high : h.vers, act))
                return act;
            break;
        case FaultAction::Malformed:
            // Has no effect on a refused call: malform runs only after a procedure has succeeded.
            malformed = (MalformedKind)fault->value;
            setMalformed(env, *malformed);
            break;
        case FaultAction::AllocType:
            env.forcedAllocType = fault->value;
            break;
        case FaultAction::MaxOps:
            env.grantedMaxOps = fault->value;
            break;
        case FaultAction::Slots:
            env.slotLimit = fault->value;
            break;
        case FaultAction::NoAttrs:
            env.noAttrs = true;
            break;
        case FaultAction::BigPort:
            env.forcedPort = fault->value;
            break;
        case FaultAction::Status:
        case FaultAction::CloseAfter:
        case FaultAction::ResetAfter:
        case FaultAction::Trickle:
        case FaultAction::Dup:
        case FaultAction::Stray:
        case FaultAction::Endless:
            break;
        }
    }

    act.kind = ReplyAction::Send;
    switch (refusal) {
    case Refusal::ProgUnavail:
        act.bytes = acceptedHeader(h.xid, ACC_PROG_UNAVAIL);
        break;
    case Refusal::ProgMismatch:
        act.bytes = progMismatchReply(h.xid, low, high);
        break;
    case Refusal::ProcUnavail:
        act.bytes = acceptedHeader(h.xid, ACC_PROC_UNAVAIL);
        break;
    case Refusal::GarbageArgs:
        act.bytes = acceptedHeader(h.xid, ACC_GARBAGE_ARGS);
        break;
    case Refusal::RpcMismatch:
    case Refusal::None:
        // A failed procedure keeps its SYSTEM_ERR reply: neither a late replacement nor a
        // malformed shape is applied, though shapeReply still is.
        if (!runCall(env, pd, args.get(), fault, h.xid, act))
            break;
        // lateFault is a rule matched while the procedure ran; the work is done by now, and only
        // its reply is replaced.
        if (env.lateFault && replacesReply(sim, *env.lateFault, h.xid, low, high, act))
            return act;
        // The call's own rule wins over one set in env while the procedure ran.
        if (!malformed)
            malformed = env.malformed;
        if (malformed)
            malform(*malformed, act, ACCEPTED_HEADER_LEN, env.lenOffset, tcp);
        break;
    }
    if (fault)
        shapeReply(*fault, act);
    // Comes last, so where both rules set the same field the late one wins.
    if (env.lateFault)
        shapeReply(*env.lateFault, act);
    return act;
}
