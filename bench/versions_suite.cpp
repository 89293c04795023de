/*
 * Times statx, reserve and clone over both NFS versions, each through the plug-in and three direct
 * clients, and prints how the sides compare. Two plug-in sessions and three client pairs are set
 * up once and serve all primitives; each primitive then becomes one paired run whose callback
 * turns a side number into a client and a call. The printer reads the same side numbers back as
 * offsets from each version's first side, so both functions depend on the order of VersionSide.
 */
#include "versions_suite.h"

#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "direct_client.h"
#include "direct_offload41.h"
#include "plugin_calls.h"
#include "report.h"
#include "session41_suite.h"

using namespace bench_layout;

namespace {

void printSpread(const Spread &s) {
    printf("  %6.3f (%5.3f-%5.3f)", s.median, s.min, s.max);
}

} // namespace

bool run_versions(const BenchEnv &env, const LatencyOptions &opt, const ProcessCpuClock &array,
                  std::vector<VersionFigures> *out, std::string *error) {
    const VixDiskLibNasPlugin &nas = env.nas();
    const VixDiskLibNasPluginDataStoreParams ds3 = bench_datastore(kAddr);
    const VixDiskLibNasPluginDataStoreParams ds41 = bench_datastore41(kAddr);
    // Zero stands for no session: the clean-up ends only those whose identifier has become
    // non-zero, for instance when the first start succeeded and the second failed.
    VixDiskLibNasPluginSessionID s3 = 0, s41 = 0;
    DirectClient v3[3]; /* libtirpc, bare, bare control */
    std::unique_ptr<DirectClient41> v41[3] = {
        std::make_unique<DirectClient41>("bench-versions-tirpc41", releaseSeconds()),
        std::make_unique<DirectClient41>("bench-versions-bare41", releaseSeconds()),
        std::make_unique<DirectClient41>("bench-versions-control41", releaseSeconds())};
    bool ok = nas.StartSession(&ds3, nullptr, &s3) == VIX_OK &&
              nas.StartSession(&ds41, nullptr, &s41) == VIX_OK;
    if (!ok)
        *error = "plug-in session start failed";
    for (unsigned i = 0; ok && i < 3; i++) {
        // Client 0 keeps the records it started with; clients 1 and 2 switch to bare records, and
        // only once both of their starts have succeeded, since the chain stops at the first
        // failure.
        ok = v3[i].start(kAddr, kExport, env.hostIp, error) && v41[i]->start(kAddr, error) &&
             (i == 0 || (v3[i].useBareRecords() && v41[i]->useBareRecords()));
        if (!ok && error->empty())
            *error = "bare-socket client set-up failed";
    }
    const std::string exportName = kExport + 1;
    const Offload41Target t{exportName, exportName + "::(" + env.hostIp + ", 1.2.0)"};
    const std::string disk = host_path(kDisk), thick = host_path(kThick),
                      target = host_path(kCloneTarget), targetFile = env.exportDir.at(kCloneTarget);
    for (const char *name : {"statx", "reserve", "clone"}) {
        if (!ok)
            break;
        std::string op = name;
        PairedSpec spec;
        spec.name = "versions " + op;
        spec.sides = kVersionSides;
        spec.rounds = opt.rounds;
        spec.perRound = opt.perRound;
        spec.run = [&](unsigned side) {
            uint32_t allocType = 0;
            bool nfs41 = side >= kV41Plugin;
            // Each version has four consecutive sides, so subtracting its first gives 0 for the
            // plug-in and 1 to 3 for the direct clients. Side 6 (kV41Bare) gives 6 - 4 = 2 and so
            // v41[1]; side 1 (kV3Tirpc) gives v3[0].
            unsigned client = side - (nfs41 ? kV41Plugin : kV3Plugin); /* 0: the plug-in */
            VixDiskLibNasPluginSessionID s = nfs41 ? s41 : s3;
            if (op == "statx")
                return client == 0 ? plugin_statx(nas, s, disk.c_str()) == VIX_OK
                       : nfs41     ? direct41_statx(*v41[client - 1], t, kDisk, &allocType)
                                   : v3[client - 1].statx(kDisk, &allocType);
            if (op == "reserve")
                return client == 0 ? plugin_reserve(nas, s, thick.c_str()) == VIX_OK
                       : nfs41     ? direct41_reserve(*v41[client - 1], t, kThick)
                                   : v3[client - 1].reserve(kThick);
            return client == 0 ? plugin_clone(nas, s, disk.c_str(), target.c_str()) == VIX_OK
                   : nfs41     ? direct41_clone(*v41[client - 1], t, kDisk, kCloneTarget)
                               : v3[client - 1].clone(kDisk, kCloneTarget);
        };
        if (op == "clone") /* each clone creates its target anew */
            spec.after = [&](unsigned) { return unlink(targetFile.c_str()) == 0; };
        VersionFigures f{op, run_paired(spec, &array)};
        // A failed run leaves the loop before its figures are stored, so out gains just the
        // primitives completed before it.
        ok = f.rounds.ok;
        if (!ok)
            *error = f.rounds.error;
        out->push_back(std::move(f));
    }
    // Runs on success and failure alike. What forgetClient reports goes into a separate text, so
    // the failure already in error is kept.
    for (unsigned i = 0; i < 3; i++) {
        std::string ignored;
        v3[i].end();
        v41[i]->end();
        v41[i]->forgetClient(kAddr, &ignored);
    }
    if (s3 != 0)
        nas.EndSession(s3);
    if (s41 != 0)
        nas.EndSession(s41);
    return ok;
}

bool print_versions_paired(const std::vector<VersionFigures> &rows) {
    bool held = true;
    printf("\nNFSv3 and NFSv4.1 in one paired phase: the plug-in, the libtirpc minimal client, the "
           "bare-socket minimal\nclient and its twin (A/A), eight sides rotated operation by "
           "operation (median us; p99: 99th percentile;\nratios per round: median (range))\n");
    printf("%-16s %8s %8s %8s %8s %8s  %-22s  %-22s  %-22s %6s\n", "primitive", "plug-in", "p99 pi",
           "libtirpc", "bare", "p99 bare", "  plug-in / bare", "  plug-in / libtirpc",
           "  A/A bare control", "trim%");
    for (const VersionFigures &f : rows) {
        const PairedRounds &r = f.rounds;
        // base is 0 or 4; base + 1, + 2 and + 3 are then the libtirpc client, the bare client and
        // its twin of the same version.
        for (unsigned base : {kV3Plugin, kV41Plugin}) {
            Spread control = r.ratio(base + 3, base + 2);
            // One drifted control makes the result false for good, though the remaining rows are
            // still printed.
            held = held && control_holds(control);
            std::string name = f.name + (base == kV3Plugin ? " NFSv3" : " NFSv4.1");
            printf("%-16s %8.1f %8.1f %8.1f %8.1f %8.1f", name.c_str(), r.typicalUs(base),
                   r.tailUs(base), r.typicalUs(base + 1), r.typicalUs(base + 2),
                   r.tailUs(base + 2));
            printSpread(r.ratio(base, base + 2));
            printSpread(r.ratio(base, base + 1));
            printSpread(control);
            // With 5 heap shrinks in 200 kept operations this gives 2.5; without kept operations
            // it stays 0 instead of dividing by zero.
            double trims = r.keptOps ? 100.0 * (double)r.heapShrinks[base] / (double)r.keptOps : 0;
            printf(" %6.1f%s\n", trims, control_holds(control) ? "" : "  <- control drifted");
        }
        printf("%-16s", (f.name + " 4.1/3").c_str());
        printf("  plug-in");
        // First side over second: a value of 1.200 means NFSv4.1 took 1.2 times as long as NFSv3.
        printSpread(r.ratio(kV41Plugin, kV3Plugin));
        printf("   bare");
        printSpread(r.ratio(kV41Bare, kV3Bare));
        printf("\n");
    }
    printf("  trim%%: share of the plug-in's operations during which the heap's top moved down.\n");
    return held;
}
