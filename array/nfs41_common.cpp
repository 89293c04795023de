/* Pieces shared by the NFSv4.1 operation files: statuses, handles and the
 * current file, and the texts of the call record. */
#include <errno.h>
#include <string.h>

#include "json.h"
#include "nfs41_compound.h"

// The copy goes to the start of the union whichever arm is in use, so one call serves any
// operation; the bytes after the status stay as they were.
void setResultStatus(nfs_resop4 &res, nfsstat4 status) {
    /* Every result, union or structure, begins with its status. */
    memcpy(&res.nfs_resop4_u, &status, sizeof status);
}

// An errno without a case of its own, 0 included, becomes NFS4ERR_IO, so the result is never
// NFS4_OK.
nfsstat4 errnoToNfs4(int err) {
    switch (err) {
    case ENOENT:
        return NFS4ERR_NOENT;
    case EPERM:
        return NFS4ERR_PERM;
    case EACCES:
        return NFS4ERR_ACCESS;
    case EEXIST:
        return NFS4ERR_EXIST;
    case EXDEV:
        return NFS4ERR_XDEV;
    case ENOTDIR:
        return NFS4ERR_NOTDIR;
    case ELOOP: /* a symbolic link on the way */
        return NFS4ERR_SYMLINK;
    case EISDIR:
        return NFS4ERR_ISDIR;
    case EINVAL:
        return NFS4ERR_INVAL;
    case EFBIG:
        return NFS4ERR_FBIG;
    case ENOSPC:
        return NFS4ERR_NOSPC;
    case EROFS:
        return NFS4ERR_ROFS;
    case ENAMETOOLONG:
        return NFS4ERR_NAMETOOLONG;
    case EDQUOT:
        return NFS4ERR_DQUOT;
    case EOPNOTSUPP:
        return NFS4ERR_NOTSUPP;
    default:
        return NFS4ERR_IO;
    }
}

std::string pseudoRootHandle(Simulator &sim) {
    /* Same length as a file's handle, its own format byte. */
    std::string h(HANDLE_LEN, '\0');
    h[0] = 0x02;
    // The array's ID fills bytes 1 to 8, lowest byte first: an ID of 0x0102 gives h[1] = 0x02 and
    // h[2] = 0x01.
    uint64_t id = sim.handles->arrayId();
    for (int i = 0; i < 8; i++)
        h[1 + i] = (char)(id >> (8 * i));
    return h;
}

// fh is written only on success. The pseudo root is matched before the export handles are asked,
// and st stays untouched for it; currentFile makes up its attributes instead.
nfsstat4 resolveFh41(Simulator &sim, const std::string &handle, Fh41 &fh, struct stat &st) {
    if (handle == pseudoRootHandle(sim)) {
        fh.kind = Fh41::Kind::PseudoRoot;
        fh.ref = FileRef{};
        fh.handle = handle;
        return NFS4_OK;
    }
    FileRef ref;
    switch (sim.handles->resolve(handle, ref, st)) {
    case HandleCheck::Ok:
        fh.kind = Fh41::Kind::File;
        fh.ref = ref;
        fh.handle = handle;
        return NFS4_OK;
    case HandleCheck::BadHandle:
        return NFS4ERR_BADHANDLE;
    case HandleCheck::Stale:
        break;
    }
    return NFS4ERR_STALE;
}

// The handle is resolved again on every call, so st is fresh and a file gone since PUTFH is
// noticed. The second result is dropped: c.current does not change.
nfsstat4 currentFile(Compound41 &c, struct stat &st) {
    switch (c.current.kind) {
    case Fh41::Kind::None:
        return NFS4ERR_NOFILEHANDLE;
    case Fh41::Kind::PseudoRoot:
        memset(&st, 0, sizeof st);
        st.st_mode = S_IFDIR | 0555;
        st.st_nlink = 2;
        return NFS4_OK;
    case Fh41::Kind::File:
        break;
    }
    Fh41 again;
    return resolveFh41(c.sim(), c.current.handle, again, st);
}

std::string hexOf(const void *data, size_t len) {
    // A null pointer counts as no bytes, whatever len says.
    return hexString(std::string_view((const char *)data, data != nullptr ? len : 0));
}

std::string textOf(const utf8string &s) {
    return std::string(s.utf8string_val != nullptr ? s.utf8string_val : "",
                       s.utf8string_val != nullptr ? s.utf8string_len : 0);
}

std::string stateidJson(const stateid4 &s) {
    return JsonObject().num("seqid", s.seqid).str("other", hexOf(s.other, sizeof s.other)).text();
}
