/*
 * Loads the plug-in once per process, brackets each test between its Init and Done, and wraps its
 * session and primitive calls so that a test passes plain strings and gets a status back. SetUp
 * takes a baseline of open descriptors and empties the captured lines; TearDown ends the sessions
 * still in open_, releases the plug-in, and compares the descriptors and the lines of the release
 * with that baseline. Expected log lines are built as patterns with wildcards for times and
 * pointers, and linesAre matches them against the captured text. The remaining helpers turn the
 * array's recorded calls into compact text for comparison. The loaded library and
 * gReportedSessions outlive the single test.
 */
#include "e2e_fixture.h"

#include <ctype.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "built_paths.h"
#include "watchdog.h"

using veltra_host::LogLevel;

namespace {

// Filled by the first call of library() and kept until the process ends, so plug-in state that
// survives Done is seen by later tests. There is no lock: SetUp makes the first call on the test's
// own thread, before a test starts others.
std::unique_ptr<veltra_host::PluginLibrary> gLibrary;

// Aborts the whole run when loading fails, because it must return a reference and no test can do
// anything without the plug-in.
const veltra_host::PluginLibrary &library() {
    if (!gLibrary) {
        std::string error;
        gLibrary = veltra_host::PluginLibrary::Load(builtPlugin(), &error);
        if (!gLibrary) {
            fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
            abort();
        }
    }
    return *gLibrary;
}

// Each test has two minutes (VELTRA_TEST_SECONDS to change, 0 for no limit,
// e.g. under a debugger); the slowest take about thirty seconds.
unsigned testSeconds() {
    // Text that does not begin with a number parses as 0, which means no limit.
    const char *text = getenv("VELTRA_TEST_SECONDS");
    return text != nullptr ? (unsigned)strtoul(text, nullptr, 10) : 120;
}

// GoogleTest has no current test outside a running one, hence the fallback text.
std::string currentTestName() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "a test";
}

// Sessions that an earlier test of this process left registered: the
// plug-in lists them again at every last release, and each is blamed on
// the test that left it only.
std::set<std::string> gReportedSessions;

} // namespace

// Maps each open descriptor to its link target. A failure to list is a test failure, not an abort,
// and yields an empty map.
Descriptors openDescriptors() {
    Descriptors out;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return out;
    }
    // The listing itself holds a descriptor that is closed before the return; left in, it would
    // appear as one of the process's own.
    int listing = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd == listing)
            continue;
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not terminate the text, so the string is built from the returned length.
        ssize_t n = readlink(link.c_str(), target, sizeof target);
        out[fd] = n >= 0 ? std::string(target, (size_t)n) : "(unreadable)";
    }
    closedir(dir);
    return out;
}

// Gives one line for each descriptor whose number is new or whose target has changed. With 3 -> /a
// before and 3 -> /b, 5 -> /c now, both 3 and 5 are listed. Descriptors closed since then are not
// reported, and neither is one reopened under the same number on the same target.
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

// The nanosecond difference may be negative and still adds up: from 10 s + 0.9 to 12 s + 0.1 gives
// 2 - 0.8 = 1.2.
double Stopwatch::seconds() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start_.tv_sec) + (double)(now.tv_nsec - start_.tv_nsec) / 1e9;
}

namespace {

// Matches the whole line, not a part of it: the pattern may end only where the line ends. Only <*>
// branches, by recursion; <N> and <P> take all the digits they can and give none back, so "<N>5"
// does not match "125".
bool matchesFrom(const char *line, const char *pattern) {
    for (;;) {
        if (*pattern == '\0')
            return *line == '\0';
        if (strncmp(pattern, "<*>", 3) == 0) {
            // Tries the rest of the pattern at every position, the shortest skip first. For
            // "a<*>c" on "abcc" it fails at "bcc" and "cc" and succeeds at the last "c". The end
            // of the line is tested after the attempt, so <*> may also stand for nothing.
            for (const char *rest = line;; rest++) {
                if (matchesFrom(rest, pattern + 3))
                    return true;
                if (*rest == '\0')
                    return false;
            }
        }
        if (strncmp(pattern, "<N>", 3) == 0) {
            // One minus sign is optional, but at least one digit must follow.
            line += *line == '-';
            if (!isdigit((unsigned char)*line))
                return false;
            while (isdigit((unsigned char)*line))
                line++;
            pattern += 3;
            continue;
        }
        if (strncmp(pattern, "<P>", 3) == 0) {
            // glibc prints a null pointer as "(nil)" for %p; any other pointer is 0x and at least
            // one hex digit.
            if (strncmp(line, "(nil)", 5) == 0) {
                line += 5;
            } else {
                if (strncmp(line, "0x", 2) != 0 || !isxdigit((unsigned char)line[2]))
                    return false;
                line += 2;
                while (isxdigit((unsigned char)*line))
                    line++;
            }
            pattern += 3;
            continue;
        }
        // At the end of the line this compares the terminator with a pattern character and fails,
        // so line never moves past its end.
        if (*line != *pattern)
            return false;
        line++;
        pattern++;
    }
}

// A line as a message shows it: line ends made visible.
std::string visible(const std::string &text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

} // namespace

bool lineMatches(const std::string &line, const std::string &pattern) {
    return matchesFrom(line.c_str(), pattern.c_str());
}

// Builds the stageLog part of sessionLine: the names "a" and "b" give "a=<N> b=<N>", in the order
// given.
std::string stages(std::initializer_list<const char *> names) {
    std::string out;
    for (const char *name : names)
        out += std::string(out.empty() ? "" : " ") + name + "=<N>";
    return out;
}

// The return value is a pattern for lineMatches: the time is open, the result code is exact. op
// comes from statxOp, reserveOp or cloneOp and is inserted unescaped, so a wildcard inside a path
// would act as one.
std::string completionLine(const std::string &op, VixError result) {
    return "VeltraQZNasPlugin: Exec primitive call " + op + " completed in <N>ms with result " +
           std::to_string((int)result) + "\n";
}

std::string statxOp(const std::string &path) {
    return "Statx op on -> " + path;
}
std::string reserveOp(const std::string &path) {
    return "Rsrv-space op on -> " + path;
}
std::string cloneOp(const std::string &src, const std::string &dst) {
    return "Clone op from " + src + " -> " + dst;
}

// Also a pattern. The space before the line end belongs to the expected text, since lineMatches
// compares to the last character.
std::string sessionLine(const Datastore &ds, const std::string &stageLog, VixError result) {
    return "VeltraQZNasPlugin: session creation call for session <P> [remote IP " + ds.remoteIP +
           ", remote mount " + ds.remoteMountPoint + ", NFS version " + ds.fsType +
           "] completed in <N>ms: " + stageLog + " with ret " + std::to_string((int)result) + " \n";
}

// The pointers lead into this Datastore's own strings, so it must outlive the returned struct and
// stay unchanged meanwhile. The null switches replace one pointer each; fsVersion still follows
// the fsType string, 4 for exactly "NFS41" and 3 for anything else, even when the fsType pointer
// is null.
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

Datastore nfs41Datastore(const std::string &ip, const std::string &exportPath,
                         const std::string &mount) {
    // Only fsType differs from the NFSv3 form; params() derives the version 4 from it.
    Datastore ds = nfs3Datastore(ip, exportPath, mount);
    ds.fsType = "NFS41";
    return ds;
}

std::vector<Compound41> compoundsOf(const ArrayProcess &array) {
    constexpr uint32_t kCompound = 1;
    std::vector<Compound41> out;
    for (const JsonValue &call : array.calls(kNfsProg, kCompound)) {
        // Procedure 1 is COMPOUND in version 4 but GETATTR in version 3, so the procedure number
        // alone would let NFSv3 calls in.
        if (call["vers"].asU64() != 4)
            continue;
        Compound41 c;
        c.transport = call["transport"].asString();
        for (const JsonValue &op : call["args"]["ops"].items()) {
            // names and ops grow together: the same index means the same operation in both, which
            // shapeOf relies on.
            c.names.push_back(op["name"].asString());
            c.ops.push_back(op);
        }
        out.push_back(c);
    }
    return out;
}

const VixDiskLibNasPlugin &PluginE2E::nas() {
    return library().nas();
}

namespace {

/* Every host call of the tests ends within what a host may wait for: a
 * start, an end or a primitive within the 60 s its request waits for its
 * session and re-establishes it, and a little; the release within its
 * 30 s. In real time: the plug-in's retry waits are recorded, not waited
 * out, and long time-outs pass in fast time where a test runs them. */
constexpr double kHostCallSeconds = 62.0;
constexpr double kReleaseSeconds = 32.0;

// Measures the scope it stands in and reports in its destructor, so it covers every way out of a
// wrapper. It does not interrupt a call that hangs. The failure is a non-fatal one, since a
// destructor cannot use GoogleTest's fatal assertions. what_ keeps the pointer only, so pass a
// literal.
class HostCallBound {
  public:
    HostCallBound(const char *what, double seconds) : what_(what), seconds_(seconds) {
        clock_gettime(CLOCK_MONOTONIC_RAW, &start_); /* real, also inside a FastClock */
    }
    ~HostCallBound() {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC_RAW, &now);
        double took =
            (double)(now.tv_sec - start_.tv_sec) + (double)(now.tv_nsec - start_.tv_nsec) / 1e9;
        if (took > seconds_)
            ADD_FAILURE() << what_ << " took " << took << " s, beyond the " << seconds_
                          << " s a host call may take";
    }

  private:
    struct timespec start_;
    const char *what_;
    double seconds_;
};

} // namespace

void PluginE2E::SetUp() {
    // Armed first and disarmed last in TearDown, so that Init and the release count towards the
    // test's time too.
    watchdog::arm(currentTestName(), testSeconds(), &PluginE2E::dumpLines);
    // Taken before Init, so a descriptor that Init opens and Done leaves open counts as left
    // behind.
    descriptorsAtStart_ = openDescriptors();
    veltra_host::clear_captured_lines();
    veltra_host::set_capture_echo(getenv("VELTRA_ECHO") != nullptr); // for debugging a test
    waits::clear();
    // Captured under 0, the same number that lines() asks for.
    veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
    ASSERT_EQ(nas().diskLibPlugin.Init(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
    veltra_host::clear_captured_lines(); // a test sees the lines of its own steps only
}

void PluginE2E::TearDown() {
    // Sessions the test did not end itself, for instance after a failed assertion. Their results
    // are ignored; a session that stays registered shows in the lines of the release.
    for (VixDiskLibNasPluginSessionID id : open_)
        nas().EndSession(id);
    open_.clear();
    // Marks where the release's lines begin, so that warnings a test provoked earlier are not
    // judged here.
    size_t linesBeforeRelease = veltra_host::captured_lines().size();
    {
        HostCallBound bound("the release", kReleaseSeconds);
        nas().diskLibPlugin.Done();
    }
    expectNothingLeftBehind(linesBeforeRelease);
    watchdog::disarm();
}

// Must run after Done, as it looks at what the release logged and at what is still open. The
// checks are non-fatal, so one test can report leftover sessions, warnings and descriptors
// together.
void PluginE2E::expectNothingLeftBehind(size_t linesBeforeRelease) {
    std::vector<veltra_host::LogLine> all = veltra_host::captured_lines();
    std::string registered;
    for (size_t i = linesBeforeRelease; i < all.size(); i++) {
        const std::string &text = all[i].text;
        // rfind from position 0 tests for the prefix only. The insert runs just for lines that
        // have it, and succeeds only for a text not seen before in this process.
        if (text.rfind("VeltraQZNasPlugin: Session ", 0) == 0 &&
            gReportedSessions.insert(text).second)
            registered += text;
    }
    EXPECT_TRUE(registered.empty()) << "sessions still registered after the test ended its own:\n"
                                    << registered;
    std::string warned = unexpectedWarnings(linesBeforeRelease);
    EXPECT_TRUE(warned.empty()) << "warnings of the last release:\n" << warned;
    std::string descriptors = newDescriptors(descriptorsAtStart_);
    EXPECT_TRUE(descriptors.empty()) << "descriptors the test left open:\n" << descriptors;
}

// Only a successful start enters open_, for TearDown to end. open_ has no lock, so tests that
// start sessions from several threads call nas() directly and end those sessions themselves.
VixError PluginE2E::start(const Datastore &ds, VixDiskLibNasPluginSessionID *id,
                          const VixDiskLibNasPluginSessionParams *params) {
    VixDiskLibNasPluginDataStoreParams p = ds.params();
    *id = 0;
    HostCallBound bound("a session start", kHostCallSeconds);
    VixError err = nas().StartSession(&p, params, id);
    if (err == VIX_OK)
        open_.push_back(*id);
    return err;
}

VixError PluginE2E::end(VixDiskLibNasPluginSessionID id) {
    // Removed before the call, so TearDown does not end the session again even if this end fails.
    // An id that is not in open_ is passed on all the same, which lets a test end an unknown one.
    open_.erase(std::remove(open_.begin(), open_.end(), id), open_.end());
    HostCallBound bound("a session end", kHostCallSeconds);
    return nas().EndSession(id);
}

StatX PluginE2E::statx(VixDiskLibNasPluginSessionID id, const std::string &path) {
    VixDiskLibNasPluginStatXResult result = {};
    result.allocType = VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN;
    // A status that is not VIX_OK, so a plug-in that returns without setting the result does not
    // look successful. The other primitives start from the same value.
    result.common.status = 0xDEAD;
    VixDiskLibNasPluginStatXParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
    params.common.result = &result.common;
    params.fileName = path.c_str();
    {
        // The answer comes through the result pointer, not as a return value. Both result and the
        // path text need only live until this call returns.
        HostCallBound bound("a statx", kHostCallSeconds);
        nas().ExecPrimitive(id, &params.common);
    }
    return {result.common.status, result.totalBytes, result.allocedBytes, result.uniqueBytes,
            (int)result.allocType};
}

VixError PluginE2E::reserve(VixDiskLibNasPluginSessionID id, const std::string &path) {
    VixDiskLibNasPluginResultCommon result = {0xDEAD};
    VixDiskLibNasPluginResvSpaceParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
    params.common.result = &result;
    params.fileName = path.c_str();
    HostCallBound bound("a reservation", kHostCallSeconds);
    nas().ExecPrimitive(id, &params.common);
    return result.status;
}

VixError PluginE2E::clone(VixDiskLibNasPluginSessionID id, const std::string &src,
                          const std::string &dst, uint32_t flags, const Datastore *srcDatastore) {
    VixDiskLibNasPluginResultCommon result = {0xDEAD};
    // Declared outside the branch below because params keeps a pointer to it until ExecPrimitive
    // returns.
    VixDiskLibNasPluginDataStoreParams srcParams = {};
    VixDiskLibNasPluginCloneFileParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
    params.common.result = &result;
    params.srcFileName = src.c_str();
    params.dstFileName = dst.c_str();
    params.cloneFlags = flags;
    // Without a source datastore the info pointer stays null and the caller's flags go through
    // unchanged; with one, the flag that marks the info as valid is added to them.
    if (srcDatastore != nullptr) {
        srcParams = srcDatastore->params();
        params.srcDataStoreInfo = &srcParams;
        params.cloneFlags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
    }
    HostCallBound bound("a clone", kHostCallSeconds);
    nas().ExecPrimitive(id, &params.common);
    return result.status;
}

VixError PluginE2E::support(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim) {
    HostCallBound bound("a support check", kHostCallSeconds);
    return nas().SupportStatus(id, prim);
}

// Passes the bare common parameters, with no file name behind them, as the invalid primitive has
// no struct of its own here.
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

// Takes the number from the last matching log line, so after several registrations the newest
// counts; -1 means that none was logged. regex_match needs the whole line, including its line end.
int64_t PluginE2E::reportedSequenceId() {
    std::regex line(".*EXCHANGE_ID for remoteIP .* returned clientId .*sequence id ([0-9]+)\n");
    int64_t found = -1;
    for (const std::string &l : logs()) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            found = std::stoll(m[1]);
    }
    return found;
}

// Counts lines, not occurrences, and takes text literally: the wildcards of lineMatches have no
// meaning here.
size_t PluginE2E::count(LogLevel level, const std::string &text) {
    size_t n = 0;
    for (const std::string &line : lines(level))
        n += line.find(text) != std::string::npos;
    return n;
}

::testing::AssertionResult PluginE2E::linesAre(LogLevel level,
                                               const std::vector<std::string> &patterns) {
    std::vector<std::string> got = lines(level);
    // The lines must agree in number and order. Comparing the sizes first also keeps patterns[i]
    // in range, as the loop does not run when they differ.
    bool same = got.size() == patterns.size();
    for (size_t i = 0; same && i < got.size(); i++)
        same = lineMatches(got[i], patterns[i]);
    if (same)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "expected " << veltra_host::log_level_name(level) << " lines:\n";
    for (const std::string &pattern : patterns)
        failure << "  " << visible(pattern) << "\n";
    failure << "got:\n";
    for (const std::string &line : got)
        failure << "  " << visible(line) << "\n";
    return failure;
}

// Serves both failure messages and the watchdog, which SetUp hands it as a function. A line end is
// added only where a line lacks one; the empty test comes first because back() needs a character.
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

// Writes compounds as text, such as "SEQUENCE PUTROOTFH | SEQUENCE OPEN=13" with statuses: a
// status of 0 is not shown, and operations without a status are dropped. Without statuses every
// operation is listed by name alone.
std::string shapeOf(const std::vector<Compound41> &calls, bool withStatus) {
    std::string out;
    for (const Compound41 &c : calls) {
        if (!out.empty())
            out += " | ";
        // Whether out is empty cannot tell this, since it may already end in the separator.
        bool first = true;
        for (size_t i = 0; i < c.names.size(); i++) {
            const JsonValue &status = c.ops[i]["status"];
            if (withStatus && status.isNull())
                continue; /* not reached */
            out += (first ? "" : " ") + c.names[i];
            first = false;
            if (withStatus && status.asU64() != 0)
                out += "=" + std::to_string(status.asU64());
        }
    }
    return out;
}

// Looks at captured lines from index from on. An allowed pattern must fit the whole warning, line
// end included.
std::string PluginE2E::unexpectedWarnings(size_t from) const {
    std::vector<veltra_host::LogLine> all = veltra_host::captured_lines();
    std::string out;
    for (size_t i = from; i < all.size(); i++) {
        if (all[i].level != veltra_host::LogLevel::Warning)
            continue;
        bool allowed = false;
        for (const std::string &pattern : allowedReleaseWarnings_)
            allowed = allowed || lineMatches(all[i].text, pattern);
        if (!allowed)
            out += all[i].text;
    }
    return out;
}

// For a test that needs a release in its middle. Unlike TearDown it neither ends the sessions in
// open_ nor checks for registered ones, and it keeps the captured lines, so the test can examine
// what the release logged. A failed Init returns from this function only; the calling test goes
// on.
void PluginE2E::releaseAndInitAgain() {
    size_t linesBeforeRelease = veltra_host::captured_lines().size();
    {
        HostCallBound bound("the release", kReleaseSeconds);
        nas().diskLibPlugin.Done();
    }
    std::string warned = unexpectedWarnings(linesBeforeRelease);
    EXPECT_TRUE(warned.empty()) << "warnings of the release:\n" << warned;
    veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
    ASSERT_EQ(nas().diskLibPlugin.Init(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
}
