/* NFS version 3: NULL, GETATTR, LOOKUP, the read-only procedures standard
 * clients browse with (nfs3_browse.cpp) and the vendor procedure; every
 * other procedure answers PROC_UNAVAIL. */
#include "fh_wire.h"
#include "arg_bounds.h"
#include "json.h"
#include "nfs3_browse.h"
#include "nfs3_common.h"
#include "rpc_codes.h"

namespace {

// Handles are opaque binary, so the record shows them in hex.
std::string getattrJson(const void *a) {
    const getattr3args *g = (const getattr3args *)a;
    return JsonObject().str("object", hexString(handleBytes(g->object))).text();
}

// The status comes first, and attributes follow only on NFS3_OK: a failed GETATTR has no body. An
// NFS error is still a complete reply, so the result is true either way.
bool getattr(CallEnv &env, void *a) {
    const getattr3args *g = (const getattr3args *)a;
    FileRef ref;
    struct stat st;
    nfsstat3 status = resolveHandle(env.sim, g->object, ref, st);
    put32(env.results, status);
    if (status == NFS3_OK) {
        fattr3 attr = toFattr3(st);
        xdrAppend(env.results, XDRPROC(xdr_fattr3), &attr);
    }
    return true;
}

// A forced status gets the same shape as a real failure, the status word alone.
bool getattrStatus(CallEnv &env, void *, uint32_t status) {
    put32(env.results, status);
    return true;
}

std::string lookupJson(const void *a) {
    const lookup3args *l = (const lookup3args *)a;
    return JsonObject()
        .str("dir", hexString(handleBytes(l->what.dir)))
        .str("name", l->what.name ? l->what.name : "")
        .text();
}

// Unlike GETATTR, a failed LOOKUP still carries the optional directory attributes after its
// status; a null dirSt marks them as absent.
void lookupFail(CallEnv &env, uint32_t status, const struct stat *dirSt) {
    put32(env.results, status);
    putPostOpAttr(env, dirSt);
}

/* "." is the directory itself, ".." its parent but never above the export
 * root; the object is taken as it is (lstat), a symbolic link is never
 * followed. */
bool lookup(CallEnv &env, void *a) {
    const lookup3args *l = (const lookup3args *)a;
    FileRef dir;
    struct stat dirSt;
    nfsstat3 status = resolveHandle(env.sim, l->what.dir, dir, dirSt);
    if (status != NFS3_OK) {
        // The directory is not known here, so dirSt cannot be sent. The failures below pass it on.
        lookupFail(env, status, nullptr);
        return true;
    }
    if (!S_ISDIR(dirSt.st_mode)) {
        lookupFail(env, NFS3ERR_NOTDIR, &dirSt);
        return true;
    }
    std::string name = l->what.name ? l->what.name : "";
    // Tested before validName so that an overlong name gets its own error: 255 bytes go on, 256
    // answer NFS3ERR_NAMETOOLONG.
    if (name.size() > 255) {
        lookupFail(env, NFS3ERR_NAMETOOLONG, &dirSt);
        return true;
    }
    if (!validName(name)) {
        lookupFail(env, NFS3ERR_INVAL, &dirSt);
        return true;
    }
    // Keeps the directory's export index, so a lookup cannot move into another export.
    FileRef obj{dir.exportIndex, joinRel(dir.rel, name)};
    struct stat st;
    if (env.sim.handles->statIn(dir, name, st) != 0) {
        // errno must be read right after statIn, before another call can change it.
        lookupFail(env, errnoToNfs(errno), &dirSt);
        return true;
    }
    std::string fh = env.sim.handles->make(obj, st);
    put32(env.results, NFS3_OK);
    putHandle(env, fh);
    // The noattrs fault strips both attribute sets from the successful reply only; the handle is
    // still sent, and failures keep theirs.
    putPostOpAttr(env, env.noAttrs ? nullptr : &st);
    putPostOpAttr(env, env.noAttrs ? nullptr : &dirSt);
    return true;
}

// Answers without resolving the directory, hence no attributes.
bool lookupStatus(CallEnv &env, void *, uint32_t status) {
    lookupFail(env, status, nullptr);
    return true;
}

// Each row ties a procedure number to its XDR decoder, argument size, JSON writer for the record,
// handler, writer of a forced status and check of the raw arguments. The last two may be null;
// NULL has no status to force.
const ProcDef kNfs3Procs[] = {
    {NFSPROC3_NULL, XDRPROC(xdr_void), 0, emptyArgsJson, runVoid, nullptr, nullptr},
    {NFSPROC3_GETATTR, XDRPROC(xdr_getattr3args), sizeof(getattr3args), getattrJson, getattr,
     getattrStatus, nullptr},
    {NFSPROC3_LOOKUP, XDRPROC(xdr_lookup3args), sizeof(lookup3args), lookupJson, lookup,
     lookupStatus, lookupArgsFit},
    {NFSPROC3_ACCESS, XDRPROC(xdr_access3args), sizeof(access3args), accessArgsJson, accessRun,
     browseStatus, nullptr},
    {NFSPROC3_READ, XDRPROC(xdr_read3args), sizeof(read3args), readArgsJson, readRun, browseStatus,
     nullptr},
    {NFSPROC3_READDIRPLUS, XDRPROC(xdr_readdirplus3args), sizeof(readdirplus3args),
     readdirplusArgsJson, readdirplusRun, browseStatus, nullptr},
    {NFSPROC3_FSSTAT, XDRPROC(xdr_fsstat3args), sizeof(fsstat3args), fsstatArgsJson, fsstatRun,
     browseStatus, nullptr},
    {NFSPROC3_FSINFO, XDRPROC(xdr_fsinfo3args), sizeof(fsinfo3args), fsinfoArgsJson, fsinfoRun,
     browseStatus, nullptr},
    {NFSPROC3_PATHCONF, XDRPROC(xdr_pathconf3args), sizeof(pathconf3args), pathconfArgsJson,
     pathconfRun, browseStatus, nullptr},
    {NFSPROC3_VAAIEXTENSION, XDRPROC(xdr_vaaiextension3v2args), sizeof(vaaiextension3v2args),
     vendorArgsJson, vendorRun, vendorStatus, vendorArgsFit},
};

} // namespace

// The row count comes from the array, so a new procedure needs only its row.
const ProgramDef NFS_V3_PROGRAM = {NFS_PROGRAM_NUMBER, 3, kNfs3Procs, std::size(kNfs3Procs)};
