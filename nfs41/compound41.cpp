/* The COMPOUND kit: framing, the session's SEQUENCE, LOOKUP walks, the
 * vendor operation, finishing and releasing a request, releasing a reply,
 * and the report of failed operations. */
#include <stdlib.h>
#include <string.h>

#include "compound41.h"
#include "host_identity.h"
#include "nfs41_ops.h"
#include "paths.h"

namespace {

const char kTag[] = "NAS_plugin";

/* Whether count more operations fit at *index. When they do not, the
 * request is refused: said once, and *index marks it for every later
 * builder and for finish_compound_args. */
bool reserve_slots(int *index, int count, const char *builder) {
    int p = *index;
    if (p == COMPOUND_REFUSED_INDEX)
        return false;
    if (p < 0 || p > NFS41_COMPOUND_MAX_OPS - count) {
        Warning("VeltraQZNasPlugin: [NFSv4.1] %s: a request holds at most %d operations\n", builder,
                NFS41_COMPOUND_MAX_OPS);
        *index = COMPOUND_REFUSED_INDEX;
        return false;
    }
    return true;
}

void refuse_out_of_memory(int *index, const char *builder) {
    Panic("VeltraQZNasPlugin: OoM in %s\n", builder);
    *index = COMPOUND_REFUSED_INDEX;
}

nfs_argop4 *slot(COMPOUND4args *argp, int index) {
    return &argp->argarray.argarray_val[index];
}

/* Room for a text of the request of argp (a build_version_info room). */
char *record_room(void *argp, size_t size) {
    return new_compound_text((COMPOUND4args *)argp, size);
}

/* A copy of text for the request of argp; null when memory is short. */
char *copy_text(COMPOUND4args *argp, const char *text, size_t length) {
    char *copy = new_compound_text(argp, length + 1);
    if (copy != nullptr) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

void append_lookup(COMPOUND4args *argp, const char *name, int *index, const char *builder) {
    if (!reserve_slots(index, 1, builder))
        return;
    const size_t length = strlen(name);
    char *copy = copy_text(argp, name, length);
    if (copy == nullptr) {
        refuse_out_of_memory(index, builder);
        return;
    }
    nfs_argop4 *op = slot(argp, *index);
    op->argop = OP_LOOKUP;
    op->nfs_argop4_u.oplookup.objname.utf8string_val = copy;
    op->nfs_argop4_u.oplookup.objname.utf8string_len = (u_int)length;
    (*index)++;
}

/* Splits path in place at '/' (no empty components); with vmdkCheck it
 * stops at the first virtual-disk file name and returns it, unlooked-up.
 * The walk goes on when the request is refused, so that the result does
 * not depend on it. */
char *lookup_components(COMPOUND4args *argp, char *path, int *index, bool vmdkCheck,
                        const char *builder) {
    char *save = nullptr;
    for (char *c = strtok_r(path, "/", &save); c != nullptr; c = strtok_r(nullptr, "/", &save)) {
        if (vmdkCheck && isVmdkFile(c))
            return c;
        append_lookup(argp, c, index, builder);
    }
    return nullptr;
}

/* An operation without arguments. */
void append_plain(COMPOUND4args *argp, nfs_opnum4 opnum, int *index, const char *builder) {
    if (!reserve_slots(index, 1, builder))
        return;
    slot(argp, *index)->argop = opnum;
    (*index)++;
}

bool same_session(const sessionid4 &a, const sessionid4 &b) {
    return a.clientid.server_verifier == b.clientid.server_verifier &&
           a.clientid.clientid == b.clientid.clientid && a.sessionid == b.sessionid;
}

/* The failure line of each operation the report knows, with its status. */
const char *failure_line(const nfs_resop4 &r, int32_t *status) {
    const auto &u = r.nfs_resop4_u;
    switch (wire_value(r.resop)) {
    case OP_SEQUENCE:
        *status = wire_value(u.opsequence.sr_status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] SEQUENCE op @ %d failed with %d\n";
    case OP_RECLAIM_COMPLETE:
        *status = wire_value(u.opreclaim_complete.rcr_status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] RECLAIM_COMPLETE op @ %d failed with %d\n";
    case OP_PUTROOTFH:
        *status = wire_value(u.opputrootfh.status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] PUTROOTFH op @ %d failed with %d\n";
    case OP_LOOKUP:
        *status = wire_value(u.oplookup.status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] LOOKUP op @ %d failed with %d\n";
    case OP_GETFH:
        *status = wire_value(u.opgetfh.status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] GETFH op @ %d failed with %d\n";
    case OP_OPEN:
        *status = wire_value(u.opopen.status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] OPEN op @ %d failed with %d\n";
    case OP_VAAI_EXTENSION:
        *status = wire_value(u.opvaai_extension.status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] VAAI op @ %d failed with %d\n";
    case OP_PUTFH:
        *status = wire_value(u.opputfh.status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] PUTFH op @ %d failed with %d\n";
    case OP_CLOSE:
        *status = wire_value(u.opclose.status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] close op @ %d failed with %d\n";
    case OP_SAVEFH:
        *status = wire_value(u.opsavefh.status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] SAVEFH op @ %d failed with %d\n";
    case OP_CREATE:
        *status = wire_value(u.opcreate.status);
        return "VeltraQZNasPlugin: [NFSv4.1] [%s] CREATE op @ %d failed with %d\n";
    default:
        return nullptr;
    }
}

} // namespace

void populate_compound_args(COMPOUND4args *argp) {
    /* A fresh record always has room for the tag; a failed copy (memory
     * short where it is allocated) leaves it empty: finish_compound_args
     * refuses. */
    char *tag = copy_text(argp, kTag, sizeof kTag - 1);
    if (tag == nullptr) {
        Panic("VeltraQZNasPlugin: OoM in populate_compound_args\n");
    } else {
        argp->tag.utf8string_val = tag;
        argp->tag.utf8string_len = sizeof kTag - 1;
    }
    argp->minorversion = 1;
}

void populate_sequence_args(exNasPluginSession *srcSession, COMPOUND4args *argp, int *index,
                            const SlotTaken41 &taken) {
    if (!reserve_slots(index, 1, "populate_sequence_args"))
        return;
    nfs_argop4 *op = slot(argp, *index);
    op->argop = OP_SEQUENCE;
    SEQUENCE4args &seq = op->nfs_argop4_u.opsequence;
    seq.sa_sessionid.clientid.server_verifier = srcSession->sessionid.clientid.server_verifier;
    seq.sa_sessionid.clientid.clientid = srcSession->sessionid.clientid.clientid;
    seq.sa_sessionid.sessionid = srcSession->sessionid.sessionid;
    const uint32_t slotId = taken.held() ? (uint32_t)taken.slot : 0;
    /* Consumed now; abandon_compound_args gives it back to an unsent request. */
    seq.sa_sequenceid = srcSession->sequence_id.takeValue(slotId);
    seq.sa_slotid = slotId;
    seq.sa_highest_slotid = taken.held() ? taken.highest : 0;
    seq.sa_cachethis = FALSE;
    (*index)++;
}

void populate_sequence_args(exNasPluginSession *srcSession, COMPOUND4args *argp, int *index) {
    populate_sequence_args(srcSession, argp, index, SlotTaken41{});
}

void recursive_lookup(COMPOUND4args *argp, char *srcPath, const char * /*fileName*/, int *index) {
    lookup_components(argp, srcPath, index, false, "recursive_lookup");
}

char *recursive_lookup_with_vmdk_check(COMPOUND4args *argp, char *srcPath, int *index) {
    return lookup_components(argp, srcPath, index, true, "recursive_lookup_with_vmdk_check");
}

void populate_vaai_args(COMPOUND4args *argp, const char *srcMountPoint, int *index, bool_t clone,
                        bool_t estats, bool_t reserve_space) {
    if (!reserve_slots(index, 1, "populate_vaai_args"))
        return;
    size_t length = 0;
    char *version = build_version_info(srcMountPoint, record_room, argp, &length);
    if (version == nullptr) {
        refuse_out_of_memory(index, "populate_vaai_args");
        return;
    }
    nfs_argop4 *op = slot(argp, *index);
    op->argop = OP_VAAI_EXTENSION;
    VAAI_EXTENSION4args &vaai = op->nfs_argop4_u.opvaai_extension;
    vaai.clone = clone;
    vaai.estats = estats;
    vaai.reserve_space = reserve_space;
    vaai.versioninfo.utf8string_val = version;
    vaai.versioninfo.utf8string_len = (u_int)length;
    (*index)++;
}

void populate_lookup_args(COMPOUND4args *argp, const char *name, int *index) {
    append_lookup(argp, name, index, "populate_lookup_args");
}

void populate_putrootfh_args(COMPOUND4args *argp, int *index) {
    append_plain(argp, OP_PUTROOTFH, index, "populate_putrootfh_args");
}

void populate_savefh_args(COMPOUND4args *argp, int *index) {
    append_plain(argp, OP_SAVEFH, index, "populate_savefh_args");
}

void populate_getfh_args(COMPOUND4args *argp, int *index) {
    append_plain(argp, OP_GETFH, index, "populate_getfh_args");
}

void populate_putfh_args(COMPOUND4args *argp, const nfs_fh4 &fh, int *index) {
    if (!reserve_slots(index, 1, "populate_putfh_args"))
        return;
    if (fh.nfs_fh4_len > NFS41_FH_MAX) {
        Warning("VeltraQZNasPlugin: [NFSv4.1] populate_putfh_args: a handle of %u bytes\n",
                fh.nfs_fh4_len);
        *index = COMPOUND_REFUSED_INDEX;
        return;
    }
    nfs_argop4 *op = slot(argp, *index);
    op->argop = OP_PUTFH;
    nfs_fh4 &object = op->nfs_argop4_u.opputfh.object;
    object.nfs_fh4_len = fh.nfs_fh4_len;
    memcpy(object.nfs_fh4_val, fh.nfs_fh4_val, fh.nfs_fh4_len);
    (*index)++;
}

void populate_open_create_args(COMPOUND4args *argp, const char *fileName, int *index) {
    if (!reserve_slots(index, 1, "populate_open_create_args"))
        return;
    const size_t length = strlen(fileName);
    char *copy = copy_text(argp, fileName, length);
    if (copy == nullptr) {
        refuse_out_of_memory(index, "populate_open_create_args");
        return;
    }
    nfs_argop4 *op = slot(argp, *index);
    op->argop = OP_OPEN;
    /* The owner (client ID zero, empty text) and the creation attributes
     * (empty bitmap and list) keep the zeroes of the fresh slot. */
    OPEN4args &open = op->nfs_argop4_u.opopen;
    open.seqid = 0;
    open.share_access = OPEN4_SHARE_ACCESS_WRITE;
    open.share_deny = OPEN4_SHARE_DENY_BOTH;
    open.openhow.opentype = OPEN4_CREATE;
    open.openhow.openflag4_u.how.mode = UNCHECKED4;
    open.claim.claim = CLAIM_NULL;
    open.claim.open_claim4_u.file.utf8string_val = copy;
    open.claim.open_claim4_u.file.utf8string_len = (u_int)length;
    (*index)++;
}

void populate_close_args(COMPOUND4args *argp, const stateid4 &openStateid, int *index) {
    if (!reserve_slots(index, 1, "populate_close_args"))
        return;
    nfs_argop4 *op = slot(argp, *index);
    op->argop = OP_CLOSE;
    op->nfs_argop4_u.opclose.seqid = 0;
    op->nfs_argop4_u.opclose.open_stateid = openStateid;
    (*index)++;
}

bool finish_compound_args(COMPOUND4args *argp, int index) {
    bool fits = index >= 0 && index <= NFS41_COMPOUND_MAX_OPS;
    argp->argarray.argarray_len = fits ? (u_int)index : NFS41_COMPOUND_MAX_OPS;
    return fits && argp->tag.utf8string_val != nullptr;
}

void cleanup_compound_args(COMPOUND4args *argp) {
    if (argp == nullptr)
        return;
    u_int used = argp->argarray.argarray_len;
    if (used > NFS41_COMPOUND_MAX_OPS)
        used = NFS41_COMPOUND_MAX_OPS;
    for (u_int i = 0; i < used; i++) {
        nfs_argop4 &op = argp->argarray.argarray_val[i];
        switch (wire_value(op.argop)) {
        case OP_OPEN:
            /* The kit names files to open with CLAIM_NULL only; in other
             * claims the same bytes hold other fields. */
            if (wire_value(op.nfs_argop4_u.opopen.claim.claim) == CLAIM_NULL)
                free_compound_text(argp, &op.nfs_argop4_u.opopen.claim.open_claim4_u.file);
            break;
        case OP_VAAI_EXTENSION:
            free_compound_text(argp, &op.nfs_argop4_u.opvaai_extension.versioninfo);
            break;
        case OP_LOOKUP:
            free_compound_text(argp, &op.nfs_argop4_u.oplookup.objname);
            break;
        default:
            break;
        }
    }
    free_compound_text(argp, &argp->tag);
    recycle_compound_args(argp);
}

/* The request's SEQUENCE when it was built on session's current session,
 * else null. */
const SEQUENCE4args *sequence_of(const exNasPluginSession *session, const COMPOUND4args *argp) {
    if (session == nullptr || argp == nullptr)
        return nullptr;
    const nfs_argop4 &first = argp->argarray.argarray_val[0];
    const SEQUENCE4args &seq = first.nfs_argop4_u.opsequence;
    if (wire_value(first.argop) != OP_SEQUENCE ||
        !same_session(seq.sa_sessionid, session->sessionid))
        return nullptr;
    return &seq;
}

/* When the request's SEQUENCE holds the latest value taken on session,
 * the session takes that value again. */
void give_back_sequence(exNasPluginSession *session, const COMPOUND4args *argp) {
    if (const SEQUENCE4args *seq = sequence_of(session, argp))
        session->sequence_id.giveBack(seq->sa_slotid, seq->sa_sequenceid);
}

void abandon_compound_args(exNasPluginSession *session, COMPOUND4args *argp) {
    give_back_sequence(session, argp);
    cleanup_compound_args(argp);
}

bool is_session_loss_status(int32_t status) {
    switch (status) {
    case NFS4ERR_BADSESSION:
    case NFS4ERR_DEADSESSION:
    case NFS4ERR_STALE_CLIENTID:
    case NFS4ERR_EXPIRED:
    case NFS4ERR_SEQ_MISORDERED:
        return true;
    default:
        return false;
    }
}

SequenceCheck check_sequence_result(const COMPOUND4args &args, const COMPOUND4res &res) {
    const int32_t compound = wire_value(res.status);
    if (args.argarray.argarray_len == 0 ||
        wire_value(args.argarray.argarray_val[0].argop) != OP_SEQUENCE)
        return {SequenceVerdict::Accepted, compound, false, nullptr};
    const SEQUENCE4args &sent = args.argarray.argarray_val[0].nfs_argop4_u.opsequence;
    const u_int results = res.resarray.resarray_len;
    if (results == 0) {
        if (compound == NFS4_OK)
            return {SequenceVerdict::Contradicted, compound, false, "success without any result"};
        /* The COMPOUND failed before its first operation. */
        return {SequenceVerdict::Refused, compound, false, nullptr};
    }
    const nfs_resop4 *first = compound_result(res, 0, OP_SEQUENCE);
    if (first == nullptr)
        return {SequenceVerdict::Contradicted, compound, false,
                "the first result is not the SEQUENCE's"};
    const SEQUENCE4res &seq = first->nfs_resop4_u.opsequence;
    const int32_t status = wire_value(seq.sr_status);
    if (status != NFS4_OK) {
        if (results == 1 && compound == status)
            return {SequenceVerdict::Refused, status, true, nullptr};
        return {SequenceVerdict::Contradicted, status, false,
                results == 1 ? "a refused SEQUENCE in a COMPOUND of another status"
                             : "results after a refused SEQUENCE"};
    }
    const SEQUENCE4resok &ok = seq.SEQUENCE4res_u.sr_resok4;
    const char *why = nullptr;
    if (!same_session(ok.sr_sessionid, sent.sa_sessionid))
        why = "a SEQUENCE result for another session";
    else if (ok.sr_sequenceid != sent.sa_sequenceid)
        why = "a SEQUENCE result for another sequence value";
    else if (ok.sr_slotid != sent.sa_slotid)
        why = "a SEQUENCE result for another slot";
    else if (ok.sr_highest_slotid < ok.sr_slotid)
        why = "a SEQUENCE result whose highest slot is below its slot";
    if (why != nullptr)
        return {SequenceVerdict::Contradicted, status, false, why};
    return {SequenceVerdict::Accepted, status, false, nullptr};
}

void settle_sequence(exNasPluginSession *session, const COMPOUND4args *argp,
                     const COMPOUND4res &res, bool sentTwice) {
    if (argp == nullptr)
        return;
    SequenceCheck check = check_sequence_result(*argp, res);
    /* A retry the server could not answer from its cache, or a false
     * retry, names the value the slot holds already: it stays used. */
    bool slotHasIt =
        check.status == NFS4ERR_RETRY_UNCACHED_REP || check.status == NFS4ERR_SEQ_FALSE_RETRY;
    if (check.verdict == SequenceVerdict::Refused && check.status == NFS4ERR_BADSLOT) {
        /* The array does not have the slot (it may have retired it): when
         * it is used again, it is a new slot to the array. */
        if (const SEQUENCE4args *seq = sequence_of(session, argp))
            session->sequence_id.forget(seq->sa_slotid);
        return;
    }
    /* A call that went out twice may have reached the array the first
     * time: a refusal (NFS4ERR_DELAY above all) may answer the second
     * copy while the first still runs. Only a value that provably never
     * reached the array is taken again. */
    if (check.verdict == SequenceVerdict::Refused && check.proven && !slotHasIt && !sentTwice &&
        !is_session_loss_status(check.status)) {
        give_back_sequence(session, argp);
        return;
    }
    const SEQUENCE4args *seq = sequence_of(session, argp);
    if (seq == nullptr)
        return; /* built on a session replaced since */
    session->sequence_id.markUsed(seq->sa_slotid, seq->sa_sequenceid);
    if (check.verdict == SequenceVerdict::Accepted) {
        /* The array's wish for the slots in use, on every reply it ran. */
        const SEQUENCE4resok &ok =
            compound_result(res, 0, OP_SEQUENCE)->nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4;
        session->sequence_id.setTarget(ok.sr_target_highest_slotid, ok.sr_highest_slotid);
    }
}

void interrupt_sequence(exNasPluginSession *session, const COMPOUND4args *argp) {
    if (const SEQUENCE4args *seq = sequence_of(session, argp))
        session->sequence_id.interrupt(seq->sa_slotid);
}

int32_t compound_result_status(const nfs_resop4 &result) {
    /* Every result record begins with its status. */
    int32_t status;
    memcpy(&status, &result.nfs_resop4_u, sizeof status);
    return status;
}

const nfs_resop4 *compound_result(const COMPOUND4res &res, u_int position, int32_t opnum) {
    if (position >= res.resarray.resarray_len || position >= NFS41_COMPOUND_MAX_OPS)
        return nullptr;
    const nfs_resop4 *r = res.resarray.resarray_val[position];
    return r != nullptr && wire_value(r->resop) == opnum ? r : nullptr;
}

bool compound_reply_complete(const COMPOUND4args &args, const COMPOUND4res &res) {
    u_int count = args.argarray.argarray_len;
    if (wire_value(res.status) != NFS4_OK || res.resarray.resarray_len != count)
        return false;
    for (u_int i = 0; i < count; i++) {
        const nfs_resop4 *r =
            compound_result(res, i, wire_value(args.argarray.argarray_val[i].argop));
        if (r == nullptr || compound_result_status(*r) != NFS4_OK)
            return false;
    }
    return true;
}

void release_compound_res(CLIENT *clnt, COMPOUND4res *res) {
    if (clnt != nullptr)
        clnt_freeres(clnt, XDRPROC(xdr_COMPOUND4res), (caddr_t)res);
    else
        xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)res);
}

void print_failed_statuses(exNasPluginSession *session, const char *context,
                           const COMPOUND4res &res) {
    u_int count = res.resarray.resarray_len;
    if (count > NFS41_COMPOUND_MAX_OPS)
        count = NFS41_COMPOUND_MAX_OPS;
    for (u_int i = 0; i < count; i++) {
        const nfs_resop4 *r = res.resarray.resarray_val[i];
        if (r == nullptr)
            continue;
        int32_t status = 0;
        const char *line = failure_line(*r, &status);
        if (line == nullptr) {
            Warning("VeltraQZNasPlugin: [NFSv4.1] [%s] Unhandled op @ %d: %d\n", context, (int)i,
                    wire_value(r->resop));
        } else if (status != NFS4_OK) {
            Warning(line, context, (int)i, status);
        } else if (wire_value(r->resop) == OP_GETFH) {
            veltra_printfh4(r->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object);
        }
    }
    if (wire_value(res.status) != NFS4_OK)
        print_session_params(session, FALSE);
}

void veltra_printfh4(nfs_fh4 /*theFh*/) {}
