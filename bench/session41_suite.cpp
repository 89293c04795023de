/*
 * Compares and then times NFSv4.1 session starts of the plug-in and the minimal client.
 * check_same_calls41 makes each kind of start once per client against a recording simulator, turns
 * the records into text with wireCalls41 and leaves the comparison to same_wire_calls.
 * run_latency41 hands measure_latency_ops three closures (start, end, forget) that choose the
 * client by side and share one plug-in session variable. Both functions drop the clients'
 * registrations before they stop their own simulator.
 */
#include "session41_suite.h"

#include <time.h>

#include <functional>
#include <memory>
#include <set>

#include "cpu_plan.h"
#include "direct_client41.h"

using namespace bench_layout;

namespace {

constexpr uint64_t kCheckArrayId = 0x00000000A11A0041ULL;
constexpr uint64_t kWarmUpArrayId = 0x00000000A11A0042ULL;
constexpr const char *kWarmUpAddr = "127.0.0.6";
constexpr const char *kReleaseDate = "2023-08-31T00:00:00-00:00";

/* What each client is given or chooses for itself: left out of the
 * comparison. */
const std::set<std::string> kIdentityKeys = {"verifier", "ownerid", "clientid", "sessionid",
                                             "sequence"};

// Flattens the arguments to text for comparison: a sessionid and a flags member of 0 become
// "{flags:0,}". Keys are matched at the top level only; a nested value is dumped whole.
std::string withoutIdentities(const JsonValue &args) {
    std::string out = "{";
    for (const auto &[key, value] : args.members())
        if (kIdentityKeys.count(key) == 0)
            out += key + ":" + value.dump() + ",";
    return out + "}";
}

bool pluginStart(const BenchEnv &env, const char *addr, VixDiskLibNasPluginSessionID *id) {
    const VixDiskLibNasPluginDataStoreParams ds = bench_datastore41(addr);
    return env.nas().StartSession(&ds, nullptr, id) == VIX_OK;
}

} // namespace

int64_t releaseSeconds() {
    struct tm tm = {};
    // The offset in the string is parsed, but mktime takes the broken-down fields as local time,
    // so the result depends on the host's time zone. A string that does not parse gives -1.
    if (strptime(kReleaseDate, "%Y-%m-%dT%H:%M:%S%z", &tm) == nullptr)
        return -1;
    return (int64_t)mktime(&tm);
}

std::vector<std::string> wireCalls41(const ArrayProcess &array) {
    std::vector<std::string> calls;
    for (const JsonValue &call : array.records()) {
        std::string c = wire_call_head(call);
        // Procedure 1 of NFS version 4 is COMPOUND. Each of its operations adds its name, filtered
        // arguments and status, such as " NAME{flags:0,}=0", so a differing status shows up as a
        // difference too.
        if (call["vers"].asU64() == 4 && call["proc"].asU64() == 1) {
            for (const JsonValue &op : call["args"]["ops"].items())
                c += " " + op["name"].asString() + withoutIdentities(op["args"]) + "=" +
                     op["status"].dump();
        } else {
            // Other calls keep all their arguments, identities included.
            c += " " + call["args"].dump();
        }
        calls.push_back(c);
    }
    return calls;
}

bool check_same_calls41(BenchEnv &env, const BenchPaths &paths, const char *addr,
                        CallCounts *counts, std::string *error) {
    ArrayProcess array(paths.array);
    if (!array.start(addr, kCheckArrayId, {{kExport, env.exportDir.path()}})) {
        *error = "check simulator: " + array.error();
        return false;
    }
    DirectClient41 direct("bench-minimal-check", releaseSeconds());
    struct Start {
        const char *name;
        std::function<bool()> plugin, minimal;
    };
    VixDiskLibNasPluginSessionID id = 0;
    std::string ignored;
    // The order matters: the first pair of starts registers both clients with the simulator, and
    // the second pair then finds those registrations. Swapped, each name would describe the other
    // case.
    const Start starts[] = {
        {"nfs41 first", [&] { return pluginStart(env, addr, &id); },
         [&] { return direct.start(addr, &ignored); }},
        {"nfs41 start", [&] { return pluginStart(env, addr, &id); },
         [&] { return direct.start(addr, &ignored); }},
    };
    bool same = true;
    for (const Start &s : starts) {
        array.clearRecords();
        bool pluginOk = s.plugin();
        std::vector<std::string> pluginCalls = wireCalls41(array);
        // Leaves only the minimal client's calls in the next reading. The clearing at the top of
        // the loop likewise discards the session ends of the previous turn.
        array.clearRecords();
        bool directOk = s.minimal();
        std::vector<std::string> directCalls = wireCalls41(array);
        // Sessions end only after both call lists are taken, so their ending is not compared. The
        // plug-in's id is valid only if its start succeeded.
        if (pluginOk)
            env.nas().EndSession(id);
        direct.end();
        if (!same_wire_calls(s.name, pluginOk, directOk, pluginCalls, directCalls, counts, error)) {
            same = false;
            break;
        }
    }
    /* Both clients go while their array is there to hear it. */
    direct.forgetClient(addr, &ignored);
    if (!env.restartPlugin(error))
        same = false;
    array.stop();
    return same;
}

bool run_latency41(BenchEnv &env, const BenchPaths &paths, const LatencyOptions &opt,
                   const std::vector<int> &arrayCpus, const CallCounts &calls,
                   const ProcessCpuClock &array, std::vector<LatencyFigures> *out,
                   std::string *error) {
    ArrayProcess warmUp(paths.array);
    // Set before the start, as this simulator serves only to warm up the plug-in and its calls are
    // not examined.
    warmUp.setRecording(false);
    if (!warmUp.start(kWarmUpAddr, kWarmUpArrayId, {{kExport, env.exportDir.path()}})) {
        *error = "warm-up simulator: " + warmUp.error();
        return false;
    }
    pin_process(warmUp.pid(), arrayCpus);
    // Two clients with different owner names; side minus kMinimal picks one, so the control side
    // must directly follow kMinimal.
    std::unique_ptr<DirectClient41> minimal[2] = {
        std::make_unique<DirectClient41>("bench-minimal", releaseSeconds()),
        std::make_unique<DirectClient41>("bench-control", releaseSeconds())};
    auto client = [&](unsigned side) -> DirectClient41 & { return *minimal[side - kMinimal]; };
    VixDiskLibNasPluginSessionID session = 0;
    std::string ignored;

    // One session variable serves each plug-in start, so a session has to be ended before the next
    // start overwrites its id.
    auto start = [&](unsigned side) {
        return side == kPlugin ? pluginStart(env, kAddr, &session)
                               : client(side).start(kAddr, &ignored);
    };
    auto end = [&](unsigned side) {
        if (side != kPlugin) {
            client(side).end();
            return true;
        }
        VixError err = env.nas().EndSession(session);
        session = 0;
        return err == VIX_OK;
    };
    // The plug-in is restarted to drop its client, then starts and ends a session on the warm-up
    // simulator. All three steps must succeed for the plug-in's side to report success.
    auto forget = [&](unsigned side) {
        if (side != kPlugin)
            return client(side).forgetClient(kAddr, &ignored);
        VixDiskLibNasPluginSessionID other = 0;
        return env.restartPlugin(&ignored) && pluginStart(env, kWarmUpAddr, &other) &&
               env.nas().EndSession(other) == VIX_OK;
    };

    // Only the second entry carries forget. The first leaves the registration in place between
    // starts, as its end closes just the session.
    const std::vector<LatencyOp> ops = {
        {"nfs41 start", "nfs41 start", opt.sessionsPerRound, nullptr, start, end},
        {"nfs41 first", "nfs41 first", opt.sessionsPerRound, forget, start, end},
    };
    bool ok = measure_latency_ops(ops, opt, calls, array, out, error);
    /* No client may outlive its array: the release would wait for it. */
    for (auto &m : minimal)
        m->forgetClient(kAddr, &ignored);
    if (!env.restartPlugin(error))
        ok = false;
    warmUp.stop();
    return ok;
}
