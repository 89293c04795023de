/* The vendor operation OP_VAAI_EXTENSION (48732) of NFSv4.1: a clone from
 * the saved to the current file handle (the target file exists: it is
 * created beforehand, by OPEN, or looked up), an extended stat of the
 * current file, or a space reservation for it; exactly one flag per call.
 *
 * The result always carries an attribute set and an allocation type: on
 * success the current file's attributes (type, change, size, fsid, fileid,
 * mode, numlinks, owner, owner_group, space_used, time_access,
 * time_metadata, time_modify, in ascending order) and its type by the rule
 * of fsops.h; on failure an empty set and the unknown type. The faults
 * "malformed badattr" (an attribute outside what a client decodes,
 * quota_avail_hard, among them) and "malformed shortattrs" (a list cut in
 * the middle of the size) spoil the set; "alloctype N" forces success. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "fsops.h"
#include "json.h"
#include "nfs41_attrs.h"
#include "nfs41_compound.h"
#include "offload_core.h"
#include "rpc_codes.h"
#include "xdr_io.h"

namespace {

/* The attribute set of a file into c's kept storage. */
void fileAttributes(Compound41 &c, const struct stat &st, fattr4 &attr) {
    std::optional<MalformedKind> spoil = c.env.malformed;
    bool badAttr = spoil && *spoil == MalformedKind::BadAttr;
    std::vector<uint32_t> numbers = {FATTR4_TYPE,       FATTR4_CHANGE,      FATTR4_SIZE,
                                     FATTR4_FSID,       FATTR4_FILEID,      FATTR4_MODE,
                                     FATTR4_NUMLINKS,   FATTR4_OWNER,       FATTR4_OWNER_GROUP,
                                     FATTR4_SPACE_USED, FATTR4_TIME_ACCESS, FATTR4_TIME_METADATA,
                                     FATTR4_TIME_MODIFY};
    if (badAttr)
        numbers.insert(numbers.begin() + 9, FATTR4_QUOTA_AVAIL_HARD);
    if (spoil && *spoil == MalformedKind::EmptyAttrs)
        numbers.clear();
    if (spoil && *spoil == MalformedKind::NoSizeAttrs)
        std::erase_if(numbers,
                      [](uint32_t n) { return n == FATTR4_SIZE || n == FATTR4_SPACE_USED; });
    std::string vals;
    size_t sizeAt = 0;
    AttrSource41 src{st, c.current.handle, c.state.lease()};
    for (uint32_t n : numbers) {
        if (n == FATTR4_SIZE)
            sizeAt = vals.size();
        putAttr41(vals, n, src);
    }
    if (spoil && *spoil == MalformedKind::ShortAttrs)
        vals.resize(sizeAt + 4);
    std::vector<uint32_t> words = attrMask41(numbers);
    std::string mask((const char *)words.data(), words.size() * sizeof(uint32_t));
    attr.attrmask.bitmap4_len = (u_int)words.size();
    attr.attrmask.bitmap4_val = (uint32_t *)(void *)c.hold(mask);
    attr.attr_vals.attrlist4_len = (u_int)vals.size();
    attr.attr_vals.attrlist4_val = c.hold(vals);
}

/* A regular file to clone from or onto. */
nfsstat4 regularFile(const struct stat &st) {
    if (S_ISDIR(st.st_mode))
        return NFS4ERR_ISDIR;
    if (S_ISLNK(st.st_mode))
        return NFS4ERR_SYMLINK;
    return S_ISREG(st.st_mode) ? NFS4_OK : NFS4ERR_WRONG_TYPE;
}

int openFile(Simulator &sim, const FileRef &ref, int flags) {
    return sim.handles->open(ref, flags);
}

/* The saved file's content becomes the current file's; the current file
 * stays the same file (its handle and open state go on). */
nfsstat4 cloneOnto(Compound41 &c, struct stat &dstSt) {
    if (c.saved.kind == Fh41::Kind::None)
        return NFS4ERR_NOFILEHANDLE;
    if (c.saved.kind == Fh41::Kind::PseudoRoot || c.current.kind == Fh41::Kind::PseudoRoot)
        return NFS4ERR_ISDIR;
    Simulator &sim = c.sim();
    struct stat srcSt;
    Fh41 src;
    if (nfsstat4 s = resolveFh41(sim, c.saved.handle, src, srcSt))
        return s;
    if (nfsstat4 s = regularFile(srcSt))
        return s;
    if (nfsstat4 s = regularFile(dstSt))
        return s;
    if (srcSt.st_dev == dstSt.st_dev && srcSt.st_ino == dstSt.st_ino)
        return NFS4ERR_INVAL; /* onto itself */
    int srcFd = openFile(sim, src.ref, O_RDONLY);
    if (srcFd < 0)
        return errnoToNfs4(errno);
    int dstFd = openFile(sim, c.current.ref, O_RDWR);
    int err = dstFd < 0 ? errno : 0;
    if (err == 0 && ftruncate(dstFd, 0) != 0)
        err = errno;
    if (err == 0)
        err = offloadCopy(sim, srcFd, srcSt, dstFd);
    if (err == 0 && fstat(dstFd, &dstSt) != 0)
        err = errno;
    if (dstFd >= 0)
        close(dstFd);
    close(srcFd);
    return err == 0 ? NFS4_OK : errnoToNfs4(err);
}

nfsstat4 reserve(Compound41 &c, struct stat &st) {
    if (c.current.kind == Fh41::Kind::PseudoRoot)
        return NFS4ERR_ISDIR;
    if (nfsstat4 s = regularFile(st))
        return s;
    int err = offloadReserve(c.sim(), c.current.ref, st);
    return err == 0 ? NFS4_OK : errnoToNfs4(err);
}

std::string vaaiJson(const nfs_argop4 &arg) {
    const VAAI_EXTENSION4args &a = arg.nfs_argop4_u.opvaai_extension;
    return JsonObject()
        .boolean("clone", a.clone)
        .boolean("estats", a.estats)
        .boolean("reserve_space", a.reserve_space)
        .str("versioninfo", textOf(a.versioninfo))
        .text();
}

nfsstat4 vaai(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    const VAAI_EXTENSION4args &a = arg.nfs_argop4_u.opvaai_extension;
    VAAI_EXTENSION4res &r = res.nfs_resop4_u.opvaai_extension;
    r.allocation_type = ALLOC_UNKNOWN;
    if (c.sim().faults.noExtension()) {
        /* A server without the operation: outside its protocol. */
        res.resop = OP_ILLEGAL;
        res.nfs_resop4_u.opillegal.status = NFS4ERR_OP_ILLEGAL;
        return NFS4ERR_OP_ILLEGAL;
    }
    int flags = (a.clone ? 1 : 0) + (a.estats ? 1 : 0) + (a.reserve_space ? 1 : 0);
    struct stat st;
    nfsstat4 status = flags == 1 ? currentFile(c, st) : NFS4ERR_INVAL;
    if (status == NFS4_OK && a.clone)
        status = cloneOnto(c, st);
    else if (status == NFS4_OK && a.reserve_space)
        status = reserve(c, st);
    if (c.env.forcedAllocType && status != NFS4_OK && currentFile(c, st) == NFS4_OK)
        status = NFS4_OK; /* forced success: the current file as it is */
    r.status = status;
    if (status != NFS4_OK)
        return status;
    fileAttributes(c, st, r.attributes);
    bool pseudo = c.current.kind == Fh41::Kind::PseudoRoot;
    r.allocation_type = c.env.forcedAllocType ? *c.env.forcedAllocType
                        : pseudo              ? ALLOC_UNKNOWN
                                              : offloadAllocationType(c.sim(), st);
    return NFS4_OK;
}

} // namespace

const OpDef41 kVendorOp41 = {OP_VAAI_EXTENSION, vaai, false, vaaiJson};
