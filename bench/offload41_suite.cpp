/*
 * Runs each NFSv4.1 primitive two ways, through a plug-in session and through a minimal client,
 * and compares the two. One table pairs both ways of doing a primitive, and the equality check and
 * the latency run both walk it, so they exercise the same operations on the same files. The check
 * compares the recorded calls and fills the counts, which the latency run passes on to the
 * measurement together with its closures. The last function looks up finished rows by name to set
 * the two protocol versions side by side.
 */
#include "offload41_suite.h"

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "direct_offload41.h"
#include "plugin_calls.h"
#include "session41_suite.h"

using namespace bench_layout;

namespace {

constexpr uint64_t kCheckArrayId = 0x00000000A11A0043ULL;

Offload41Target target(const BenchEnv &env) {
    // Adding one to the pointer skips the leading slash. The second string is that name followed
    // by the host address and 1.2.0 in brackets, so for "/ds1" it starts with "ds1::(".
    std::string exportName = kExport + 1; /* "/ds1": ds1 */
    return {exportName, exportName + "::(" + env.hostIp + ", 1.2.0)"};
}

/* One primitive through the plug-in's session or a minimal client's. */
struct Primitive41 {
    const char *name;
    std::function<bool(const VixDiskLibNasPlugin &, VixDiskLibNasPluginSessionID)> plugin;
    std::function<bool(DirectClient41 &)> minimal;
};

std::vector<Primitive41> primitives(const BenchEnv &env) {
    // The closures capture these values by copy because they are called after this function has
    // returned. The plug-in side gets host paths, while the minimal client gets the target and the
    // plain layout names.
    const Offload41Target t = target(env);
    const std::string disk = host_path(kDisk), thick = host_path(kThick),
                      clone = host_path(kCloneTarget);
    return {
        {"nfs41 statx",
         [disk](const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID s) {
             return plugin_statx(nas, s, disk.c_str()) == VIX_OK;
         },
         [t](DirectClient41 &c) {
             uint32_t allocType = 0;
             return direct41_statx(c, t, kDisk, &allocType);
         }},
        {"nfs41 reserve",
         [thick](const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID s) {
             return plugin_reserve(nas, s, thick.c_str()) == VIX_OK;
         },
         [t](DirectClient41 &c) { return direct41_reserve(c, t, kThick); }},
        {"nfs41 clone",
         [disk, clone](const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID s) {
             return plugin_clone(nas, s, disk.c_str(), clone.c_str()) == VIX_OK;
         },
         [t](DirectClient41 &c) { return direct41_clone(c, t, kDisk, kCloneTarget); }},
        {"nfs41 support",
         [](const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID s) {
             return nas.SupportStatus(s, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE) == VIX_OK;
         },
         [t](DirectClient41 &c) { return direct41_support(c, t); }},
    };
}

} // namespace

bool check_same_calls_offload41(BenchEnv &env, const BenchPaths &paths, const char *addr,
                                CallCounts *counts, std::string *error) {
    ArrayProcess array(paths.array);
    // The simulator serves the bench's own export directory, so a clone made through it can be
    // removed below with a plain unlink.
    if (!array.start(addr, kCheckArrayId, {{kExport, env.exportDir.path()}})) {
        *error = "check simulator: " + array.error();
        return false;
    }
    const VixDiskLibNasPlugin &nas = env.nas();
    const VixDiskLibNasPluginDataStoreParams ds = bench_datastore41(addr);
    const std::string cloneFile = env.exportDir.at(kCloneTarget);
    bool same = true;
    /* The libtirpc client, then the bare-socket one. */
    for (bool bare : {false, true})
        for (const Primitive41 &p : primitives(env)) {
            // This leaves the inner loop only. After a mismatch in the first pass, the second pass
            // enters and stops here at once, so the first error text is kept.
            if (!same)
                break;
            /* Fresh sessions of fresh clients: the same sequence values. */
            DirectClient41 direct("bench-minimal-check41", releaseSeconds());
            VixDiskLibNasPluginSessionID session = 0;
            std::string ignored;
            // Order matters here: the switch to bare records is tried only on a client that has
            // started, and only in the second pass. If any part fails, neither primitive runs and
            // both sides count as failed.
            bool started = nas.StartSession(&ds, nullptr, &session) == VIX_OK &&
                           direct.start(addr, &ignored) && (!bare || direct.useBareRecords());
            std::string name = std::string(p.name) + (bare ? " bare" : "");
            // Session set-up has been recorded too; clearing here leaves just the calls of the
            // primitive itself.
            array.clearRecords();
            bool pluginOk = started && p.plugin(nas, session);
            std::vector<std::string> pluginCalls = wireCalls41(array);
            // The direct clone must find its target absent, just as the plug-in's clone did. For
            // the other primitives there is normally no such file and the failed unlink is
            // ignored.
            unlink(cloneFile.c_str());
            array.clearRecords();
            bool directOk = started && p.minimal(direct);
            std::vector<std::string> directCalls = wireCalls41(array);
            unlink(cloneFile.c_str());
            if (session != 0)
                nas.EndSession(session);
            direct.end();
            direct.forgetClient(addr, &ignored);
            // The restart comes before the comparison and after both sessions have ended, so the
            // next primitive meets a newly started plug-in. If the restart fails, the comparison
            // is skipped and the restart's error stands.
            if (!env.restartPlugin(error) ||
                !same_wire_calls(name, pluginOk, directOk, pluginCalls, directCalls, counts, error))
                same = false;
        }
    array.stop();
    return same;
}

bool run_latency_offload41(const BenchEnv &env, const LatencyOptions &opt, const CallCounts &calls,
                           const ProcessCpuClock &array, std::vector<LatencyFigures> *out,
                           std::string *error) {
    const VixDiskLibNasPlugin &nas = env.nas();
    const VixDiskLibNasPluginDataStoreParams ds = bench_datastore41(kAddr);
    VixDiskLibNasPluginSessionID session = 0;
    if (nas.StartSession(&ds, nullptr, &session) != VIX_OK) {
        *error = "plug-in NFSv4.1 session start failed";
        return false;
    }
    // Entry 0 is the minimal side and entry 1 its A/A control. They differ in nothing but the name
    // they are given, so a ratio away from 1 between them is measurement drift.
    std::unique_ptr<DirectClient41> minimal[2] = {
        std::make_unique<DirectClient41>("bench-minimal41", releaseSeconds()),
        std::make_unique<DirectClient41>("bench-control41", releaseSeconds())};
    for (auto &c : minimal) {
        if (!c->start(kAddr, error)) {
            nas.EndSession(session);
            return false;
        }
    }
    const std::string cloneFile = env.exportDir.at(kCloneTarget);
    std::vector<LatencyOp> ops;
    for (const Primitive41 &p : primitives(env)) {
        LatencyOp op{p.name, p.name, opt.perRound, nullptr, nullptr, nullptr};
        // The primitive is copied because the loop variable is gone when the closure runs. The
        // session, the plug-in table and the client array are held by reference and must outlive
        // the measurement.
        op.run = [&, p](unsigned side) {
            // Subtracting kMinimal turns the side number into an index of the two-entry array: 0
            // for the minimal client, 1 for the twin that follows it.
            return side == kPlugin ? p.plugin(nas, session) : p.minimal(*minimal[side - kMinimal]);
        };
        if (std::string(p.name) == "nfs41 clone") /* each clone creates its target anew */
            op.after = [&cloneFile](unsigned) { return unlink(cloneFile.c_str()) == 0; };
        ops.push_back(op);
    }
    // Both the sessions and the clients are released only after this returns, since the closures
    // in ops still use them. Its result is kept so that the clean-up runs on failure as well.
    bool ok = measure_latency_ops(ops, opt, calls, array, out, error);
    for (auto &c : minimal) {
        std::string ignored;
        c->end();
        c->forgetClient(kAddr, &ignored);
    }
    nas.EndSession(session);
    return ok;
}

void print_versions(const std::vector<LatencyFigures> &rows) {
    auto find = [&](const std::string &name) -> const LatencyFigures * {
        for (const LatencyFigures &f : rows)
            if (f.name == name)
                return &f;
        return nullptr;
    };
    printf("\nNFSv4.1 beside NFSv3, the plug-in on the same file (median us per operation; "
           "RPCs)\n");
    printf("%-10s %9s %6s %9s %6s %8s\n", "primitive", "NFSv3", "RPCs", "NFSv4.1", "RPCs",
           "v4.1/v3");
    // A primitive is left out of the table unless both versions have a row, so a run limited to
    // some operations prints just the complete pairs.
    for (const char *name : {"statx", "reserve", "clone"}) {
        const LatencyFigures *v3 = find(name);
        const LatencyFigures *v41 = find(std::string("nfs41 ") + name);
        if (v3 == nullptr || v41 == nullptr)
            continue;
        // The last column divides v4.1 by v3, so 50 us on v3 and 30 us on v4.1 print 0.60, and a
        // value below 1 means v4.1 was faster. A v3 time of zero prints 0.00 instead of dividing.
        double a = v3->rounds.typicalUs(kPlugin), b = v41->rounds.typicalUs(kPlugin);
        printf("%-10s %9.1f %6u %9.1f %6u %8.2f\n", name, a, v3->calls, b, v41->calls,
               a > 0 ? b / a : 0.0);
    }
}
