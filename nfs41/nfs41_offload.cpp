/* The NFSv4.1 offload requests: extended stat, space reservation, the
 * close of a file left open, clone (with and without creation of the
 * target) and the support check. Each is one COMPOUND on the session,
 * SEQUENCE first on a slot of the session's own, walked from the server's
 * root; the caller holds the session (shared with the other requests on
 * it) for the whole call.
 *
 * A request that is given up before it is sent, or whose SEQUENCE the
 * server refuses, gives its sequence value back, so that the next request
 * on the session is in order. A reply that
 * claims success without answering every operation sent is a failure of
 * the array (NFS4ERR_SERVERFAULT), never a success. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "request41.h"
#include "compound41.h"
#include "host_identity.h"
#include "nfs41_ops.h"

namespace {

// Room for a context text with its NUL. The texts are made with snprintf and vsnprintf, so one
// with long paths is cut at 255 characters instead of overrunning the buffer.
constexpr size_t CONTEXT_SIZE = 256;

/* The current stateid of NFSv4.1: the stateid of the OPEN before it. */
constexpr stateid4 CURRENT_STATEID = {1, {0, 0}, 0};

/* A working copy of a path, which the LOOKUP builders split in place: in
 * the object when it is short, else allocated (null when memory is short). */
class PathCopy {
  public:
    // The size counts the NUL: a path of 255 characters still fits in local_, one of 256 needs 257
    // bytes and is allocated. After a failed allocation text_ stays null, so callers test text()
    // before they use it.
    explicit PathCopy(const char *path) {
        const size_t size = strlen(path) + 1;
        text_ = size <= sizeof local_ ? local_ : (char *)malloc(size);
        if (text_ != nullptr)
            memcpy(text_, path, size);
    }
    ~PathCopy() {
        // Memory inside the object must not be passed to free. A null text_ also gets here, and
        // free(nullptr) does nothing.
        if (text_ != local_)
            free(text_);
    }
    // A member-wise copy would point into the other object's local_, or free the same allocation
    // twice.
    PathCopy(const PathCopy &) = delete;
    PathCopy &operator=(const PathCopy &) = delete;
    char *text() const { return text_; }

  private:
    // Points to local_, to an allocation this object owns, or is null.
    char *text_;
    char local_[256];
};

// Callers return a failure of their own right after this, so their control flow does not depend on
// whether Panic comes back.
void panic_out_of_memory(const char *operation) {
    Panic("VeltraQZNasPlugin: OoM in populate_compound_args in %s\n", operation);
}

/* print_failed_statuses with a context text made from format. */
void report_failed(exNasPluginSession *session, const COMPOUND4res &res, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void report_failed(exNasPluginSession *session, const COMPOUND4res &res, const char *format, ...) {
    char context[CONTEXT_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(context, sizeof context, format, args);
    va_end(args);
    print_failed_statuses(session, context, res);
}

/* An extended stat answers with the file's size and space used; a vendor
 * result without either does not answer it (the caller's zeroes are no
 * file's figures). */
int32_t require_size_and_used(const char *context, const fattr4 &attributes) {
    // The attributes that must be present, with the names used in the warning. Another required
    // attribute only needs a row here.
    static const struct {
        uint32_t number;
        const char *name;
    } kNeeded[] = {{FATTR4_SIZE, "size"}, {FATTR4_SPACE_USED, "space_used"}};
    int32_t status = NFS4_OK;
    // The loop goes on after a miss, so a result that lacks both attributes gets a warning for
    // each.
    for (const auto &a : kNeeded) {
        // Looks at the mask, not at the values. In NFSv4 space_used is attribute 45, so it is bit
        // 13 of word 1 (45 / 32 = 1, 45 % 32 = 13), and a mask of a single word lacks it. Size,
        // attribute 4, is bit 4 of word 0.
        if (fattr4_has_attribute(attributes, a.number))
            continue;
        Warning("VeltraQZNasPlugin: [NFSv4.1] [%s] vendor result lacks attribute %s (%u)\n",
                context, a.name, (unsigned)a.number);
        status = NFS4ERR_SERVERFAULT;
    }
    return status;
}

/* The first component of path: where it starts and its length (0: none). */
const char *first_component(const char *path, size_t *len) {
    // Leading slashes are skipped, however many: "//vm1/a.vmdk" gives a pointer to "vm1/a.vmdk"
    // and the length 3. The component is not NUL-terminated, so it must be used with its length.
    // For "" or "/" the pointer is at the closing NUL and the length is 0.
    path += strspn(path, "/");
    *len = strcspn(path, "/");
    return path;
}

// False for an empty path and for one made of slashes alone.
bool has_component(const char *path) {
    size_t len;
    first_component(path, &len);
    return len > 0;
}

/* PUTROOTFH, LOOKUP of the export, one LOOKUP per component of path. */
void walk_to(Request41 &rq, const char *mountPoint, char *path) {
    // PUTROOTFH has to come first: it sets the current filehandle to the server's root, and the
    // LOOKUPs then move it down one name at a time. The builders advance rq.index, so it names the
    // next free position when the walk is done. The path is split in place, hence the callers'
    // PathCopy.
    populate_putrootfh_args(rq.args(), &rq.index);
    populate_lookup_args(rq.args(), mountPoint, &rq.index);
    recursive_lookup(rq.args(), path, nullptr, &rq.index);
}

/* The extended stat and the reservation: the walk to the file, then the
 * vendor operation with one flag. Returns the vendor operation's position,
 * or -1 when the request was given up. */
int build_file_request(Request41 &rq, exNasPluginSession *session, char *path, bool_t estats,
                       bool_t reserveSpace) {
    // The walk leaves the file as the current filehandle, which the vendor operation then works
    // on.
    walk_to(rq, session->remoteMountPoint, path);
    // Taken before the builder below moves the index on. With SEQUENCE at 0, PUTROOTFH at 1 and
    // the export's LOOKUP at 2, the path vm1/a.vmdk takes 3 and 4, and the vendor operation is at
    // 5.
    int vaaiAt = rq.index;
    populate_vaai_args(rq.args(), session->remoteMountPoint, &rq.index, FALSE, estats,
                       reserveSpace);
    // Tested once, after the last builder, for the whole build. A real position is never negative,
    // so -1 cannot be mistaken for one.
    return rq.ready() ? vaaiAt : -1;
}

} // namespace

// Sends the walk and the extended stat as one request and decodes the vendor result into the three
// outputs. They can be partly written when a failure is returned: *allocType is set before the
// attributes are read, and *size or *used as soon as the decoder passes its value. Callers must
// check both the RPC status and the NFS status first.
ret_code_t veltra_lookup_41(const char *originalSrcPath, exNasPluginSession *srcSession,
                            uint64_t *size, uint64_t *used,
                            VixDiskLibNasPluginAllocType *allocType) {
    // Declared before rq and therefore destroyed after it, so the text outlives the request built
    // from it.
    PathCopy path(originalSrcPath);
    if (path.text() == nullptr) {
        panic_out_of_memory("veltra_lookup_41");
        return {-1, 0, 0};
    }
    Request41 rq(srcSession);
    if (!rq.begin("veltra_lookup_41"))
        return rq.result({-1, 0, 0});
    int vaaiAt = build_file_request(rq, srcSession, path.text(), TRUE, FALSE);
    if (vaaiAt < 0)
        return rq.result({-1, 0, 0});

    enum clnt_stat rpc = rq.send("prepare_compound", "estats_compound");
    // Stays 0 when the RPC fails. The first field of the result then carries the failure, so a 0
    // in the second alone does not mean success.
    int32_t nfsStatus = 0;
    if (rpc == RPC_SUCCESS) {
        char context[CONTEXT_SIZE];
        snprintf(context, sizeof context, "veltra_lookup_41 on -> %s", originalSrcPath);
        print_failed_statuses(srcSession, context, rq.reply());
        nfsStatus = rq.nfsStatus(context);
        if (nfsStatus == NFS4_OK) {
            // The result is used without a null test because of the check above: NFS4_OK from
            // nfsStatus means that the operations sent were all answered, so position vaaiAt holds
            // the vendor result.
            const VAAI_EXTENSION4res &vaai =
                compound_result(rq.reply(), (u_int)vaaiAt, OP_VAAI_EXTENSION)
                    ->nfs_resop4_u.opvaai_extension;
            *allocType = vaai.allocation_type;
            // Decoding alone is not enough: a result whose mask lacks space_used decodes without
            // error and leaves *used as the caller set it. The presence check after it turns that
            // into NFS4ERR_SERVERFAULT. An attribute outside the decoder's table already fails
            // here with NFS4ERR_INVAL.
            nfsStatus = read_attributes_41(vaai.attributes, size, used);
            if (nfsStatus == NFS4_OK)
                nfsStatus = require_size_and_used(context, vaai.attributes);
        }
    }
    const char *log = rq.stageLog();
    Log("VeltraQZNasPlugin: [NFSv4.1] lookup for file %s completed in %ldms: %s\n", originalSrcPath,
        rq.milliseconds(), log);
    return rq.result({(int32_t)rpc, nfsStatus, 0});
}

// Same request as the extended stat but with the reservation flag. The reply carries nothing to
// decode, so its status is the whole answer. A path without a component is refused before a
// request is begun, and so uses no sequence value.
ret_code_t veltra_reserve_space_41(const char *originalSrcPath, exNasPluginSession *srcSession) {
    /* No file below the export: nothing to reserve. */
    if (!has_component(originalSrcPath))
        return {-1, 0, 0};
    PathCopy path(originalSrcPath);
    if (path.text() == nullptr) {
        panic_out_of_memory("veltra_reserve_space_41");
        return {-1, 0, 0};
    }
    Request41 rq(srcSession);
    if (!rq.begin("veltra_reserve_space_41"))
        return rq.result({-1, 0, 0});
    // The position itself is not needed here, just whether the request could be built.
    if (build_file_request(rq, srcSession, path.text(), FALSE, TRUE) < 0)
        return rq.result({-1, 0, 0});

    enum clnt_stat rpc = rq.send("prepare_compound", "reserve_space_compound");
    int32_t nfsStatus = 0;
    if (rpc != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: reserve space on %s returned RPC status %d\n", originalSrcPath,
                (int)rpc);
    } else {
        char context[CONTEXT_SIZE];
        snprintf(context, sizeof context, "veltra_reserve_space_41 on -> %s", originalSrcPath);
        print_failed_statuses(srcSession, context, rq.reply());
        nfsStatus = rq.nfsStatus(context);
    }
    const char *log = rq.stageLog();
    Log("VeltraQZNasPlugin: [NFSv4.1] reserve space for file %s completed in %ldms: %s\n",
        originalSrcPath, rq.milliseconds(), log);
    return rq.result({(int32_t)rpc, nfsStatus, 0});
}

namespace {

/* Sends a built CLOSE request and writes its lines. */
ret_code_t send_close(Request41 &rq, exNasPluginSession *srcSession, const char *originalDstPath) {
    // Callers hand over the request straight from the builders, so this is the one place where
    // both kinds of close find out whether it was given up.
    if (!rq.ready())
        return rq.result({-1, 0, 0});
    enum clnt_stat rpc = rq.send(nullptr, "close_file");
    const char *log = rq.stageLog();
    int32_t nfsStatus = 0;
    if (rpc != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: File close on %s handling failed with RPC status %d completed "
                "in %ldms: %s\n",
                originalDstPath, (int)rpc, rq.milliseconds(), log);
    } else {
        char context[CONTEXT_SIZE];
        snprintf(context, sizeof context, "veltra_close_file_41 on -> %s", originalDstPath);
        nfsStatus = rq.nfsStatus(context);
        if (nfsStatus != NFS4_OK) {
            Warning("VeltraQZNasPlugin: [NFSv4.1] closing of file %s failed with NFS status %d in "
                    "%ldms: %s\n",
                    originalDstPath, (int)nfsStatus, rq.milliseconds(), log);
            print_failed_statuses(srcSession, context, rq.reply());
        } else {
            Log("VeltraQZNasPlugin: [NFSv4.1] closing of file %s completed in %ldms: %s\n",
                originalDstPath, rq.milliseconds(), log);
        }
    }
    // The RPC status is repeated in the third field, as the clone with creation does when its RPC
    // fails. The other requests in these functions leave 0 there.
    return rq.result({(int32_t)rpc, nfsStatus, (int32_t)rpc});
}

/* CLOSE of a target whose handle the clone's reply did not give (its
 * GETFH failed): the file is found again by its path. */
ret_code_t close_file_by_path_41(exNasPluginSession *srcSession, const stateid4 &dstState,
                                 const char *destMountPoint, const char *originalDstPath) {
    // Used when no filehandle is known: the walk has to end on the file itself, because CLOSE
    // works on the current filehandle.
    PathCopy dst(originalDstPath);
    if (dst.text() == nullptr) {
        panic_out_of_memory("veltra_close_file_41");
        return {-1, 0, 0};
    }
    Request41 rq(srcSession);
    if (!rq.begin("veltra_close_file_41"))
        return rq.result({-1, 0, 0});
    populate_putrootfh_args(rq.args(), &rq.index);
    populate_lookup_args(rq.args(), destMountPoint, &rq.index);
    // Adds the LOOKUPs of the folders and returns the file's own name without looking it up, or
    // null when the path does not end in a virtual-disk name.
    const char *disk = recursive_lookup_with_vmdk_check(rq.args(), dst.text(), &rq.index);
    if (disk == nullptr) {
        // The request has been begun but will not be sent, so it must be given up explicitly for
        // its sequence value to be returned.
        rq.abandon();
        return {-1, 0, 0};
    }
    // The file already exists, so its name gets a LOOKUP here, where the clone passes the same
    // name to OPEN.
    populate_lookup_args(rq.args(), disk, &rq.index);
    populate_close_args(rq.args(), dstState, &rq.index);
    return send_close(rq, srcSession, originalDstPath);
}

} // namespace

// Without a stateid or a handle there is nothing to close, which counts as success and sends
// nothing. The path is used for the log lines only; the file is found by its handle.
ret_code_t veltra_close_file_41(exNasPluginSession *srcSession, const stateid4 *dstState,
                                const nfs_fh4 *dstFH, const char *originalDstPath) {
    if (dstState == nullptr || dstFH == nullptr)
        return {0, 0, 0};
    Request41 rq(srcSession);
    if (!rq.begin("veltra_close_file_41"))
        return rq.result({-1, 0, 0});
    // PUTFH makes the target the current filehandle directly, so no walk from the root is needed
    // and a rename in the meantime does not matter.
    populate_putfh_args(rq.args(), *dstFH, &rq.index);
    // The stateid must be the one the OPEN returned: the current stateid is valid only within the
    // COMPOUND that contains the OPEN, and this is another one.
    populate_close_args(rq.args(), *dstState, &rq.index);
    return send_close(rq, srcSession, originalDstPath);
}

// Chooses between the two ways to clone. Within one folder the target is created by the request;
// otherwise it is expected to exist already, and creating it is the fallback.
ret_code_t veltra_clonefile_41(const char *srcPath, const char *destPath,
                               exNasPluginSession *srcSession, const char *destMountPoint) {
    /* Both files lie in a virtual machine's directory below the export. */
    size_t srcLen, dstLen;
    const char *srcDir = first_component(srcPath, &srcLen);
    const char *dstDir = first_component(destPath, &dstLen);
    if (srcLen == 0 || dstLen == 0)
        return {-1, 0, 0};
    // The lengths are compared first, so memcmp stays within both names and "vm1" does not match
    // "vm10" (3 against 4). "/vm1/a.vmdk" and "vm1/b.vmdk" on the same export match, since leading
    // slashes are skipped. Deeper folders are not compared: vm1/x/a.vmdk and vm1/y/b.vmdk count as
    // the same folder.
    bool sameFolder = strcmp(srcSession->remoteMountPoint, destMountPoint) == 0 &&
                      srcLen == dstLen && memcmp(srcDir, dstDir, srcLen) == 0;
    if (sameFolder)
        return veltra_clonefile_with_create_41(srcPath, destPath, srcSession, destMountPoint);
    return veltra_clonefile_no_create_41(srcPath, destPath, srcSession, destMountPoint);
}

// One COMPOUND walks to the source, saves its handle, walks to the target's folder, then creates,
// clones and closes the target. A server stops at the first operation that fails, so a failure
// after the OPEN leaves the CLOSE at the end unexecuted; a second request then closes the target.
ret_code_t veltra_clonefile_with_create_41(const char *originalSrcPath, const char *originalDstPath,
                                           exNasPluginSession *srcSession,
                                           const char *destMountPoint) {
    PathCopy src(originalSrcPath), dst(originalDstPath);
    if (src.text() == nullptr || dst.text() == nullptr) {
        panic_out_of_memory("veltra_clonefile_with_create_41");
        return {-1, 0, 0};
    }
    Request41 rq(srcSession);
    if (!rq.begin("veltra_clonefile_with_create_41"))
        return rq.result({-1, 0, 0});
    walk_to(rq, srcSession->remoteMountPoint, src.text());
    // Keeps the source as the saved filehandle. The PUTROOTFH that follows replaces the current
    // one, and without this the source would be lost before the vendor operation runs.
    populate_savefh_args(rq.args(), &rq.index);
    populate_putrootfh_args(rq.args(), &rq.index);
    populate_lookup_args(rq.args(), destMountPoint, &rq.index);
    const char *disk = recursive_lookup_with_vmdk_check(rq.args(), dst.text(), &rq.index);
    if (disk == nullptr) {
        /* No virtual-disk name to create. */
        rq.abandon();
        return {-1, 0, 0};
    }
    // The cleanup below finds the OPEN's result here and the GETFH's at openAt + 1, so these two
    // operations must stay next to each other.
    int openAt = rq.index;
    populate_open_create_args(rq.args(), disk, &rq.index);
    // Placed before the vendor operation so that the reply already holds the target's handle if
    // the clone fails.
    populate_getfh_args(rq.args(), &rq.index);
    populate_vaai_args(rq.args(), srcSession->remoteMountPoint, &rq.index, TRUE, FALSE, FALSE);
    // The OPEN's stateid is not known while the request is being built; this special value makes
    // the server use the one from the OPEN in the same COMPOUND.
    populate_close_args(rq.args(), CURRENT_STATEID, &rq.index);
    if (!rq.ready())
        return rq.result({-1, 0, 0});

    enum clnt_stat rpc = rq.send("prepare_compond", "veltra_clonefile_with_create");
    if (rpc != RPC_SUCCESS) {
        rq.stageLog();
        // Without a reply there is neither a stateid nor a handle, so the cleanup below has
        // nothing to work with.
        return {(int32_t)rpc, 0, (int32_t)rpc};
    }
    char context[CONTEXT_SIZE];
    snprintf(context, sizeof context, "veltra_clonefile_with_create_41 from %s -> %s",
             originalSrcPath, originalDstPath);
    const COMPOUND4res &res = rq.reply();
    int32_t nfsStatus = rq.nfsStatus(context);
    const nfs_resop4 *open = compound_result(res, (u_int)openAt, OP_OPEN);
    // True when the OPEN succeeded and something after it did not. If the reply ended before the
    // OPEN, or the OPEN itself failed, there is nothing to close; if the whole request succeeded,
    // its own CLOSE has already run.
    if (nfsStatus != NFS4_OK && open != nullptr && compound_result_status(*open) == NFS4_OK) {
        /* The target was created and may still be open: close it by its
         * handle and the OPEN's stateid, or, without a handle, by its path. */
        stateid4 dstState = open->nfs_resop4_u.opopen.OPEN4res_u.resok4.stateid;
        const nfs_resop4 *getfh = compound_result(res, (u_int)openAt + 1, OP_GETFH);
        if (getfh != nullptr && compound_result_status(*getfh) == NFS4_OK) {
            nfs_fh4 dstFH = getfh->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
            veltra_printfh4(dstFH);
            // A request of its own on the same session, begun while this one's reply is still held
            // for the messages below. Its result is dropped on purpose of the return value: the
            // caller gets the clone's status, and a failed close shows up in the log.
            veltra_close_file_41(srcSession, &dstState, &dstFH, originalDstPath);
        } else {
            close_file_by_path_41(srcSession, dstState, destMountPoint, originalDstPath);
        }
    }
    const char *log = rq.stageLog();
    if (nfsStatus != NFS4_OK) {
        Warning("VeltraQZNasPlugin: [NFSv4.1] clone from %s to %s failed with NFS status %d in "
                "%ldms: %s\n",
                originalSrcPath, originalDstPath, (int)nfsStatus, rq.milliseconds(), log);
        print_failed_statuses(srcSession, context, res);
    } else {
        Log("VeltraQZNasPlugin: [NFSv4.1] successful clone from %s to %s completed in %ldms: %s\n",
            originalSrcPath, originalDstPath, rq.milliseconds(), log);
    }
    // The first field is 0 because an RPC failure has already returned above.
    return rq.result({0, nfsStatus, 0});
}

namespace {

/* The clone onto an existing target; *fallBack when the reply says that
 * only the target's file is missing (everything of the request released). */
ret_code_t clone_no_create_attempt(const char *originalSrcPath, const char *originalDstPath,
                                   exNasPluginSession *srcSession, const char *destMountPoint,
                                   bool *fallBack) {
    PathCopy src(originalSrcPath), dst(originalDstPath);
    if (src.text() == nullptr || dst.text() == nullptr) {
        panic_out_of_memory("veltra_clonefile_no_create_41");
        return {-1, 0, 0};
    }
    Request41 rq(srcSession);
    if (!rq.begin("veltra_clonefile_no_create_41"))
        return rq.result({-1, 0, 0});
    walk_to(rq, srcSession->remoteMountPoint, src.text());
    populate_savefh_args(rq.args(), &rq.index);
    // This walk includes the target's own name, so a target that does not exist stops the request
    // at its last LOOKUP, before the clone.
    walk_to(rq, destMountPoint, dst.text());
    // Also the number of results in a reply that stops at the target's own LOOKUP. For vm1/a.vmdk
    // to vm2/b.vmdk the source walk takes 1 to 4, SAVEFH 5, the target walk 6 to 9, and the vendor
    // operation is at 10. If b.vmdk is missing, the reply has 10 results, the last at 9, and the
    // fallback applies. If the folder vm2 is missing, it has 9 and the error stands.
    int vaaiAt = rq.index;
    populate_vaai_args(rq.args(), srcSession->remoteMountPoint, &rq.index, TRUE, FALSE, FALSE);
    if (!rq.ready())
        return rq.result({-1, 0, 0});

    enum clnt_stat rpc = rq.send("prepare_compond", "clone_file_no_create_compond");
    const char *log = rq.stageLog();
    if (rpc != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: VAAI clone compound from %s to %s failed with RPC status %d in "
                "%ldms: %s\n",
                originalSrcPath, originalDstPath, (int)rpc, rq.milliseconds(), log);
        return {(int32_t)rpc, 0, 0};
    }
    char context[CONTEXT_SIZE];
    snprintf(context, sizeof context, "veltra_clonefile_no_create_41 from %s -> %s",
             originalSrcPath, originalDstPath);
    const COMPOUND4res &res = rq.reply();
    int32_t nfsStatus = rq.nfsStatus(context);
    if (nfsStatus == NFS4_OK) {
        Log("VeltraQZNasPlugin: [NFSv4.1] successful clone from %s to %s completed in %ldms: %s\n",
            originalSrcPath, originalDstPath, rq.milliseconds(), log);
        return {0, 0, 0};
    }
    Warning("VeltraQZNasPlugin: [NFSv4.1] clone from %s to %s failed with NFS status %d in %ldms: "
            "%s\n",
            originalSrcPath, originalDstPath, (int)nfsStatus, rq.milliseconds(), log);
    // Printed even when the fallback follows, so a clone that succeeds on the second try still
    // leaves these lines in the log.
    print_failed_statuses(srcSession, context, res);
    /* The reply ends with the LOOKUP of the target's own name. */
    const nfs_resop4 *last = compound_result(res, (u_int)vaaiAt - 1, OP_LOOKUP);
    *fallBack = nfsStatus == NFS4ERR_NOENT && res.resarray.resarray_len == (u_int)vaaiAt &&
                last != nullptr && compound_result_status(*last) == NFS4ERR_NOENT;
    return rq.result({0, nfsStatus, 0});
}

} // namespace

ret_code_t veltra_clonefile_no_create_41(const char *originalSrcPath, const char *originalDstPath,
                                         exNasPluginSession *srcSession,
                                         const char *destMountPoint) {
    // The attempt writes this only after it has examined a failed reply. Its earlier returns leave
    // it alone, so it has to start as false.
    bool fallBack = false;
    // The attempt is a function of its own so that its request and path copies are gone before the
    // second request begins.
    ret_code_t r = clone_no_create_attempt(originalSrcPath, originalDstPath, srcSession,
                                           destMountPoint, &fallBack);
    if (!fallBack)
        return r;
    Warning("VeltraQZNasPlugin: [NFSv4.1] Calling clone with create for clone from %s to %s\n",
            originalSrcPath, originalDstPath);
    // Happens at most once, since the clone with creation never calls back into this function. Its
    // result replaces that of the first attempt.
    return veltra_clonefile_with_create_41(originalSrcPath, originalDstPath, srcSession,
                                           destMountPoint);
}

// Checks by LOOKUPs alone that the source file and the target's folder can be reached. Nothing is
// created or cloned, and whether the target itself exists is not examined.
ret_code_t veltra_clonefile_dry_run_41(const char *originalSrcPath, const char *originalDstPath,
                                       exNasPluginSession *srcSession, const char *destMountPoint) {
    if (!has_component(originalSrcPath) || !has_component(originalDstPath))
        return {-1, 0, 0};
    PathCopy src(originalSrcPath), dst(originalDstPath);
    if (src.text() == nullptr || dst.text() == nullptr) {
        panic_out_of_memory("veltra_clonefile_dry_run_41");
        return {-1, 0, 0};
    }
    /* The target's folder, without the target's own name. */
    char *dstDir = dst.text();
    size_t len = strlen(dstDir);
    // Trailing slashes go first, otherwise the search below would find one of them and leave the
    // file's name in place.
    while (len > 0 && dstDir[len - 1] == '/')
        dstDir[--len] = '\0';
    // Cuts off the last name: "/vm2/b.vmdk/" has become "/vm2/b.vmdk" and is now "/vm2". A target
    // directly below the export, "b.vmdk" or "/b.vmdk", leaves an empty text, and the walk then
    // ends at the export itself.
    char *slash = strrchr(dstDir, '/');
    *(slash != nullptr ? slash : dstDir) = '\0';

    Request41 rq(srcSession);
    if (!rq.begin("veltra_clonefile_dry_run_41"))
        return rq.result({-1, 0, 0});
    walk_to(rq, srcSession->remoteMountPoint, src.text());
    walk_to(rq, destMountPoint, dstDir);
    if (!rq.ready())
        return rq.result({-1, 0, 0});

    enum clnt_stat rpc = rq.send("prepare_compound", "clone_dry_run_compound");
    const char *log = rq.stageLog();
    if (rpc != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: [NFSv4.1] dry run of clone from %s to %s failed with RPC "
                "status %d in %ldms: %s\n",
                originalSrcPath, originalDstPath, (int)rpc, rq.milliseconds(), log);
        return {(int32_t)rpc, 0, 0};
    }
    char context[CONTEXT_SIZE];
    snprintf(context, sizeof context, "veltra_clonefile_dry_run_41 from %s -> %s", originalSrcPath,
             originalDstPath);
    int32_t nfsStatus = rq.nfsStatus(context);
    if (nfsStatus != NFS4_OK) {
        Warning("VeltraQZNasPlugin: [NFSv4.1] dry run of clone from %s to %s failed with NFS "
                "status %d in %ldms: %s\n",
                originalSrcPath, originalDstPath, (int)nfsStatus, rq.milliseconds(), log);
        print_failed_statuses(srcSession, context, rq.reply());
    } else {
        Log("VeltraQZNasPlugin: [NFSv4.1] dry run of clone from %s to %s completed in %ldms: %s\n",
            originalSrcPath, originalDstPath, rq.milliseconds(), log);
    }
    return rq.result({0, nfsStatus, 0});
}

// Tries the vendor operation on the export's root and judges support by what comes back in its
// place. The second field of the result is 0, NFS4ERR_OP_ILLEGAL when there is no support, or
// another status when the check itself failed.
ret_code_t veltra_vaai_support_41(exNasPluginSession *srcSession) {
    Request41 rq(srcSession);
    if (!rq.begin("veltra_vaai_support_41"))
        return rq.result({-1, 0, 0});
    populate_putrootfh_args(rq.args(), &rq.index);
    populate_lookup_args(rq.args(), srcSession->remoteMountPoint, &rq.index);
    // Position 3, after SEQUENCE, PUTROOTFH and the export's LOOKUP.
    const u_int vaaiAt = (u_int)rq.index;
    // Asks for the extended stat rather than a clone or a reservation, so the check has no target
    // file and reserves nothing.
    populate_vaai_args(rq.args(), srcSession->remoteMountPoint, &rq.index, FALSE, TRUE, FALSE);
    if (!rq.ready())
        return rq.result({-1, 0, 0});

    const char *ip = srcSession->remoteIP, *mountPoint = srcSession->remoteMountPoint;
    enum clnt_stat rpc = rq.send("prepare_compound", "vaai_support_compound");
    int32_t nfsStatus = 0;
    bool notSupported = false;
    if (rpc != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: Request to check for VAAI support on server %s backing "
                "datastore %s failed with RPC status %d. \n",
                ip, mountPoint, (int)rpc);
    } else {
        const COMPOUND4res &res = rq.reply();
        const nfs_resop4 *vaai = compound_result(res, vaaiAt, OP_VAAI_EXTENSION);
        // A server that does not know an operation's number answers with an OP_ILLEGAL result at
        // that position, so both kinds of result have to be looked for.
        const nfs_resop4 *illegal = compound_result(res, vaaiAt, OP_ILLEGAL);
        if (vaai != nullptr || illegal != nullptr) {
            /* An operation outside the server's protocol, whatever status
             * comes with it, is no support. */
            int32_t s = vaai != nullptr ? compound_result_status(*vaai) : NFS4ERR_OP_ILLEGAL;
            if (s == NFS4ERR_OP_ILLEGAL) {
                notSupported = true;
            } else if (s != NFS4_OK) {
                Warning("VeltraQZNasPlugin: Request to check for VAAI support on server %s "
                        "backing datastore %s failed with NFS status %d \n",
                        ip, mountPoint, (int)s);
                // The server knows the operation but could not carry it out, so the status is
                // passed on and not taken as missing support.
                nfsStatus = s;
            }
        } else if (wire_value(res.status) == NFS4_OK) {
            // The COMPOUND claims success but has no result where the vendor operation was sent.
            notSupported = true;
        } else {
            report_failed(srcSession, res,
                          "veltra_vaai_support_41 on -> server %s backing datastore %s", ip,
                          mountPoint);
            // Exactly vaaiAt results means that the reply ended with the export's LOOKUP, at
            // position 2. NFS4ERR_WRONGSEC there counts as no support; the same status after fewer
            // results does not.
            notSupported =
                res.resarray.resarray_len == vaaiAt && wire_value(res.status) == NFS4ERR_WRONGSEC;
            /* A refused SEQUENCE ran nothing: the check was not made, and
             * says nothing about support. */
            const nfs_resop4 *seq = compound_result(res, 0, OP_SEQUENCE);
            // An empty reply means that the server refused the COMPOUND before its first
            // operation, which is treated like a refused SEQUENCE.
            if (res.resarray.resarray_len == 0 ||
                (seq != nullptr && compound_result_status(*seq) != NFS4_OK))
                nfsStatus = wire_value(res.status);
        }
        if (notSupported) {
            Warning("VeltraQZNasPlugin: The Veltra version on the server %s backing datastore %s "
                    "does not support VAAI \n",
                    ip, mountPoint);
            // The different signs of missing support end in this one status, so the caller has a
            // single value to test for.
            nfsStatus = NFS4ERR_OP_ILLEGAL;
        }
    }
    // Written for every outcome of a request that was sent, an RPC failure included, so
    // "completed" here does not mean that support was found.
    const char *log = rq.stageLog();
    Log("VeltraQZNasPlugin: [NFSv4.1] support check on server %s backing datastore %s completed in "
        "%ldms: %s\n",
        ip, mountPoint, rq.milliseconds(), log);
    return rq.result({(int32_t)rpc, nfsStatus, 0});
}
