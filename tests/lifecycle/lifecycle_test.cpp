/* The plug-in's start and stop as the host sees them, through the built
 * shared library: use counting, the callbacks that stay in force, the
 * init line and the exported symbols. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <set>

#include "loader.h"
#include "log_capture.h"
#include "plugin_path.h"

namespace {

using namespace veltra_host;

// Takes the plug-in through Init and Done and reads back what it wrote to numbered capture
// channels. The channel a line arrives on tells whose callbacks are in force, and a refused
// session start serves as the probe that provokes a warning. Each accepted Init is paired with one
// Done: the use count belongs to the library, which may stay mapped between tests, so a missing
// release could carry over into the next one. The last two tests look at the library itself, at
// its symbols and its signal handler.
const char kInitLine[] = "VeltraQZNasPlugin: Initializing plugin version 1.2.0";

class LifecycleTest : public testing::Test {
  protected:
    // A failed load ends SetUp with a fatal failure, and googletest then skips the test body, so
    // the tests use plugin_ unchecked. Clearing the capture keeps lines of an earlier test out of
    // the counts.
    void SetUp() override {
        std::string error;
        plugin_ = PluginLibrary::Load(built_plugin_path(), &error);
        ASSERT_NE(plugin_, nullptr) << error;
        clear_captured_lines();
    }

    VixError Init(unsigned channel) {
        HostCallbacks cb = capture_callbacks(channel);
        return plugin_->descriptor().Init(cb.log, cb.warning, cb.panic);
    }
    VixError InitNull() { return plugin_->descriptor().Init(nullptr, nullptr, nullptr); }
    void Done() { plugin_->descriptor().Done(); }

    /* A start the plug-in refuses before touching the network, with a
     * warning: shows which callbacks are in force. */
    VixError StartUnsupportedVersion() {
        char fsType[] = "NFS4", ip[] = "127.0.0.1", exportPath[] = "/export",
             mount[] = "/vmfs/volumes/ds1";
        VixDiskLibNasPluginDataStoreParams ds{fsType, 4, ip, exportPath, mount};
        VixDiskLibNasPluginSessionID id = 77;
        VixError result = plugin_->nas().StartSession(&ds, nullptr, &id);
        EXPECT_EQ(id, 77u) << "a refused start leaves the identifier alone";
        return result;
    }

    static std::vector<std::string> Texts(unsigned channel, LogLevel level) {
        return captured_texts(channel, level);
    }

    std::unique_ptr<PluginLibrary> plugin_;
};

// Holds the values of StartUnsupportedVersion in the order address, export, mount, type, version,
// so the two must change together. The final space and line end are part of the captured text.
const char kUnsupportedWarning[] =
    "VeltraQZNasPlugin: This NFS version is not supported for session request 127.0.0.1 "
    "/export /vmfs/volumes/ds1 NFS4 4 \n";

TEST_F(LifecycleTest, FirstInitWithANullCallbackIsRefusedAndCountsNothing) {
    HostCallbacks cb = capture_callbacks(1);
    // All three null first, then each one null in turn, so a check that misses a single callback
    // is noticed.
    const HostCallbacks refused[] = {
        {nullptr, nullptr, nullptr},
        {nullptr, cb.warning, cb.panic},
        {cb.log, nullptr, cb.panic},
        {cb.log, cb.warning, nullptr},
    };
    for (const HostCallbacks &r : refused) {
        EXPECT_EQ(plugin_->descriptor().Init(r.log, r.warning, r.panic),
                  (VixError)VIX_E_INVALID_ARG);
        /* still uninitialised: null callbacks are refused again */
        EXPECT_EQ(InitNull(), (VixError)VIX_E_INVALID_ARG);
    }
    EXPECT_TRUE(captured_lines().empty());

    // Eight refused calls came before. The init line shows that this one still counts as the
    // first.
    ASSERT_EQ(Init(0), (VixError)VIX_OK);
    EXPECT_EQ(Texts(0, LogLevel::Log), std::vector<std::string>{kInitLine});
    EXPECT_EQ(captured_lines().size(), 1u);
    Done();
}

TEST_F(LifecycleTest, LaterUsersJoinWithoutReplacingTheFirstCallbacks) {
    ASSERT_EQ(Init(0), (VixError)VIX_OK);
    EXPECT_EQ(InitNull(), (VixError)VIX_OK) << "a second init does not check its callbacks";
    EXPECT_EQ(Init(1), (VixError)VIX_OK);
    // Three inits have succeeded by now, with channel 0, null and channel 1. The warning must
    // reach channel 0 only.
    EXPECT_EQ(StartUnsupportedVersion(), (VixError)VIX_E_NOT_SUPPORTED);
    EXPECT_EQ(Texts(0, LogLevel::Warning), std::vector<std::string>{kUnsupportedWarning});
    EXPECT_TRUE(Texts(1, LogLevel::Warning).empty());
    EXPECT_EQ(Texts(0, LogLevel::Log), std::vector<std::string>{kInitLine});

    /* three users: two releases leave it initialised */
    Done();
    Done();
    clear_captured_lines();
    EXPECT_EQ(StartUnsupportedVersion(), (VixError)VIX_E_NOT_SUPPORTED);
    EXPECT_EQ(Texts(0, LogLevel::Warning), std::vector<std::string>{kUnsupportedWarning});
    // One user was left, so this makes two, and the two releases below bring the count back to
    // zero.
    EXPECT_EQ(Init(2), (VixError)VIX_OK);
    EXPECT_TRUE(Texts(2, LogLevel::Log).empty()) << "joined a running plug-in: no init line";
    Done();
    Done();
}

TEST_F(LifecycleTest, CompleteReleaseThenNewInitStartsAfresh) {
    for (unsigned round = 0; round < 3; round++) {
        // Gives channels 1, 2 and 3, a new one each round, so callbacks kept from the round before
        // would write to the wrong channel.
        unsigned channel = 1 + round % 3;
        clear_captured_lines();
        ASSERT_EQ(Init(channel), (VixError)VIX_OK) << "round " << round;
        EXPECT_EQ(Texts(channel, LogLevel::Log), std::vector<std::string>{kInitLine});
        EXPECT_EQ(StartUnsupportedVersion(), (VixError)VIX_E_NOT_SUPPORTED);
        EXPECT_EQ(Texts(channel, LogLevel::Warning), std::vector<std::string>{kUnsupportedWarning})
            << "the new user's callbacks are in force";
        // The init line and the warning, and nothing on another channel.
        EXPECT_EQ(captured_lines().size(), 2u);
        Done();
    }
}

// Returns an empty set when the pipe cannot be opened, which fails the caller's comparison.
std::set<std::string> defined_dynamic_symbols(const std::string &path) {
    std::set<std::string> names;
    std::string command = "nm -D --defined-only '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return names;
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[512];
        // A line such as "0000000000004010 D VeltraQZNasPlugin" yields its third field. The widths
        // leave room for the terminating null.
        if (sscanf(line, "%63s %7s %511s", address, type, name) == 3)
            names.insert(name);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

TEST_F(LifecycleTest, ExportsOnlyTheEntryPointAndTheDescriptor) {
    EXPECT_EQ(defined_dynamic_symbols(plugin_->path()),
              (std::set<std::string>{"VixDiskLibPlugin_EntryPoint", "VeltraQZNasPlugin"}));
    // dlsym needs the exact symbol name, so several names appear both plain and in their C++
    // mangled form.
    for (const char *internal :
         {"MakeVixError", "_Z12MakeVixErroriiiPKc", "Log", "Warning", "signal_segv",
          "_Z11signal_segviP9siginfo_tPv", "VeltraQZNas_PluginInit", "gUseCount", "_Z9gUseCount",
          "gSessionHead", "G_RELEASE_SECONDS", "init_stage_stats"})
        EXPECT_EQ(dlsym(plugin_->handle(), internal), nullptr) << internal << " is exported";
}

/* The crash handler outlives the last release; so must its code, even
 * after the host closes the library. */
TEST_F(LifecycleTest, CrashHandlerStaysMappedAfterTheLibraryIsClosed) {
    ASSERT_EQ(Init(0), (VixError)VIX_OK);
    Done();
    plugin_.reset(); /* dlclose */

    struct sigaction current;
    // A null new action only reads the current one.
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &current), 0);
    // The flag tells that sa_sigaction is the valid member; it may share its storage with
    // sa_handler.
    ASSERT_TRUE(current.sa_flags & SA_SIGINFO);
    Dl_info where;
    ASSERT_NE(dladdr((void *)current.sa_sigaction, &where), 0)
        << "the SIGSEGV handler points at unmapped code";
    // dladdr also succeeds for a handler in another loaded object, so the file name must be
    // checked as well.
    EXPECT_NE(std::string(where.dli_fname).find("libveltraqznas"), std::string::npos)
        << where.dli_fname;
}

} // namespace
