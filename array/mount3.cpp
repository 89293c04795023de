/* MOUNT version 3: an export path gives its root handle, a directory below
 * an export (as NFS clients such as libnfs mount them) the handle of that
 * directory. The walk below the export follows no symbolic link. */
#include <errno.h>
#include <string.h>

#include "fh_wire.h"
#include "json.h"
#include "mount.h"
#include "rpc_codes.h"
#include "simulator.h"

namespace {

std::string pathJson(const void *a) {
    const dirpath *p = (const dirpath *)a;
    return JsonObject().str("path", *p ? *p : "").text();
}

/* The export holding path (the longest export path that is path or a
 * parent of it) and the path below it; -1 when none holds it. */
int exportOf(const HandleTable &handles, const std::string &path, std::string &below) {
    int best = -1;
    size_t bestLen = 0;
    for (size_t i = 0; i < handles.exports().size(); i++) {
        const std::string &e = handles.exports()[i].path;
        bool holds = path == e || (path.rfind(e, 0) == 0 && (e == "/" || path[e.size()] == '/'));
        if (holds && (best < 0 || e.size() > bestLen)) {
            best = (int)i;
            bestLen = e.size();
        }
    }
    if (best >= 0)
        below = path.substr(bestLen);
    return best;
}

/* The export-relative path of the components in below, or false for a
 * component that is not a valid name. */
bool relativePath(const std::string &below, std::string &rel) {
    size_t at = 0;
    while (at < below.size()) {
        size_t slash = below.find('/', at);
        if (slash == std::string::npos)
            slash = below.size();
        std::string name = below.substr(at, slash - at);
        at = slash + 1;
        if (name.empty())
            continue;
        if (!validName(name))
            return false;
        rel = joinRel(rel, name);
    }
    return true;
}

bool mnt(CallEnv &env, void *a) {
    std::string path = *(dirpath *)a ? *(dirpath *)a : "";
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    HandleTable &handles = *env.sim.handles;
    std::string below, rel;
    int index = exportOf(handles, path, below);
    struct stat st;
    uint32_t status = MNT3_OK;
    if (index < 0 || !relativePath(below, rel))
        status = MNT3ERR_NOENT;
    else if (statBeneath(handles.exports()[(size_t)index].rootFd, rel, st) != 0)
        status = errno == ENOTDIR ? MNT3ERR_NOTDIR : MNT3ERR_NOENT;
    else if (!S_ISDIR(st.st_mode))
        status = MNT3ERR_NOTDIR;
    if (status != MNT3_OK) {
        put32(env.results, status);
        return true;
    }
    std::string fh = handles.make(FileRef{(size_t)index, rel}, st);
    put32(env.results, MNT3_OK);
    putHandle(env, fh);
    put32(env.results, 1); /* auth_flavors: AUTH_UNIX only */
    put32(env.results, AUTH_UNIX);
    return true;
}

bool mntStatus(CallEnv &env, void *, uint32_t status) {
    put32(env.results, status);
    return true;
}

bool dumpMounts(CallEnv &env, void *) {
    put32(env.results, FALSE); /* no mount list kept */
    return true;
}

bool exportList(CallEnv &env, void *) {
    for (const Export &e : env.sim.handles->exports()) {
        put32(env.results, TRUE);
        put32(env.results, (uint32_t)e.path.size());
        env.results += e.path;
        env.results.append((4 - e.path.size() % 4) % 4, '\0');
        put32(env.results, FALSE); /* no groups: everyone */
    }
    put32(env.results, FALSE);
    return true;
}

const ProcDef kMount3Procs[] = {
    {MOUNTPROC3_NULL, XDRPROC(xdr_void), 0, emptyArgsJson, runVoid, nullptr, nullptr},
    {MOUNTPROC3_MNT, XDRPROC(xdr_dirpath), sizeof(dirpath), pathJson, mnt, mntStatus, nullptr},
    {MOUNTPROC3_DUMP, XDRPROC(xdr_void), 0, emptyArgsJson, dumpMounts, nullptr, nullptr},
    {MOUNTPROC3_UMNT, XDRPROC(xdr_dirpath), sizeof(dirpath), pathJson, runVoid, nullptr, nullptr},
    {MOUNTPROC3_UMNTALL, XDRPROC(xdr_void), 0, emptyArgsJson, runVoid, nullptr, nullptr},
    {MOUNTPROC3_EXPORT, XDRPROC(xdr_void), 0, emptyArgsJson, exportList, nullptr, nullptr},
};

} // namespace

const ProgramDef MOUNT_V3_PROGRAM = {MOUNT_PROGRAM, 3, kMount3Procs, std::size(kMount3Procs)};
