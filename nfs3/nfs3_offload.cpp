/* The NFSv3 offload calls: clone, extended stat, space reservation and the
 * support check, each one vendor request after the look-ups it needs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lookup_walk.h"
#include "host_identity.h"
#include "nfs3_guards.h"
#include "nfs3_ops.h"

// Selects which one of the request's three operation flags is set.
enum vaai_op { VAAI_CLONE, VAAI_ESTATS, VAAI_RESERVE_SPACE };

/* Fills and sends one vendor request; `res` must be zero-filled. */
static enum clnt_stat send_vaai_request(CLIENT *clnt, nfs_fh3 dir, const char *name, nfs_fh3 src,
                                        vaai_op op, const sattr3 *createAttrs,
                                        const char *mountPoint, vaaiextension3v2res *res) {
    vaaiextension3v2args args;
    // Zeroing first gives every field not set below a defined value to encode, including the
    // attributes when createAttrs is null.
    memset(&args, 0, sizeof args);
    args.file.where.dir = dir;
    args.file.where.name = (char *)name;
    // In NFSv3, UNCHECKED means that an existing file of that name is no error.
    args.file.how.mode = UNCHECKED;
    if (createAttrs != nullptr)
        args.file.how.createhow3_u.obj_attributes = *createAttrs;
    args.src_file = src;
    args.clone = op == VAAI_CLONE;
    args.estats = op == VAAI_ESTATS;
    args.reserve_space = op == VAAI_RESERVE_SPACE;
    // The version text is on the heap and args does not own it, so it is freed by hand once the
    // call has encoded it.
    args.versioninfo = make_version_info(mountPoint);
    if (args.versioninfo == nullptr) {
        Panic("VeltraQZNasPlugin: Out of memory building the request for %s\n", name);
        // Reported as an RPC status so that callers handle it like a failed call; nothing was
        // sent, and res keeps its zeros.
        return RPC_CANTENCODEARGS;
    }
    enum clnt_stat status = nfsproc3_vaaiextension_3(&args, res, clnt);
    free(args.versioninfo);
    return status;
}

/* The vendor procedure's reply, released when the call's scope ends. */
struct VaaiReply3 : OwnedReply3<vaaiextension3v2res> {
    explicit VaaiReply3(CLIENT *clnt)
        : OwnedReply3<vaaiextension3v2res>(clnt, XDRPROC(xdr_vaaiextension3v2res)) {}
};

static bool failed(ret_code_t r) {
    return !ret_code_ok(r);
}

/* The last component of a path, inside a copy that *copy owns; null when
 * the path has none. */
static char *last_component(const char *path, OwnedText *copy) {
    // The result points into this copy, so it is valid only as long as the OwnedText lives. Null
    // also stands for a failed strdup.
    char *text = strdup(path);
    *copy->out() = text;
    if (text == nullptr)
        return nullptr;
    // Trailing slashes go first, or the text after the last slash would be empty: "/vm/disk/"
    // becomes "/vm/disk" and gives "disk", while "//" shrinks to nothing and gives null.
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '/')
        text[--len] = '\0';
    char *slash = strrchr(text, '/');
    char *name = slash != nullptr ? slash + 1 : text;
    return *name != '\0' ? name : nullptr;
}

static bool has_component(const char *path) {
    // strspn skips the leading slashes: "//" lands on the terminator and is false, "/a" lands on
    // "a" and is true.
    return path[strspn(path, "/")] != '\0';
}

/* The three lines an operation ends with: RPC failure, NFS failure, success.
 * The failure formats take the status, the path, the milliseconds and the
 * stage log; the success format the same without the status. */
struct outcome_lines {
    // These are printf formats whose arguments are fixed in report_outcome, so the failure texts
    // need %d, %s, %ld, %s in that order and the success text %s, %ld, %s.
    const char *rpcFailed;
    const char *nfsFailed;
    const char *succeeded;
};

static ret_code_t report_outcome(enum clnt_stat status, int32_t nfsStatus, const char *path,
                                 StageStats *stats, const outcome_lines &lines) {
    char log[STATS_LOG_SIZE];
    log[0] = '\0';
    get_stage_stats_log(stats, log);
    long ms = (long)stats->total_time_elapsed;
    // The RPC status is tested first, because nfsStatus says something only when a reply was
    // decoded.
    if (status != RPC_SUCCESS) {
        Warning(lines.rpcFailed, (int)status, path, ms, log);
        return {(int32_t)status, 0, 0};
    }
    if (nfsStatus != NFS3_OK) {
        Warning(lines.nfsFailed, (int)nfsStatus, path, ms, log);
        return {0, (int32_t)nfsStatus, 0};
    }
    Log(lines.succeeded, path, ms, log);
    return {0, 0, 0};
}

// The attributes come from the look-up and the allocation type from the vendor call, so
// *attributes may be filled even when the second part fails. *allocType is written only when both
// succeed.
ret_code_t veltra_estat(const char *pathName, bool_t /*create*/, nfs_fh3 * /*fh*/,
                        fattr3 *attributes, CLIENT *nfs_client_hdl, fhandle3 rootFH,
                        bool_t /*guarded*/, VixDiskLibNasPluginAllocType *allocType,
                        const char *mountPoint) {
    StageStats stats;
    init_stage_stats(&stats);

    OwnedFh3 fileFH;
    ret_code_t ret =
        veltra_lookupfh(pathName, FALSE, fileFH.out(), attributes, nfs_client_hdl, rootFH, FALSE);
    if (failed(ret))
        return ret;
    add_stage_stats(&stats, "lookup_src");

    VaaiReply3 res(nfs_client_hdl);
    // The file's own handle serves both as the directory and as the source, and the name is the
    // full path, unlike the clone and the reservation, which send the last component.
    enum clnt_stat status = send_vaai_request(nfs_client_hdl, fileFH.get(), pathName, fileFH.get(),
                                              VAAI_ESTATS, nullptr, mountPoint, res.get());
    add_stage_stats(&stats, "estats");
    ret = report_outcome(
        status, wire_value(res->status), pathName, &stats,
        {"VeltraQZNasPlugin: statx op failed with RPC status %d for %s, execution time = %ldms: "
         "%s\n",
         "VeltraQZNasPlugin: statx op failed with NFS status %d for %s, execution time = %ldms: "
         "%s\n",
         "VeltraQZNasPlugin: successful statx for %s completed in %ldms: %s\n"});
    if (ret.status == 0 && ret.nfs_status == 0)
        *allocType =
            (VixDiskLibNasPluginAllocType)(int32_t)res->vaaiextension3v2res_u.resok.allocation_type;
    return ret;
}

// Resolves the source fully and the target up to its directory, compares the array IDs of the two
// handles, then sends one request on the target's connection. Every failure before that request
// returns without changing anything on the server.
ret_code_t veltra_clonefile(const char *srcPath, const char *dstPath, CLIENT *src_nfs_client_hdl,
                            fhandle3 src_rootFH, CLIENT *tgt_nfs_client_hdl, fhandle3 tgt_rootFH,
                            bool_t dry_run, const char *mountPoint) {
    /* Without a target name there is nothing to create. */
    if (!has_component(dstPath))
        return {-1, 0, 0};

    StageStats stats;
    init_stage_stats(&stats);

    OwnedFh3 srcFH, dstFH;
    fattr3 srcAttrs;
    memset(&srcAttrs, 0, sizeof srcAttrs);
    // The source's attributes are kept because the new file takes its owner, group and size from
    // them.
    ret_code_t ret = veltra_lookupfh(srcPath, FALSE, srcFH.out(), &srcAttrs, src_nfs_client_hdl,
                                     src_rootFH, FALSE);
    if (failed(ret)) {
        Warning("VeltraQZNasPlugin:Source file for clone %s does not exist", srcPath);
        return ret;
    }
    // Preset because a handle without a readable ID leaves the variable alone; two such handles
    // then compare equal at 0.
    int srcArrayId = 0;
    veltra_print_get_fh(srcFH.get(), &srcArrayId);
    add_stage_stats(&stats, "lookup_src");

    /* Guarded: the walk stops on the target's directory, which is what the
     * request names, whether or not the target already exists. */
    lookup_failure where = {-1, false};
    // Calls the walk directly, since veltra_lookupfh does not pass on where it stopped.
    ret_code_t tgt = lookup_walk(dstPath, FALSE, dstFH.out(), nullptr, tgt_nfs_client_hdl,
                                 tgt_rootFH, TRUE, &where);
    int dstArrayId = 0;
    // Read before the walk's result is checked; after an allocation failure the handle's length is
    // 0 and the ID stays 0.
    veltra_print_get_fh(dstFH.get(), &dstArrayId);
    add_stage_stats(&stats, "lookup_tgt");

    /* Only a missing target file is expected; any other failure leaves the
     * handle on some directory above the target's. */
    bool onlyTargetMissing = tgt.status == 0 && tgt.nfs_status == NFS3ERR_NOENT && where.last;
    // With "d/new", a missing "new" sets last and the clone goes on, with the handle on "d". A
    // missing "d" gives the same NFS status but last is false, so it is returned as an error.
    if (failed(tgt) && !onlyTargetMissing)
        return tgt;
    // Stands before the dry-run exit, so a dry run reports a clone across arrays as well.
    if (srcArrayId != dstArrayId) {
        Warning("VeltraQZNasPlugin: InterQZ clone detected, exit early \n");
        return {-1, 0, 0};
    }
    // A dry run has made the look-ups and the ID comparison by now, and ends without sending the
    // vendor request.
    if (dry_run)
        return {0, 0, 0};

    // Owns the memory name points into, so it has to live until the request has been sent.
    OwnedText copy;
    char *name = last_component(dstPath, &copy);
    // The path was found to have a component at the start, so null here means that the copy
    // failed.
    if (name == nullptr)
        return {-1, 0, 0};
    sattr3 createAttrs;
    memset(&createAttrs, 0, sizeof createAttrs);
    createAttrs.mode.set_it = TRUE;
    // Octal: read and write for owner, group and others.
    createAttrs.mode.set_mode3_u.mode = 0666;
    createAttrs.uid.set_it = TRUE;
    createAttrs.uid.set_uid3_u.uid = srcAttrs.uid;
    createAttrs.gid.set_it = TRUE;
    createAttrs.gid.set_gid3_u.gid = srcAttrs.gid;
    createAttrs.size.set_it = TRUE;
    createAttrs.size.set_size3_u.size = srcAttrs.size;
    // The times are left out of the request's attributes, so the source's are not carried over.
    createAttrs.atime.set_it = DONT_CHANGE;
    createAttrs.mtime.set_it = DONT_CHANGE;

    VaaiReply3 res(tgt_nfs_client_hdl);
    enum clnt_stat status = send_vaai_request(tgt_nfs_client_hdl, dstFH.get(), name, srcFH.get(),
                                              VAAI_CLONE, &createAttrs, mountPoint, res.get());
    add_stage_stats(&stats, "clone_file");
    char log[STATS_LOG_SIZE];
    log[0] = '\0';
    get_stage_stats_log(&stats, log);

    int32_t nfsStatus = wire_value(res->status); /* zero-filled: 0 when none was decoded */
    if (status != RPC_SUCCESS || nfsStatus != NFS3_OK) {
        Warning("VeltraQZNasPlugin: Clone op vaai call failed with (RPC=%d NFS=%d), execution "
                "time = %ldms: %s\n",
                (int)status, nfsStatus, (long)stats.total_time_elapsed, log);
        // The RPC status wins when both could apply, as in report_outcome, so the caller finds one
        // non-zero field.
        ret =
            status != RPC_SUCCESS ? ret_code_t{(int32_t)status, 0, 0} : ret_code_t{0, nfsStatus, 0};
    } else {
        Log("VeltraQZNasPlugin: successful clone from %s to %s completed in %ldms: %s\n", srcPath,
            dstPath, (long)stats.total_time_elapsed, log);
        ret = {0, 0, 0};
    }
    return ret;
}

ret_code_t veltra_reserve_space(const char *srcPath, CLIENT *src_nfs_client_hdl,
                                fhandle3 src_rootFH, const char *mountPoint) {
    /* The request names the file by its last component. */
    if (!has_component(srcPath))
        return {-1, 0, 0};

    StageStats stats;
    init_stage_stats(&stats);

    OwnedFh3 fileFH;
    ret_code_t ret = veltra_lookupfh(srcPath, FALSE, fileFH.out(), nullptr, src_nfs_client_hdl,
                                     src_rootFH, FALSE);
    // The stage is recorded before the result is checked, but on failure the statistics are
    // dropped without being logged.
    add_stage_stats(&stats, "lookup_src");
    if (failed(ret))
        return ret;

    OwnedText copy;
    char *name = last_component(srcPath, &copy);
    if (name == nullptr)
        return {-1, 0, 0};
    VaaiReply3 res(src_nfs_client_hdl);
    // The file's own handle stands for both directory and source, beside its last component as the
    // name.
    enum clnt_stat status = send_vaai_request(src_nfs_client_hdl, fileFH.get(), name, fileFH.get(),
                                              VAAI_RESERVE_SPACE, nullptr, mountPoint, res.get());
    add_stage_stats(&stats, "reserve_space");
    ret = report_outcome(status, wire_value(res->status), srcPath, &stats,
                         {"VeltraQZNasPlugin: Space Reservation op failed with RPC status %d for "
                          "%s, execution time = %ldms: %s\n",
                          "VeltraQZNasPlugin: Space Reservation op failed with NFS status %d for "
                          "%s, execution time = %ldms: %s\n",
                          "VeltraQZNasPlugin: successful space resv for %s completed in %ldms: "
                          "%s\n"});
    return ret;
}

// Finds out about support by trying: it sends an extended-stat request on the export's root and
// reads the answer off the status. Any non-zero field in the result means that support was not
// confirmed.
ret_code_t veltra_vaai_support(exNasPluginSession *srcSession) {
    CLIENT *clnt = srcSession->clnt;
    StageStats stats;
    init_stage_stats(&stats);

    OwnedFh3 rootFH;
    // "." counts as one component, so the walk makes a real LOOKUP on the root; an empty path
    // would return the root handle without asking the server.
    ret_code_t ret =
        veltra_lookupfh(".", FALSE, rootFH.out(), nullptr, clnt, srcSession->rootFH, FALSE);
    add_stage_stats(&stats, "lookup_src");
    if (failed(ret))
        return ret;

    VaaiReply3 res(clnt);
    enum clnt_stat status = send_vaai_request(clnt, rootFH.get(), ".", rootFH.get(), VAAI_ESTATS,
                                              nullptr, srcSession->remoteMountPoint, res.get());
    add_stage_stats(&stats, "vaai_support");

    // Tested ahead of the general RPC failure so that no warning is logged; the status is still
    // returned, so the caller can tell it from success.
    if (status == RPC_PROCUNAVAIL) {
        /* An array without the extension procedure: no support, nothing to report. */
        ret = {(int32_t)status, 0, 0};
    } else if (status != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: Request to check for VAAI support on server %s backing "
                "datastore %s failed with RPC status %d. \n",
                srcSession->remoteIP, srcSession->remoteMountPoint, (int)status);
        ret = {(int32_t)status, 0, 0};
    } else if (wire_value(res->status) != NFS3_OK) {
        int32_t nfsStatus = wire_value(res->status);
        /* 10 is no NFSv3 status; it is taken, silently, as no support. */
        if (nfsStatus != 10)
            Warning("VeltraQZNasPlugin: Request to check for VAAI support on server %s backing "
                    "datastore %s failed with NFS status %d \n",
                    srcSession->remoteIP, srcSession->remoteMountPoint, (int)nfsStatus);
        // Also reached for status 10: only the warning is left out, and the caller still gets the
        // 10.
        ret = {0, nfsStatus, 0};
    } else {
        ret = {0, 0, 0};
    }
    return ret;
}
