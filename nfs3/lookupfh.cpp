/* NFSv3 path resolution: one LOOKUP per component from the export root,
 * and the small helpers on handles and names. */
#include <stdlib.h>
#include <string.h>

#include "lookup_walk.h"
#include "host_identity.h"
#include "nfs3_guards.h"
#include "nfs3_ops.h"

#define ARRAY_FH_SIZE 39

// A handle of another length leaves *array_id untouched, so the caller has to preset it, as the
// clone does with 0.
void veltra_print_get_fh(nfs_fh3 fileH, int *array_id) {
    if (fileH.data.data_len != ARRAY_FH_SIZE || array_id == nullptr)
        return;
    /* Bytes 1 to 8 hold the array ID, little-endian; its low half is kept. */
    const unsigned char *b = (const unsigned char *)fileH.data.data_val + 1;
    // Each byte is widened to unsigned before its shift, so a byte of 0x80 or more cannot run into
    // a sign bit. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    uint32_t low =
        (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    *array_id = (int)low;
}

void veltra_printfh(nfs_fh3 fileH) {
    int array_id = 0;
    veltra_print_get_fh(fileH, &array_id);
    (void)array_id;
}

// An RPC failure goes into status and an NFS failure into nfs_status, never both. *attributes is
// written on success only.
ret_code_t getattr_of(const char *pathName, nfs_fh3 object, CLIENT *nfs_client_hdl,
                      fattr3 *attributes) {
    getattr3args args;
    args.object = object;
    OwnedReply3<getattr3res> res(nfs_client_hdl, XDRPROC(xdr_getattr3res));
    ret_code_t ret = {0, 0, 0};
    enum clnt_stat status = nfsproc3_getattr_3(&args, res.get(), nfs_client_hdl);
    if (status != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin:Getattr for file %s failed with RPC status %d\n", pathName,
                (int)status);
        ret.status = status;
    } else if (wire_value(res->status) != NFS3_OK) {
        ret.nfs_status = wire_value(res->status);
        Warning("VeltraQZNasPlugin:Getattr for file %s failed with NFS status %d\n", pathName,
                (int)ret.nfs_status);
    } else {
        *attributes = res->getattr3res_u.resok.obj_attributes;
    }
    return ret;
}

// Keeps one handle buffer, starts it as the root and overwrites it with each component's handle.
// It ends on the object itself, or with guarded on the directory holding the last component. The
// caller frees what it gets in *fh, after a failure too.
ret_code_t lookup_walk(const char *pathName, bool_t create, nfs_fh3 *fh, fattr3 *attributes,
                       CLIENT *nfs_client_hdl, fhandle3 rootFH, bool_t guarded,
                       lookup_failure *failure) {
    ret_code_t ret = {0, 0, 0};
    const u_int rootLen = rootFH.fhandle3_len;
    // At least one byte is requested, because calloc may return null for a size of 0 and that
    // would look like running out of memory.
    char *working = (char *)calloc(1, rootLen > 0 ? rootLen : 1);
    // strtok_r writes terminators into its input, so it works on a copy and pathName stays whole
    // for the messages.
    OwnedText copy(strdup(pathName));
    char *path = copy.get();
    if (working == nullptr || path == nullptr) {
        free(working);
        // The handle is left empty so that a caller who frees it regardless frees null.
        if (fh != nullptr) {
            fh->data.data_len = 0;
            fh->data.data_val = nullptr;
        }
        return {-1, 0, 0};
    }
    memcpy(working, rootFH.fhandle3_val, rootLen);

    fattr3 latest;
    memset(&latest, 0, sizeof latest);
    bool localFailure = false;

    /* Count the components first so that the last one is known. */
    int total = 0;
    // Has to count as strtok_r splits, with repeated and trailing slashes ignored: "/a//b/" gives
    // 2, so index 1 is the last component.
    for (const char *p = path; *p != '\0';) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            break;
        total++;
        while (*p != '\0' && *p != '/')
            p++;
    }

    char *save = nullptr;
    int index = 0;
    // A path without components never enters the loop, and the root handle is the result.
    for (char *name = strtok_r(path, "/", &save); name != nullptr;
         name = strtok_r(nullptr, "/", &save), index++) {
        bool last = index == total - 1;
        nfs_fh3 dir;
        dir.data.data_len = rootLen;
        dir.data.data_val = working;
        veltra_printfh(dir);

        lookup3args args;
        args.what.dir = dir;
        args.what.name = name;
        // The reply is released at the end of each round, which is why the handle's bytes are
        // copied into working and not pointed at.
        OwnedReply3<lookup3res> reply(nfs_client_hdl, XDRPROC(xdr_lookup3res));
        lookup3res &lres = *reply.get();
        enum clnt_stat status = nfsproc3_lookup_3(&args, &lres, nfs_client_hdl);

        if (status != RPC_SUCCESS) {
            Warning("VeltraQZNasPlugin:Lookup for file %s failed with RPC status %d\n", pathName,
                    (int)status);
            ret.status = status;
        } else if (wire_value(lres.status) != NFS3_OK) {
            ret.nfs_status = wire_value(lres.status);
            // With create set a missing component is not warned about; the status is still
            // returned.
            if (!create && ret.nfs_status == NFS3ERR_NOENT)
                Warning("VeltraQZNasPlugin:Lookup for file %s failed with NFS status %d\n",
                        pathName, (int)ret.nfs_status);
        } else if (lres.lookup3res_u.resok.object.data.data_len != rootLen) {
            /* Every handle of an export has the root's length; another length
             * is a broken reply and is never used. */
            Warning("VeltraQZNasPlugin:Lookup for file %s returned a handle of %u bytes, "
                    "expected %u\n",
                    pathName, lres.lookup3res_u.resok.object.data.data_len, rootLen);
            ret.status = -1;
            // Keeps this failure out of the closing RPC message, since -1 is no RPC status, and
            // leaves *attributes unwritten.
            localFailure = true;
        } else {
            // With guarded the last handle is not taken over, so working stays on the parent
            // directory even when the target exists. The copy fits because the length was just
            // checked.
            if (!(guarded && last))
                memcpy(working, lres.lookup3res_u.resok.object.data.data_val, rootLen);
            if (lres.lookup3res_u.resok.obj_attributes.attributes_follow)
                latest = lres.lookup3res_u.resok.obj_attributes.post_op_attr_u.attributes;
            else if (last && attributes != nullptr)
                /* The server may leave the attributes out: ask for them
                 * rather than hand zeros on as the file's. */
                ret = getattr_of(pathName, lres.lookup3res_u.resok.object, nfs_client_hdl, &latest);
            else
                memset(&latest, 0, sizeof latest);
        }

        // Stopping here leaves working on the last directory reached. For "a/b/c" with b missing,
        // component is 1, last is false and the handle is that of a.
        if (ret.status != 0 || ret.nfs_status != 0) {
            if (failure != nullptr) {
                failure->component = index;
                failure->last = last;
            }
            break;
        }
    }

    // Ownership of the buffer passes to the caller, also after a failed lookup: the clone needs
    // the parent's handle when its target is missing.
    if (fh != nullptr) {
        fh->data.data_len = rootLen;
        fh->data.data_val = working;
    } else {
        free(working);
    }

    if (ret.status != 0 && !localFailure) {
        Log("VeltraQZNasPlugin: Failed to lookup FD for %s Error %d (RPC=%d NFS=%d). \n", pathName,
            ret.status, ret.status, 0);
    } else if (!localFailure && attributes != nullptr) {
        *attributes = latest;
    }
    return ret;
}

ret_code_t veltra_lookupfh(const char *pathName, bool_t create, nfs_fh3 *fh, fattr3 *attributes,
                           CLIENT *nfs_client_hdl, fhandle3 rootFH, bool_t guarded) {
    return lookup_walk(pathName, create, fh, attributes, nfs_client_hdl, rootFH, guarded, nullptr);
}
