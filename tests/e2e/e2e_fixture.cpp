#include "e2e_fixture.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

using veltra_host::LogLevel;

namespace {

std::unique_ptr<veltra_host::PluginLibrary> gLibrary;

const veltra_host::PluginLibrary &library() {
    if (!gLibrary) {
        const char *path = getenv("VELTRA_PLUGIN");
        std::string error;
        if (path != nullptr)
            gLibrary = veltra_host::PluginLibrary::Load(path, &error);
        if (!gLibrary) {
            fprintf(stderr, "cannot load the plug-in (VELTRA_PLUGIN=%s): %s\n",
                    path ? path : "unset", error.c_str());
            abort();
        }
    }
    return *gLibrary;
}

// Sessions that an earlier test of this process left registered: the
// plug-in lists them again at every last release, and each is blamed on
// the test that left it only.
std::set<std::string> gReportedSessions;

} // namespace

Descriptors openDescriptors() {
    Descriptors out;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return out;
    }
    int listing = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd == listing)
            continue;
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target);
        out[fd] = n >= 0 ? std::string(target, (size_t)n) : "(unreadable)";
    }
    closedir(dir);
    return out;
}

std::string newDescriptors(const Descriptors &before) {
    std::string out;
    for (const auto &[fd, target] : openDescriptors()) {
        auto was = before.find(fd);
        if (was == before.end() || was->second != target)
            out += std::to_string(fd) + " -> " + target + "\n";
    }
    return out;
}

Stopwatch::Stopwatch() {
    clock_gettime(CLOCK_MONOTONIC, &start_);
}

double Stopwatch::seconds() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start_.tv_sec) + (double)(now.tv_nsec - start_.tv_nsec) / 1e9;
}

VixDiskLibNasPluginDataStoreParams Datastore::params() const {
    VixDiskLibNasPluginDataStoreParams p;
    p.fsType = nullFsType ? nullptr : const_cast<char *>(fsType.c_str());
    p.fsVersion = fsType == "NFS41" ? 4 : 3;
    p.remoteIP = nullRemoteIP ? nullptr : const_cast<char *>(remoteIP.c_str());
    p.remoteMountPoint = const_cast<char *>(remoteMountPoint.c_str());
    p.localMountPoint = nullLocalMountPoint ? nullptr : const_cast<char *>(localMountPoint.c_str());
    return p;
}

Datastore nfs3Datastore(const std::string &ip, const std::string &exportPath,
                        const std::string &mount) {
    Datastore ds;
    ds.remoteIP = ip;
    ds.remoteMountPoint = exportPath;
    ds.localMountPoint = mount;
    return ds;
}

const VixDiskLibNasPlugin &PluginE2E::nas() {
    return library().nas();
}

void PluginE2E::SetUp() {
    descriptorsAtStart_ = openDescriptors();
    veltra_host::clear_captured_lines();
    veltra_host::set_capture_echo(getenv("VELTRA_ECHO") != nullptr); // for debugging a test
    waits::clear();
    veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
    ASSERT_EQ(nas().diskLibPlugin.Init(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
}

void PluginE2E::TearDown() {
    for (VixDiskLibNasPluginSessionID id : open_)
        nas().EndSession(id);
    open_.clear();
    size_t linesBeforeRelease = veltra_host::captured_lines().size();
    nas().diskLibPlugin.Done();
    expectNothingLeftBehind(linesBeforeRelease);
}

void PluginE2E::expectNothingLeftBehind(size_t linesBeforeRelease) {
    std::vector<veltra_host::LogLine> all = veltra_host::captured_lines();
    std::string registered;
    for (size_t i = linesBeforeRelease; i < all.size(); i++) {
        const std::string &text = all[i].text;
        if (text.rfind("VeltraQZNasPlugin: Session ", 0) == 0 &&
            gReportedSessions.insert(text).second)
            registered += text;
    }
    EXPECT_TRUE(registered.empty()) << "sessions still registered after the test ended its own:\n"
                                    << registered;
    std::string descriptors = newDescriptors(descriptorsAtStart_);
    EXPECT_TRUE(descriptors.empty()) << "descriptors the test left open:\n" << descriptors;
}

VixError PluginE2E::start(const Datastore &ds, VixDiskLibNasPluginSessionID *id,
                          const VixDiskLibNasPluginSessionParams *params) {
    VixDiskLibNasPluginDataStoreParams p = ds.params();
    *id = 0;
    VixError err = nas().StartSession(&p, params, id);
    if (err == VIX_OK)
        open_.push_back(*id);
    return err;
}

VixError PluginE2E::end(VixDiskLibNasPluginSessionID id) {
    open_.erase(std::remove(open_.begin(), open_.end(), id), open_.end());
    return nas().EndSession(id);
}

StatX PluginE2E::statx(VixDiskLibNasPluginSessionID id, const std::string &path) {
    VixDiskLibNasPluginStatXResult result = {};
    result.allocType = VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN;
    result.common.status = 0xDEAD;
    VixDiskLibNasPluginStatXParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
    params.common.result = &result.common;
    params.fileName = path.c_str();
    nas().ExecPrimitive(id, &params.common);
    return {result.common.status, result.totalBytes, result.allocedBytes, result.uniqueBytes,
            (int)result.allocType};
}

VixError PluginE2E::reserve(VixDiskLibNasPluginSessionID id, const std::string &path) {
    VixDiskLibNasPluginResultCommon result = {0xDEAD};
    VixDiskLibNasPluginResvSpaceParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
    params.common.result = &result;
    params.fileName = path.c_str();
    nas().ExecPrimitive(id, &params.common);
    return result.status;
}

VixError PluginE2E::clone(VixDiskLibNasPluginSessionID id, const std::string &src,
                          const std::string &dst, uint32_t flags, const Datastore *srcDatastore) {
    VixDiskLibNasPluginResultCommon result = {0xDEAD};
    VixDiskLibNasPluginDataStoreParams srcParams = {};
    VixDiskLibNasPluginCloneFileParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
    params.common.result = &result;
    params.srcFileName = src.c_str();
    params.dstFileName = dst.c_str();
    params.cloneFlags = flags;
    if (srcDatastore != nullptr) {
        srcParams = srcDatastore->params();
        params.srcDataStoreInfo = &srcParams;
        params.cloneFlags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
    }
    nas().ExecPrimitive(id, &params.common);
    return result.status;
}

VixError PluginE2E::support(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim) {
    return nas().SupportStatus(id, prim);
}

VixError PluginE2E::execInvalid(VixDiskLibNasPluginSessionID id) {
    VixDiskLibNasPluginResultCommon result = {0xDEAD};
    VixDiskLibNasPluginCommonParams params = {};
    params.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_INVALID;
    params.result = &result;
    nas().ExecPrimitive(id, &params);
    return result.status;
}

std::vector<std::string> PluginE2E::lines(LogLevel level) {
    return veltra_host::captured_texts(0, level);
}

size_t PluginE2E::count(LogLevel level, const std::string &text) {
    size_t n = 0;
    for (const std::string &line : lines(level))
        n += line.find(text) != std::string::npos;
    return n;
}

std::string PluginE2E::dumpLines() {
    std::string out;
    for (const veltra_host::LogLine &line : veltra_host::captured_lines())
        out += std::string("[") + veltra_host::log_level_name(line.level) + "] " + line.text +
               (line.text.empty() || line.text.back() != '\n' ? "\n" : "");
    return out;
}

std::string dumpCalls(const std::vector<JsonValue> &calls) {
    std::string out;
    for (const JsonValue &call : calls)
        out += call.dump() + "\n";
    return out;
}
