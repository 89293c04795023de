/*
 * Times operations side by side: run_floor sets a NULL call to a canned server against one to the
 * simulator, and run_latency describes each operation as closures that choose the plug-in or a
 * minimal client by the side number. measure_latency_ops passes these descriptions to run_paired
 * one by one and collects the figures until one fails. The closures for session start and end
 * share one spare plug-in session and two spare clients, so a side has to end its spare session
 * before it starts the next.
 */
#include "latency_suite.h"

#include <unistd.h>

#include "canned_server.h"
#include "direct_client.h"
#include "plugin_calls.h"

using namespace bench_layout;

namespace {

constexpr const char *kCannedAddr = "127.0.0.4";
constexpr struct timeval kTimeout = {25, 0};

// Procedure 0 carries no arguments and no result, so xdr_void serves both ways and little but the
// round trip itself is timed.
bool nullCall(CLIENT *clnt) {
    return clnt_call(clnt, 0, XDRPROC(xdr_void), nullptr, XDRPROC(xdr_void), nullptr, kTimeout) ==
           RPC_SUCCESS;
}

} // namespace

bool run_floor(const BenchEnv &env, const LatencyOptions &opt, int cannedCpu,
               const ProcessCpuClock &array, FloorFigures *out, std::string *error) {
    CannedServer canned;
    if (!canned.start(kCannedAddr, {cannedCpu}, error))
        return false;
    CLIENT *cannedClient = canned.connect(error);
    DirectClient simulator;
    // The simulator's client is started only once the canned one is connected, so a failure here
    // can leave cannedClient either null or in need of release.
    if (cannedClient == nullptr || !simulator.start(kAddr, kExport, env.hostIp, error)) {
        if (cannedClient != nullptr) {
            // clnt_destroy does not release cl_auth, and cl_auth is reached through the handle, so
            // it has to go first.
            auth_destroy(cannedClient->cl_auth);
            clnt_destroy(cannedClient);
        }
        return false;
    }
    PairedSpec spec;
    spec.name = "NULL";
    spec.sides = kFloorSides;
    spec.rounds = opt.rounds;
    spec.perRound = opt.perRound;
    // Counted in the closure, not computed as rounds times perRound, so that calls of a warm-up
    // round are included, as their CPU time is in the difference below.
    unsigned long cannedCalls = 0;
    double cannedCpu0 = 0;
    spec.run = [&](unsigned side) {
        if (side == kSimulatorNull)
            return simulator.ping();
        cannedCalls++;
        return nullCall(cannedClient);
    };
    cannedCpu0 = canned.cpuUs();
    out->rounds = run_paired(spec, &array);
    // Read before the client is destroyed and the server stopped, so the teardown is not charged
    // to the calls.
    double cannedCpu1 = canned.cpuUs();
    // A run that fails before its first canned call would divide by zero here; cannedCpuUs then
    // keeps its value.
    if (cannedCalls > 0)
        out->cannedCpuUs = (cannedCpu1 - cannedCpu0) / (double)cannedCalls;
    auth_destroy(cannedClient->cl_auth);
    clnt_destroy(cannedClient);
    canned.stop();
    if (!out->rounds.ok)
        *error = out->rounds.error;
    return out->rounds.ok;
}

bool measure_latency_ops(const std::vector<LatencyOp> &ops, const LatencyOptions &opt,
                         const CallCounts &calls, const ProcessCpuClock &array,
                         std::vector<LatencyFigures> *out, std::string *error) {
    for (const LatencyOp &op : ops) {
        PairedSpec spec;
        spec.name = op.name;
        spec.sides = kLatencySides;
        spec.rounds = opt.rounds;
        spec.perRound = op.perRound;
        spec.before = op.before;
        spec.run = op.run;
        spec.after = op.after;
        LatencyFigures f;
        f.name = op.name;
        // Both an operation without a key and a key missing from the counts end up as 0 calls.
        auto c = op.calls != nullptr ? calls.find(op.calls) : calls.end();
        f.calls = c != calls.end() ? c->second : 0;
        f.rounds = run_paired(spec, &array);
        // The failed operation gets no row, while the rows of those before it stay in out.
        if (!f.rounds.ok) {
            *error = f.rounds.error;
            return false;
        }
        out->push_back(std::move(f));
    }
    return true;
}

bool run_latency(const BenchEnv &env, const LatencyOptions &opt, const CallCounts &calls,
                 const ProcessCpuClock &array, std::vector<LatencyFigures> *out,
                 std::string *error) {
    const VixDiskLibNasPlugin &nas = env.nas();
    const VixDiskLibNasPluginDataStoreParams ds = bench_datastore(kAddr);
    VixDiskLibNasPluginSessionID session = 0;
    if (nas.StartSession(&ds, nullptr, &session) != VIX_OK) {
        *error = "plug-in session start failed";
        return false;
    }
    DirectClient minimal[2]; /* kMinimal, kControl */
    for (DirectClient &c : minimal) {
        if (!c.start(kAddr, kExport, env.hostIp, error)) {
            nas.EndSession(session);
            return false;
        }
    }
    // Valid for kMinimal (index 0) and kControl (index 1) only; kPlugin would fall outside the
    // array, so the closures test for it first.
    auto client = [&](unsigned side) -> DirectClient & { return minimal[side - kMinimal]; };

    const std::string disk = host_path(kDisk);
    const std::string thick = host_path(kThick);
    const std::string target = host_path(kCloneTarget);
    // The clone's target as a local file of the exported directory: removing it there needs no
    // RPC.
    const std::string targetFile = env.exportDir.at(kCloneTarget);

    /* Sessions started (and ended) apart from the measured ones above. */
    VixDiskLibNasPluginSessionID spare = 0;
    DirectClient spareClient[2];
    auto startSpare = [&](unsigned side) {
        std::string ignored;
        return side == kPlugin
                   ? nas.StartSession(&ds, nullptr, &spare) == VIX_OK
                   : spareClient[side - kMinimal].start(kAddr, kExport, env.hostIp, &ignored);
    };
    auto endSpare = [&](unsigned side) {
        if (side != kPlugin) {
            spareClient[side - kMinimal].end();
            return true;
        }
        VixError err = nas.EndSession(spare);
        // Zero means that no spare plug-in session is open. run_latency checks this after the
        // measurement and ends a session that a failure left between its start and its end.
        spare = 0;
        return err == VIX_OK;
    };

    // The last three fields are before, run and after. A session start is undone by endSpare as
    // its after step, and a session end gets its session from startSpare as its before step, so
    // each run finds the state it needs.
    const std::vector<LatencyOp> ops = {
        {"statx", "statx", opt.perRound, nullptr,
         [&](unsigned side) {
             uint32_t allocType = 0;
             return side == kPlugin ? plugin_statx(nas, session, disk.c_str()) == VIX_OK
                                    : client(side).statx(kDisk, &allocType);
         },
         nullptr},
        {"reserve", "reserve", opt.perRound, nullptr,
         [&](unsigned side) {
             return side == kPlugin ? plugin_reserve(nas, session, thick.c_str()) == VIX_OK
                                    : client(side).reserve(kThick);
         },
         nullptr},
        {"clone", "clone", opt.perRound, nullptr,
         [&](unsigned side) {
             return side == kPlugin
                        ? plugin_clone(nas, session, disk.c_str(), target.c_str()) == VIX_OK
                        : client(side).clone(kDisk, kCloneTarget);
         },
         /* Every clone creates its target anew (its LOOKUP answers NOENT). */
         [&](unsigned) { return unlink(targetFile.c_str()) == 0; }},
        {"session start", "session", opt.sessionsPerRound, nullptr, startSpare, endSpare},
        /* The session end sends nothing: its calls are the start's. */
        {"session end", nullptr, opt.sessionsPerRound, startSpare, endSpare, nullptr},
    };
    bool ok = measure_latency_ops(ops, opt, calls, array, out, error);
    if (spare != 0)
        nas.EndSession(spare);
    nas.EndSession(session);
    return ok;
}
