#include "same_calls.h"

#include <unistd.h>

#include <functional>
#include <vector>

#include "log_capture.h"
#include "plugin_calls.h"

using namespace bench_layout;

namespace {

/* The recorded calls without what differs between connections (time,
 * connection, xid, credential stamp). */
std::vector<std::string> wireCalls(const ArrayProcess &array) {
    std::vector<std::string> calls;
    for (const JsonValue &call : array.records())
        calls.push_back(std::to_string(call["prog"].asU64()) + "/" +
                        std::to_string(call["vers"].asU64()) + "/" +
                        std::to_string(call["proc"].asU64()) + " " + call["args"].dump());
    return calls;
}

std::string joined(const std::vector<std::string> &calls) {
    std::string out;
    for (const std::string &c : calls)
        out += "    " + c + "\n";
    return out;
}

bool compare(BenchEnv &env, const char *op, const std::function<bool()> &plugin,
             const std::function<bool()> &direct, const std::function<void()> &between,
             std::string *error) {
    env.array.clearRecords();
    bool pluginOk = plugin();
    std::vector<std::string> pluginCalls = wireCalls(env.array);
    between();
    env.array.clearRecords();
    bool directOk = direct();
    std::vector<std::string> directCalls = wireCalls(env.array);
    between();
    env.array.clearRecords();
    veltra_host::clear_captured_lines();
    if (!pluginOk || !directOk) {
        *error = std::string(op) + ": the plug-in " + (pluginOk ? "succeeded" : "failed") +
                 ", the direct client " + (directOk ? "succeeded" : "failed");
        return false;
    }
    if (pluginCalls.empty() || pluginCalls != directCalls) {
        *error = std::string(op) + ": different calls\n  plug-in:\n" + joined(pluginCalls) +
                 "  direct:\n" + joined(directCalls);
        return false;
    }
    return true;
}

} // namespace

bool check_same_calls(BenchEnv &env, std::string *error) {
    const std::string disk = std::string(kMount) + "/" + kDisk;
    const std::string thick = std::string(kMount) + "/" + kThick;
    const std::string target = std::string(kMount) + "/" + kCloneTarget;
    const std::string targetFile = env.exportDir.at(kCloneTarget);
    auto nothing = [] {};
    auto removeTarget = [&] { unlink(targetFile.c_str()); };
    uint32_t allocType = 0;
    return compare(
               env, "statx",
               [&] { return plugin_statx(env.nas(), env.session, disk.c_str()) == VIX_OK; },
               [&] { return env.direct.statx(kDisk, &allocType); }, nothing, error) &&
           compare(
               env, "reserve",
               [&] { return plugin_reserve(env.nas(), env.session, thick.c_str()) == VIX_OK; },
               [&] { return env.direct.reserve(kThick); }, nothing, error) &&
           compare(
               env, "clone",
               [&] {
                   return plugin_clone(env.nas(), env.session, disk.c_str(), target.c_str()) ==
                          VIX_OK;
               },
               [&] { return env.direct.clone(kDisk, kCloneTarget); }, removeTarget, error);
}
