// End-to-end fixture: the built plug-in, loaded the way the host loads it,
// initialised with capturing callbacks for each test, talking to array
// simulators that run as child processes in this test's network namespace.
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "array_process.h"
#include "export_dir.h"
#include "loader.h"
#include "log_capture.h"
#include "vix_names.h"
#include "wait_shim.h"

constexpr uint32_t kNfsProg = 100003;
constexpr uint32_t kMountProg = 100005;
constexpr uint32_t kRpcbProg = 100000;
constexpr uint32_t kLookup = 3;
constexpr uint32_t kVendorProc = 48732;
constexpr uint32_t kMnt = 1;

// A datastore record as the host hands it over; the texts live here.
struct Datastore {
    std::string fsType = "NFS";
    std::string remoteIP;
    std::string remoteMountPoint;
    std::string localMountPoint;
    bool nullFsType = false, nullRemoteIP = false, nullLocalMountPoint = false;

    VixDiskLibNasPluginDataStoreParams params() const;
};

Datastore nfs3Datastore(const std::string &ip, const std::string &exportPath,
                        const std::string &mount);
Datastore nfs41Datastore(const std::string &ip, const std::string &exportPath = "/ds1",
                         const std::string &mount = "/vmfs/volumes/ds1");

// One NFSv4.1 COMPOUND of the array's call record: its operations' names
// ("SEQUENCE", "VAAI_EXTENSION", "ILLEGAL", ...) and their records (op,
// name, args, and the status each answered, null when not reached).
struct Compound41 {
    std::vector<std::string> names;
    std::vector<JsonValue> ops;
    std::string transport;
};
std::vector<Compound41> compoundsOf(const ArrayProcess &array);
// "EXCHANGE_ID | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE": the operations
// of every COMPOUND; withStatus leaves out those not reached and adds
// "=STATUS" to each one that failed.
std::string shapeOf(const std::vector<Compound41> &calls, bool withStatus = false);

// The descriptors this process has open: number -> what it names
// ("socket:[1234]", "pipe:[99]", a path).
using Descriptors = std::map<int, std::string>;
Descriptors openDescriptors();
// Those open now that were not open in `before` (or now name something
// else), one per line; empty when there are none.
std::string newDescriptors(const Descriptors &before);

// Wall time since construction, for time-outs that must be honoured.
class Stopwatch {
  public:
    Stopwatch();
    double seconds() const;

  private:
    struct timespec start_;
};

// True when `line` is all of `pattern`, in which "<N>" stands for a
// decimal number (durations, values the array chose), "<P>" for a pointer
// as %p prints it and "<*>" for any text (the RPC library's own words).
bool lineMatches(const std::string &line, const std::string &pattern);
// "create_clnt=<N> ping_server=<N>" for {"create_clnt", "ping_server"}: the
// stage log of a line, durations left open.
std::string stages(std::initializer_list<const char *> names);
// The line that ends a primitive (but a clone whose source session did not
// start); `op` as the line names it, "Statx op on -> /vmfs/volumes/...".
std::string completionLine(const std::string &op, VixError result);
// The operation texts of the completion line: "Statx op on -> PATH",
// "Rsrv-space op on -> PATH", "Clone op from SRC -> DST".
std::string statxOp(const std::string &path);
std::string reserveOp(const std::string &path);
std::string cloneOp(const std::string &src, const std::string &dst);
// The line that ends a session start that got past the argument checks.
std::string sessionLine(const Datastore &ds, const std::string &stageLog, VixError result);

struct StatX {
    VixError status;
    uint64_t totalBytes, allocedBytes, uniqueBytes;
    int allocType;
};

class PluginE2E : public ::testing::Test {
  protected:
    static const VixDiskLibNasPlugin &nas();

    void SetUp() override;
    void TearDown() override;

    // A session that TearDown ends if the test did not.
    VixError start(const Datastore &ds, VixDiskLibNasPluginSessionID *id,
                   const VixDiskLibNasPluginSessionParams *params = nullptr);
    VixError end(VixDiskLibNasPluginSessionID id);

    StatX statx(VixDiskLibNasPluginSessionID id, const std::string &path);
    VixError reserve(VixDiskLibNasPluginSessionID id, const std::string &path);
    VixError clone(VixDiskLibNasPluginSessionID id, const std::string &src, const std::string &dst,
                   uint32_t flags = 0, const Datastore *srcDatastore = nullptr);
    VixError support(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim);
    VixError execInvalid(VixDiskLibNasPluginSessionID id);
    // The host's last release and a new first initialisation.
    void releaseAndInitAgain();

    // Captured plug-in lines of one level, as formatted.
    static std::vector<std::string> lines(veltra_host::LogLevel level);
    static std::vector<std::string> warnings() { return lines(veltra_host::LogLevel::Warning); }
    static std::vector<std::string> logs() { return lines(veltra_host::LogLevel::Log); }
    // eir_sequenceid as the plug-in's EXCHANGE_ID line reports it (the last
    // one); -1 when no such line was logged.
    static int64_t reportedSequenceId();
    // Lines of that level that contain `text`.
    static size_t count(veltra_host::LogLevel level, const std::string &text);
    // Success when the lines of that level match `patterns` whole, one to
    // one and in order (see lineMatches).
    static ::testing::AssertionResult linesAre(veltra_host::LogLevel level,
                                               const std::vector<std::string> &patterns);
    static ::testing::AssertionResult warningsAre(const std::vector<std::string> &patterns) {
        return linesAre(veltra_host::LogLevel::Warning, patterns);
    }
    static ::testing::AssertionResult logsAre(const std::vector<std::string> &patterns) {
        return linesAre(veltra_host::LogLevel::Log, patterns);
    }
    static std::string dumpLines();

    // A warning the plug-in's releases in this test may write (a pattern,
    // see lineMatches); any other warning written by a release fails it.
    void allowReleaseWarning(const std::string &pattern) {
        allowedReleaseWarnings_.push_back(pattern);
    }

  private:
    std::vector<VixDiskLibNasPluginSessionID> open_;
    std::vector<std::string> allowedReleaseWarnings_;

    // Warnings from line `from` on that no allowed pattern matches.
    std::string unexpectedWarnings(size_t from) const;
    Descriptors descriptorsAtStart_;

    // Every test ends with what it began with: the plug-in's last release
    // lists no session the test did not keep, writes no warning the test
    // did not allow (a client record freed with references, a client not
    // destroyed), and no descriptor is left.
    void expectNothingLeftBehind(size_t linesBeforeRelease);
};

// The warning of a DESTROY_CLIENTID that failed, for tests whose release
// meets an array that refuses it or is gone.
inline const std::string kDestroyClientIdFailed =
    "VeltraQZNasPlugin: [NFSv4.1] DESTROY_CLIENTID of client id <N>, server verifier <N> on "
    "server <*> failed with status <N>, NFS status <N>\n";

// Every argument of every recorded call of one procedure, for messages.
std::string dumpCalls(const std::vector<JsonValue> &calls);

#define EXPECT_VIX(expected, actual)                                                               \
    EXPECT_EQ(veltra_host::vix_error_name(actual), veltra_host::vix_error_name(expected))
