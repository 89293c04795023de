/* The read-only NFSv3 procedures that standard clients need to look at an
 * export (libnfs's nfs-ls and nfs-cat, for instance): FSINFO, FSSTAT,
 * PATHCONF, ACCESS, READ and READDIRPLUS. Nothing here changes a file;
 * every walk stays below the export and follows no symbolic link. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "json.h"
#include "nfs3_browse.h"

namespace {

/* What a READ answers at most (also the FSINFO rtmax / dtpref). */
constexpr uint32_t MAX_READ = 64 * 1024;
/* Access bits of RFC 1813: what a read-only browser may be granted. */
constexpr uint32_t ACCESS_READ = 0x01, ACCESS_LOOKUP = 0x02, ACCESS_EXECUTE = 0x20;

std::string objectJson(const nfs_fh3 &fh) {
    return JsonObject().str("object", hexString(handleBytes(fh))).text();
}

/* Failures of these procedures are a status and the object's attributes
 * (none here). */
bool statusAndNoAttributes(CallEnv &env, uint32_t status) {
    put32(env.results, status);
    putPostOpAttr(env, nullptr);
    return true;
}

/* The file of a handle; false after the failure reply is written. */
bool resolveOrFail(CallEnv &env, const nfs_fh3 &fh, FileRef &ref, struct stat &st) {
    nfsstat3 status = resolveHandle(env.sim, fh, ref, st);
    if (status != NFS3_OK)
        statusAndNoAttributes(env, status);
    return status == NFS3_OK;
}

post_op_attr attributesOf(const struct stat &st) {
    post_op_attr a{};
    a.attributes_follow = TRUE;
    a.post_op_attr_u.attributes = toFattr3(st);
    return a;
}

} // namespace

bool browseStatus(CallEnv &env, void *, uint32_t status) {
    return statusAndNoAttributes(env, status);
}

/* FSINFO */

std::string fsinfoArgsJson(const void *a) {
    return objectJson(((const fsinfo3args *)a)->fsroot);
}

bool fsinfoRun(CallEnv &env, void *a) {
    FileRef ref;
    struct stat st;
    if (!resolveOrFail(env, ((fsinfo3args *)a)->fsroot, ref, st))
        return true;
    fsinfo3res res{};
    res.status = NFS3_OK;
    fsinfo3resok &ok = res.fsinfo3res_u.resok;
    ok.obj_attributes = attributesOf(st);
    ok.rtmax = ok.rtpref = ok.dtpref = MAX_READ;
    ok.rtmult = ok.wtmult = 4096;
    ok.wtmax = ok.wtpref = MAX_READ;
    ok.maxfilesize = 0x7FFFFFFFFFFFFFFFull;
    ok.time_delta.seconds = 0;
    ok.time_delta.nseconds = 1;
    ok.properties = FSF3_LINK | FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME;
    return xdrAppend(env.results, XDRPROC(xdr_fsinfo3res), &res);
}

/* FSSTAT */

std::string fsstatArgsJson(const void *a) {
    return objectJson(((const fsstat3args *)a)->fsroot);
}

bool fsstatRun(CallEnv &env, void *a) {
    FileRef ref;
    struct stat st;
    if (!resolveOrFail(env, ((fsstat3args *)a)->fsroot, ref, st))
        return true;
    struct statvfs vfs;
    if (statvfs(env.sim.handles->exports()[ref.exportIndex].dir.c_str(), &vfs) != 0)
        return statusAndNoAttributes(env, NFS3ERR_IO);
    fsstat3res res{};
    res.status = NFS3_OK;
    fsstat3resok &ok = res.fsstat3res_u.resok;
    ok.obj_attributes = attributesOf(st);
    ok.tbytes = (uint64_t)vfs.f_blocks * vfs.f_frsize;
    ok.fbytes = (uint64_t)vfs.f_bfree * vfs.f_frsize;
    ok.abytes = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    ok.tfiles = vfs.f_files;
    ok.ffiles = vfs.f_ffree;
    ok.afiles = vfs.f_favail;
    ok.invarsec = 0;
    return xdrAppend(env.results, XDRPROC(xdr_fsstat3res), &res);
}

/* PATHCONF */

std::string pathconfArgsJson(const void *a) {
    return objectJson(((const pathconf3args *)a)->object);
}

bool pathconfRun(CallEnv &env, void *a) {
    FileRef ref;
    struct stat st;
    if (!resolveOrFail(env, ((pathconf3args *)a)->object, ref, st))
        return true;
    pathconf3res res{};
    res.status = NFS3_OK;
    pathconf3resok &ok = res.pathconf3res_u.resok;
    ok.obj_attributes = attributesOf(st);
    ok.linkmax = 65000;
    ok.name_max = 255;
    ok.no_trunc = TRUE;
    ok.chown_restricted = TRUE;
    ok.case_insensitive = FALSE;
    ok.case_preserving = TRUE;
    return xdrAppend(env.results, XDRPROC(xdr_pathconf3res), &res);
}

/* ACCESS: reading and looking up are granted, changes are not (this array
 * serves no procedure that writes a file's data). */

std::string accessArgsJson(const void *a) {
    const access3args *x = (const access3args *)a;
    return JsonObject()
        .str("object", hexString(handleBytes(x->object)))
        .num("access", x->access)
        .text();
}

bool accessRun(CallEnv &env, void *a) {
    const access3args *x = (const access3args *)a;
    FileRef ref;
    struct stat st;
    if (!resolveOrFail(env, x->object, ref, st))
        return true;
    put32(env.results, NFS3_OK);
    putPostOpAttr(env, &st);
    put32(env.results, x->access & (ACCESS_READ | ACCESS_LOOKUP | ACCESS_EXECUTE));
    return true;
}

/* READ */

std::string readArgsJson(const void *a) {
    const read3args *r = (const read3args *)a;
    return JsonObject()
        .str("file", hexString(handleBytes(r->file)))
        .num("offset", r->offset)
        .num("count", r->count)
        .text();
}

bool readRun(CallEnv &env, void *a) {
    const read3args *r = (const read3args *)a;
    FileRef ref;
    struct stat st;
    nfsstat3 status = resolveHandle(env.sim, r->file, ref, st);
    if (status == NFS3_OK && S_ISDIR(st.st_mode))
        status = NFS3ERR_ISDIR;
    else if (status == NFS3_OK && !S_ISREG(st.st_mode))
        status = NFS3ERR_INVAL;
    int fd = -1;
    if (status == NFS3_OK) {
        fd = env.sim.handles->open(ref, O_RDONLY);
        if (fd < 0)
            status = errnoToNfs(errno);
    }
    if (status != NFS3_OK)
        return statusAndNoAttributes(env, status);
    std::string data(std::min(r->count, MAX_READ), '\0');
    ssize_t n =
        r->offset > (uint64_t)INT64_MAX ? 0 : pread(fd, data.data(), data.size(), (off_t)r->offset);
    close(fd);
    if (n < 0)
        return statusAndNoAttributes(env, NFS3ERR_IO);
    data.resize((size_t)n);
    put32(env.results, NFS3_OK);
    putPostOpAttr(env, &st);
    put32(env.results, (uint32_t)n);
    put32(env.results, r->offset + (uint64_t)n >= (uint64_t)st.st_size ? TRUE : FALSE);
    put32(env.results, (uint32_t)n);
    env.results += data;
    env.results.append((4 - data.size() % 4) % 4, '\0');
    return true;
}

/* READDIRPLUS: the entries in name order, "." and ".." first; an entry's
 * cookie is its position + 1, so a later call goes on after it. */

std::string readdirplusArgsJson(const void *a) {
    const readdirplus3args *r = (const readdirplus3args *)a;
    return JsonObject()
        .str("dir", hexString(handleBytes(r->dir)))
        .num("cookie", r->cookie)
        .num("dircount", r->dircount)
        .num("maxcount", r->maxcount)
        .text();
}

namespace {

/* The names in the directory ref, or false with errno. */
bool listNames(const HandleTable &handles, const FileRef &ref, std::vector<std::string> &names) {
    int fd = handles.open(ref, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    names.insert(names.begin(), {".", ".."});
    return true;
}

/* Bytes an entry takes in the reply: the fixed words, name, attributes and
 * handle (an estimate on the large side). */
size_t entrySize(const std::string &name) {
    return 4 + 8 + 4 + (name.size() + 3) / 4 * 4 + 8 + 4 + 84 + 4 + 4 + 64 + 4;
}

} // namespace

bool readdirplusRun(CallEnv &env, void *a) {
    const readdirplus3args *r = (const readdirplus3args *)a;
    FileRef dir;
    struct stat dirSt;
    nfsstat3 status = resolveHandle(env.sim, r->dir, dir, dirSt);
    if (status == NFS3_OK && !S_ISDIR(dirSt.st_mode))
        status = NFS3ERR_NOTDIR;
    std::vector<std::string> names;
    if (status == NFS3_OK && !listNames(*env.sim.handles, dir, names))
        status = errnoToNfs(errno);
    if (status == NFS3_OK && r->cookie > names.size())
        status = NFS3ERR_BAD_COOKIE;
    if (status != NFS3_OK)
        return statusAndNoAttributes(env, status);

    /* The reply's own words: status, attributes, verifier, list end, eof. */
    size_t used = 4 + 88 + 8 + 4 + 4;
    const size_t limit = std::max<size_t>(r->maxcount, 512);
    std::vector<std::unique_ptr<entryplus3>> entries;
    std::vector<std::string> handles;
    handles.reserve(names.size());
    size_t next = (size_t)r->cookie;
    for (; next < names.size(); next++) {
        const std::string &name = names[next];
        size_t size = entrySize(name);
        if (used + size > limit && !entries.empty())
            break;
        FileRef obj{dir.exportIndex, joinRel(dir.rel, name)};
        struct stat st;
        if (env.sim.handles->statIn(dir, name, st) != 0)
            continue; /* gone since the listing */
        used += size;
        handles.push_back(env.sim.handles->make(obj, st));
        auto e = std::make_unique<entryplus3>();
        *e = entryplus3{};
        e->fileid = st.st_ino;
        e->name = const_cast<char *>(name.c_str());
        e->cookie = next + 1;
        e->name_attributes = attributesOf(st);
        e->name_handle.handle_follows = TRUE;
        e->name_handle.post_op_fh3_u.handle.data.data_len = (u_int)handles.back().size();
        e->name_handle.post_op_fh3_u.handle.data.data_val = handles.back().data();
        if (!entries.empty())
            entries.back()->nextentry = e.get();
        entries.push_back(std::move(e));
    }
    readdirplus3res res{};
    res.status = NFS3_OK;
    readdirplus3resok &ok = res.readdirplus3res_u.resok;
    ok.dir_attributes = attributesOf(dirSt);
    ok.reply.entries = entries.empty() ? nullptr : entries.front().get();
    ok.reply.eof = next >= names.size();
    return xdrAppend(env.results, XDRPROC(xdr_readdirplus3res), &res);
}
