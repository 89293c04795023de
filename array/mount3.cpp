/* MOUNT version 3: an export path gives its root handle; only the exports
 * themselves can be mounted, not directories below them. */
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

bool mnt(CallEnv &env, void *a) {
    std::string path = *(dirpath *)a ? *(dirpath *)a : "";
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    HandleTable &handles = *env.sim.handles;
    int index = handles.findExport(path);
    struct stat st;
    if (index < 0 || fstat(handles.exports()[(size_t)index].rootFd, &st) != 0) {
        put32(env.results, MNT3ERR_NOENT);
        return true;
    }
    std::string fh = handles.make(FileRef{(size_t)index, ""}, st);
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
    {MOUNTPROC3_NULL, xdrProc(xdr_void), 0, emptyArgsJson, runVoid, nullptr, nullptr},
    {MOUNTPROC3_MNT, xdrProc(xdr_dirpath), sizeof(dirpath), pathJson, mnt, mntStatus, nullptr},
    {MOUNTPROC3_DUMP, xdrProc(xdr_void), 0, emptyArgsJson, dumpMounts, nullptr, nullptr},
    {MOUNTPROC3_UMNT, xdrProc(xdr_dirpath), sizeof(dirpath), pathJson, runVoid, nullptr, nullptr},
    {MOUNTPROC3_UMNTALL, xdrProc(xdr_void), 0, emptyArgsJson, runVoid, nullptr, nullptr},
    {MOUNTPROC3_EXPORT, xdrProc(xdr_void), 0, emptyArgsJson, exportList, nullptr, nullptr},
};

} // namespace

const ProgramDef MOUNT_V3_PROGRAM = {MOUNT_PROGRAM, 3, kMount3Procs, std::size(kMount3Procs)};
