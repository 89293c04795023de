/*
 * Proves that the plug-in and the direct client put the same calls on the wire, so that their
 * times can be compared. A private recording simulator runs each operation once per side, and the
 * two recorded lists are compared as text. Matching lists yield the call count of the operation,
 * and the first difference ends the check with both lists in the error. The text helpers and the
 * comparison are also used by the NFSv4.1 check.
 */
#include "same_calls.h"

#include <unistd.h>

#include <functional>
#include <vector>

#include "direct_client.h"
#include "plugin_calls.h"

using namespace bench_layout;

namespace {

constexpr uint64_t kCheckArrayId = 0x00000000A11A0002ULL;

/* The recorded calls without what differs between connections (time,
 * connection, xid, credential stamp). */
std::vector<std::string> wireCalls(const ArrayProcess &array) {
    std::vector<std::string> calls;
    // One string per call, in recorded order, holds the head and the dumped arguments. The same
    // calls in another order therefore do not match.
    for (const JsonValue &call : array.records())
        calls.push_back(wire_call_head(call) + " " + call["args"].dump());
    return calls;
}

// Holds references only, so the simulator, the counts and the error text must outlive it.
struct Checker {
    const ArrayProcess &array;
    CallCounts &counts;
    std::string &error;

    bool compare(const char *op, const std::function<bool()> &plugin,
                 const std::function<bool()> &direct, const std::function<void()> &between) {
        // Records are cleared before each side so that a list holds that side's calls alone, and
        // each list is copied out before the next clear.
        array.clearRecords();
        bool pluginOk = plugin();
        std::vector<std::string> pluginCalls = wireCalls(array);
        // Runs after each side, so the second one starts from the same files as the first, and the
        // next operation does too.
        between();
        array.clearRecords();
        bool directOk = direct();
        std::vector<std::string> directCalls = wireCalls(array);
        between();
        array.clearRecords();
        return same_wire_calls(op, pluginOk, directOk, pluginCalls, directCalls, &counts, &error);
    }
};

} // namespace

std::string wire_call_head(const JsonValue &call) {
    // An NFSv3 GETATTR, for example, begins with 100003/3/1, followed by the transport.
    return std::to_string(call["prog"].asU64()) + "/" + std::to_string(call["vers"].asU64()) + "/" +
           std::to_string(call["proc"].asU64()) + " " + call["transport"].asString();
}

std::string joined_calls(const std::vector<std::string> &calls) {
    std::string out;
    for (const std::string &c : calls)
        out += "    " + c + "\n";
    return out;
}

bool same_wire_calls(const std::string &op, bool pluginOk, bool directOk,
                     const std::vector<std::string> &pluginCalls,
                     const std::vector<std::string> &directCalls, CallCounts *counts,
                     std::string *error) {
    // Success is tested first, since two sides failing in the same way could still record equal
    // calls.
    if (!pluginOk || !directOk) {
        *error = op + ": the plug-in " + (pluginOk ? "succeeded" : "failed") +
                 ", the minimal client " + (directOk ? "succeeded" : "failed");
        return false;
    }
    // Two empty lists would be equal and prove nothing, so at least one recorded call is required.
    // The count is stored only after a match.
    if (pluginCalls.empty() || pluginCalls != directCalls) {
        *error = op + ": different calls\n  plug-in:\n" + joined_calls(pluginCalls) +
                 "  minimal client:\n" + joined_calls(directCalls);
        return false;
    }
    (*counts)[op] = (unsigned)pluginCalls.size();
    return true;
}

bool check_same_calls(const BenchEnv &env, const BenchPaths &paths, const char *addr,
                      CallCounts *counts, std::string *error) {
    ArrayProcess array(paths.array);
    if (!array.start(addr, kCheckArrayId, {{kExport, env.exportDir.path()}})) {
        *error = "check simulator: " + array.error();
        return false;
    }
    const VixDiskLibNasPlugin &nas = env.nas();
    const VixDiskLibNasPluginDataStoreParams ds = bench_datastore(addr);
    VixDiskLibNasPluginSessionID session = 0;
    DirectClient direct;
    Checker check{array, *counts, *error};
    auto nothing = [] {};
    // The session comparison opens and closes its own sessions on both sides. The longer-lived
    // ones for the primitives start afterwards, so their set-up calls stay out of this record.
    bool same = check.compare(
        "session",
        [&] {
            VixDiskLibNasPluginSessionID id = 0;
            return nas.StartSession(&ds, nullptr, &id) == VIX_OK && nas.EndSession(id) == VIX_OK;
        },
        [&] {
            std::string ignored;
            bool ok = direct.start(addr, kExport, env.hostIp, &ignored);
            direct.end();
            return ok;
        },
        nothing);
    // The direct client is started only if the plug-in's session came up; its own error text, if
    // there is one, is appended to the message.
    if (same && (nas.StartSession(&ds, nullptr, &session) != VIX_OK ||
                 !direct.start(addr, kExport, env.hostIp, error))) {
        *error = "session start on the check simulator failed " + *error;
        same = false;
    }
    const std::string disk = host_path(kDisk);
    const std::string thick = host_path(kThick);
    const std::string target = host_path(kCloneTarget);
    const std::string targetFile = env.exportDir.at(kCloneTarget);
    // The simulator exports this same directory, so removing the file locally lets each side
    // create the clone target anew.
    auto removeTarget = [&] { unlink(targetFile.c_str()); };
    uint32_t allocType = 0;
    /* The first reservation allocates the file: both sides find it so. */
    same = same && plugin_reserve(nas, session, thick.c_str()) == VIX_OK;
    // The chain stops at the first mismatch, so the error describes that operation and the later
    // ones neither run nor get a count.
    same = same &&
           check.compare(
               "statx", [&] { return plugin_statx(nas, session, disk.c_str()) == VIX_OK; },
               [&] { return direct.statx(kDisk, &allocType); }, nothing) &&
           check.compare(
               "reserve", [&] { return plugin_reserve(nas, session, thick.c_str()) == VIX_OK; },
               [&] { return direct.reserve(kThick); }, nothing) &&
           check.compare(
               "clone",
               [&] { return plugin_clone(nas, session, disk.c_str(), target.c_str()) == VIX_OK; },
               [&] { return direct.clone(kDisk, kCloneTarget); }, removeTarget);
    /* The bare-socket client's records carry the same calls. */
    DirectClient bare;
    // The switch to bare records needs a started client, hence the order of the two calls.
    if (same && (!bare.start(addr, kExport, env.hostIp, error) || !bare.useBareRecords())) {
        *error = "bare-socket client on the check simulator failed " + *error;
        same = false;
    }
    // The plug-in's calls are recorded afresh for each comparison instead of being reused, and the
    // counts go under separate names ending in "bare".
    same =
        same &&
        check.compare(
            "statx bare", [&] { return plugin_statx(nas, session, disk.c_str()) == VIX_OK; },
            [&] { return bare.statx(kDisk, &allocType); }, nothing) &&
        check.compare(
            "reserve bare", [&] { return plugin_reserve(nas, session, thick.c_str()) == VIX_OK; },
            [&] { return bare.reserve(kThick); }, nothing) &&
        check.compare(
            "clone bare",
            [&] { return plugin_clone(nas, session, disk.c_str(), target.c_str()) == VIX_OK; },
            [&] { return bare.clone(kDisk, kCloneTarget); }, removeTarget);
    bare.end();
    // Zero means that no session was started. The sessions are closed while the simulator is still
    // running to answer them.
    if (session != 0)
        nas.EndSession(session);
    direct.end();
    array.stop();
    // The warm-up reservation is the one step above that fails without writing an error text of
    // its own.
    if (!same && error->empty())
        *error = "the warm-up reservation failed";
    return same;
}
