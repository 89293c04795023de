/* The vendor procedure 48732 of NFS version 3: clone, extended stat and
 * space reservation, one flag per request.
 *
 * Allocation type in the reply (see allocationType in fsops.h): THIN (2)
 * while the file has holes (st_blocks * 512 < st_size), else LZT (1) if its
 * space came from a space reservation (remembered in memory by inode, and
 * passed on to its clones), else EZT (0). The fault "alloctype N" forces
 * the answer. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "json.h"
#include "nfs3_common.h"
#include "offload_core.h"
#include "rpc_codes.h"

namespace {

/* The outcome of one operation before it is encoded. */
struct Outcome {
    nfsstat3 status = NFS3_OK;
    bool haveAttrs = false;
    struct stat st {};
    uint32_t allocationType = ALLOC_UNKNOWN;
};

Outcome failed(nfsstat3 status) {
    Outcome o;
    o.status = status;
    return o;
}

Outcome succeeded(Simulator &sim, const struct stat &st) {
    Outcome o;
    o.haveAttrs = true;
    o.st = st;
    o.allocationType = offloadAllocationType(sim, st);
    return o;
}

/* An enum as decoded from the wire: XDR stores any 32-bit value, also
 * one outside the enumeration, so it is read as the raw word. */
template <typename E> uint32_t rawEnum(const E *e) {
    static_assert(sizeof(E) == sizeof(uint32_t));
    uint32_t v;
    memcpy(&v, e, sizeof v);
    return v;
}

std::string sattrJson(const sattr3 &s) {
    JsonObject o;
    if (s.mode.set_it)
        o.num("mode", s.mode.set_mode3_u.mode);
    else
        o.null("mode");
    if (s.uid.set_it)
        o.num("uid", s.uid.set_uid3_u.uid);
    else
        o.null("uid");
    if (s.gid.set_it)
        o.num("gid", s.gid.set_gid3_u.gid);
    else
        o.null("gid");
    if (s.size.set_it)
        o.num("size", s.size.set_size3_u.size);
    else
        o.null("size");
    o.num("atime", rawEnum(&s.atime.set_it)).num("mtime", rawEnum(&s.mtime.set_it));
    return o.text();
}

/* Opens the target directory of a clone for creating in it. */
int openDir(Simulator &sim, const FileRef &ref) {
    return sim.handles->open(ref, O_RDONLY | O_DIRECTORY);
}

std::string tempName() {
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r)
        r = (unsigned long long)getpid() ^ (unsigned long long)time(nullptr);
    char buf[48];
    snprintf(buf, sizeof buf, ".veltra-clone-%016llx", r);
    return buf;
}

/* Sets the creation attributes that are set: size, mode, owner. Changing
 * the owner may be refused inside a user namespace; that is ignored. */
int applyAttributes(int fd, const sattr3 *s, const struct stat &src) {
    if (s && s->size.set_it && ftruncate(fd, (off_t)s->size.set_size3_u.size) != 0)
        return errno;
    mode_t mode = s && s->mode.set_it ? (mode_t)s->mode.set_mode3_u.mode : src.st_mode;
    if (fchmod(fd, mode & 07777) != 0)
        return errno;
    uid_t uid = s && s->uid.set_it ? (uid_t)s->uid.set_uid3_u.uid : (uid_t)-1;
    gid_t gid = s && s->gid.set_it ? (gid_t)s->gid.set_gid3_u.gid : (gid_t)-1;
    if ((uid != (uid_t)-1 || gid != (gid_t)-1) && fchown(fd, uid, gid) != 0 && errno != EPERM &&
        errno != EINVAL)
        return errno;
    return 0;
}

Outcome cloneFile(Simulator &sim, const vaaiextension3v2args &a) {
    FileRef src, dir;
    struct stat srcSt, dirSt;
    if (nfsstat3 s = resolveHandle(sim, a.src_file, src, srcSt))
        return failed(s);
    if (nfsstat3 s = resolveHandle(sim, a.file.where.dir, dir, dirSt))
        return failed(s);
    if (S_ISDIR(srcSt.st_mode))
        return failed(NFS3ERR_ISDIR);
    if (!S_ISREG(srcSt.st_mode))
        return failed(NFS3ERR_INVAL);
    if (!S_ISDIR(dirSt.st_mode))
        return failed(NFS3ERR_NOTDIR);
    std::string name = a.file.where.name ? a.file.where.name : "";
    if (name.size() > 255)
        return failed(NFS3ERR_NAMETOOLONG);
    if (!validName(name) || name == "." || name == "..")
        return failed(NFS3ERR_INVAL);
    createmode3 how = a.file.how.mode;
    const sattr3 *attrs = how == EXCLUSIVE ? nullptr : &a.file.how.createhow3_u.obj_attributes;

    int srcFd = sim.handles->open(src, O_RDONLY);
    if (srcFd < 0)
        return failed(errnoToNfs(errno));
    int dirFd = openDir(sim, dir);
    if (dirFd < 0) {
        close(srcFd);
        return failed(errnoToNfs(errno));
    }
    struct stat existing;
    bool exists = fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    nfsstat3 status = NFS3_OK;
    if (exists && how != UNCHECKED)
        status = NFS3ERR_EXIST;
    else if (exists && S_ISDIR(existing.st_mode))
        status = NFS3ERR_ISDIR;

    /* The copy is made under a temporary name and renamed into place, so
     * that replacing a file (even the source itself) never loses data. */
    std::string tmp = tempName();
    int fd = -1;
    if (status == NFS3_OK) {
        fd = openat(dirFd, tmp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            status = errnoToNfs(errno);
    }
    struct stat st {};
    if (status == NFS3_OK) {
        int err = offloadCopy(sim, srcFd, srcSt, fd);
        if (err == 0)
            err = applyAttributes(fd, attrs, srcSt);
        if (err == 0) {
            unsigned flags = how == UNCHECKED ? 0 : RENAME_NOREPLACE;
            if (renameat2(dirFd, tmp.c_str(), dirFd, name.c_str(), flags) != 0)
                err = errno;
        }
        if (err == 0 && fstat(fd, &st) != 0)
            err = errno;
        if (err != 0) {
            unlinkat(dirFd, tmp.c_str(), 0);
            status = errnoToNfs(err);
        }
    }
    if (fd >= 0)
        close(fd);
    close(dirFd);
    close(srcFd);
    if (status != NFS3_OK)
        return failed(status);
    sim.handles->make(FileRef{dir.exportIndex, joinRel(dir.rel, name)}, st);
    return succeeded(sim, st);
}

/* Also the support check: where.name "." on an export's root handle. */
Outcome extendedStat(Simulator &sim, const vaaiextension3v2args &a) {
    FileRef ref;
    struct stat st;
    if (nfsstat3 s = resolveHandle(sim, a.src_file, ref, st))
        return failed(s);
    return succeeded(sim, st);
}

Outcome reserveSpace(Simulator &sim, const vaaiextension3v2args &a) {
    FileRef ref;
    struct stat st;
    if (nfsstat3 s = resolveHandle(sim, a.src_file, ref, st))
        return failed(s);
    if (S_ISDIR(st.st_mode))
        return failed(NFS3ERR_ISDIR);
    if (!S_ISREG(st.st_mode))
        return failed(NFS3ERR_INVAL);
    if (int err = offloadReserve(sim, ref, st))
        return failed(errnoToNfs(err));
    return succeeded(sim, st);
}

void putFailure(CallEnv &env, uint32_t status) {
    put32(env.results, status);
    put32(env.results, FALSE); /* wcc_data: no before */
    put32(env.results, FALSE); /* and no after attributes */
}

} // namespace

std::string vendorArgsJson(const void *p) {
    const vaaiextension3v2args *a = (const vaaiextension3v2args *)p;
    JsonObject o;
    o.str("dir", hexString(handleBytes(a->file.where.dir)))
        .str("name", a->file.where.name ? a->file.where.name : "")
        .num("how_mode", (uint32_t)a->file.how.mode);
    if (a->file.how.mode == EXCLUSIVE)
        o.null("sattr");
    else
        o.raw("sattr", sattrJson(a->file.how.createhow3_u.obj_attributes));
    return o.str("src", hexString(handleBytes(a->src_file)))
        .boolean("clone", a->clone)
        .boolean("estats", a->estats)
        .boolean("reserve_space", a->reserve_space)
        .str("versioninfo", a->versioninfo ? a->versioninfo : "")
        .text();
}

bool vendorRun(CallEnv &env, void *p) {
    const vaaiextension3v2args &a = *(const vaaiextension3v2args *)p;
    int flags = (a.clone ? 1 : 0) + (a.estats ? 1 : 0) + (a.reserve_space ? 1 : 0);
    Outcome o;
    if (flags != 1)
        o = failed(NFS3ERR_INVAL);
    else if (a.clone)
        o = cloneFile(env.sim, a);
    else if (a.estats)
        o = extendedStat(env.sim, a);
    else
        o = reserveSpace(env.sim, a);

    if (env.forcedAllocType) {
        /* Forced success: the attributes of the operation, else the source's. */
        if (!o.haveAttrs)
            o = extendedStat(env.sim, a);
        o.status = NFS3_OK;
    }
    if (o.status != NFS3_OK) {
        putFailure(env, o.status);
        return true;
    }
    put32(env.results, NFS3_OK);
    putPostOpAttr(env, o.haveAttrs ? &o.st : nullptr);
    put32(env.results, env.forcedAllocType ? *env.forcedAllocType : o.allocationType);
    return true;
}

bool vendorStatus(CallEnv &env, void *, uint32_t status) {
    putFailure(env, status);
    return true;
}
