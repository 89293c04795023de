/* Pieces shared by the NFSv3 procedures: attribute encoding, handle
 * resolution to an NFS status, and the vendor procedure's entry points. */
#ifndef VELTRA_ARRAY_NFS3_COMMON_H
#define VELTRA_ARRAY_NFS3_COMMON_H

#include <sys/stat.h>

#include <string>

#include "nfs_prot.h"
#include "simulator.h"
#include "xdr_io.h"

/* post_op_attr: the attributes of st, or "no attributes" for nullptr. */
inline void putPostOpAttr(CallEnv &env, const struct stat *st) {
    post_op_attr a;
    a.attributes_follow = st != nullptr;
    if (st != nullptr)
        a.post_op_attr_u.attributes = toFattr3(*st);
    xdrAppend(env.results, XDRPROC(xdr_post_op_attr), &a);
}

inline std::string handleBytes(const nfs_fh3 &fh) {
    return std::string(fh.data.data_val ? fh.data.data_val : "", fh.data.data_len);
}

/* Finds the file of a handle: NFS3_OK, NFS3ERR_BADHANDLE or NFS3ERR_STALE. */
inline nfsstat3 resolveHandle(Simulator &sim, const nfs_fh3 &fh, FileRef &ref, struct stat &st) {
    switch (sim.handles->resolve(handleBytes(fh), ref, st)) {
    case HandleCheck::Ok:
        return NFS3_OK;
    case HandleCheck::BadHandle:
        return NFS3ERR_BADHANDLE;
    case HandleCheck::Stale:
        break;
    }
    return NFS3ERR_STALE;
}

/* The vendor procedure 48732 (vendor3.cpp). */
std::string vendorArgsJson(const void *args);
bool vendorRun(CallEnv &env, void *args);
bool vendorStatus(CallEnv &env, void *args, uint32_t status);

#endif
