/* Process-wide state of the plug-in seen from inside: the release date,
 * the callbacks kept by a refused initialisation and the use count. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "log_capture.h"
#include "pluginInt.h"

namespace {

using veltra_host::capture_callbacks;
using veltra_host::HostCallbacks;
using veltra_host::LogLevel;

// Initialises and releases the plug-in within the test process and reads its globals directly. The
// first initialisation stores the callbacks and creates the client owner and verifier, further
// ones only raise gUseCount, and the release that brings the count to 0 drops the owner. Each test
// has to start at count 0; TearDown releases as often as needed, so a test may end, or stop at a
// failed ASSERT, while still initialised. Separate capture channels show whose callbacks received
// a line.
class PluginStateTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(gUseCount, 0u) << "a previous test left the plug-in initialised";
        veltra_host::clear_captured_lines();
    }
    void TearDown() override {
        while (gUseCount > 0)
            VeltraQZNas_PluginDone();
    }
};

// Changes the zone of the whole process, and tzset makes the C library read it again. The setting
// outlasts the test, so a test that depends on the zone sets it first.
void set_timezone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

TEST_F(PluginStateTest, ReleaseSecondsFollowLocalTime) {
    struct ZoneCase {
        const char *tz;
        int64_t expected;
    };
    /* the offset in the date text is parsed but the conversion is local */
    for (ZoneCase c : {ZoneCase{"UTC", 1693440000}, ZoneCase{"JST-9", 1693440000 - 9 * 3600}}) {
        // In POSIX notation "JST-9" is nine hours ahead of UTC, so the same local time comes 32400
        // seconds earlier: 1693440000 becomes 1693407600.
        set_timezone(c.tz);
        EXPECT_EQ(getSecondsFromDate(PLUGIN_RELEASE_DATE), c.expected) << c.tz;
    }

    // Back to UTC before the initialisation, because G_RELEASE_SECONDS is compared with the UTC
    // value.
    set_timezone("UTC");
    HostCallbacks cb = capture_callbacks(0);
    ASSERT_EQ(VeltraQZNas_PluginInit(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
    EXPECT_EQ(G_RELEASE_SECONDS, 1693440000);
    EXPECT_NE(G_CO_OWNER_ID, nullptr);
}

TEST_F(PluginStateTest, UnparsableDateGivesMinusOneAndOneLogLine) {
    HostCallbacks cb = capture_callbacks(0);
    // The log callback must be in place before a parse can fail, or the error line would not be
    // captured.
    ASSERT_EQ(VeltraQZNas_PluginInit(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
    for (const char *text : {"garbage", "", "2023-08-31", "31/08/2023 00:00:00"}) {
        // Drops the initialisation's own line and those of the previous text, so each text is
        // counted from zero.
        veltra_host::clear_captured_lines();
        EXPECT_EQ(getSecondsFromDate(text), -1) << text;
        EXPECT_EQ(veltra_host::captured_texts(0, LogLevel::Log),
                  std::vector<std::string>{"Error parsing build date string\n"})
            << text;
        // Counts the lines of all channels and levels, so a warning beside the log line would fail
        // the test.
        EXPECT_EQ(veltra_host::captured_lines().size(), 1u) << text;
    }
}

TEST_F(PluginStateTest, RefusedFirstInitStoresNoCallback) {
    /* A complete cycle first, so the stored callbacks are channel 0's. */
    HostCallbacks first = capture_callbacks(0);
    ASSERT_EQ(VeltraQZNas_PluginInit(first.log, first.warning, first.panic), (VixError)VIX_OK);
    VeltraQZNas_PluginDone();
    // The release leaves the stored callbacks in place, which gives the refused calls below a
    // known value to preserve.
    ASSERT_EQ(pluginLog, first.log);
    veltra_host::clear_captured_lines();

    // Uses another channel, so a callback stored by mistake would differ from the first set.
    HostCallbacks other = capture_callbacks(1);
    const HostCallbacks refused[] = {
        {nullptr, nullptr, nullptr},
        {nullptr, other.warning, other.panic},
        {other.log, nullptr, other.panic},
        {other.log, other.warning, nullptr},
    };
    for (const HostCallbacks &cb : refused) {
        EXPECT_EQ(VeltraQZNas_PluginInit(cb.log, cb.warning, cb.panic),
                  (VixError)VIX_E_INVALID_ARG);
        // The count must stay at 0, so that the next valid call is still treated as a first
        // initialisation.
        EXPECT_EQ(gUseCount, 0u);
        EXPECT_EQ(pluginLog, first.log);
        EXPECT_EQ(pluginWarning, first.warning);
        EXPECT_EQ(pluginPanic, first.panic);
    }
    EXPECT_TRUE(veltra_host::captured_lines().empty());
}

TEST_F(PluginStateTest, FirstOfTwoReleasesKeepsTheSharedState) {
    HostCallbacks first = capture_callbacks(0);
    HostCallbacks second = capture_callbacks(1);
    ASSERT_EQ(VeltraQZNas_PluginInit(first.log, first.warning, first.panic), (VixError)VIX_OK);
    ASSERT_EQ(VeltraQZNas_PluginInit(second.log, second.warning, second.panic), (VixError)VIX_OK);
    EXPECT_EQ(gUseCount, 2u);
    EXPECT_EQ(pluginLog, first.log) << "the first user's callbacks stay in force";
    // The pointer itself is kept, to show later that the owner text was neither freed nor built
    // anew.
    char *owner = G_CO_OWNER_ID;
    ASSERT_NE(owner, nullptr);
    const int64_t verifier = G_CO_VERIFIER;

    VeltraQZNas_PluginDone();
    EXPECT_EQ(gUseCount, 1u);
    EXPECT_EQ(G_CO_OWNER_ID, owner);
    EXPECT_EQ(G_CO_VERIFIER, verifier);
    // The result is 0 only if the lock is usable and free; it is then held and has to be unlocked.
    EXPECT_EQ(pthread_mutex_trylock(&gSessionListLock), 0) << "the list locks still work";
    pthread_mutex_unlock(&gSessionListLock);

    VeltraQZNas_PluginDone();
    EXPECT_EQ(gUseCount, 0u);
    EXPECT_EQ(G_CO_OWNER_ID, nullptr);

    /* Only one "Initializing" line: the second init only counted. */
    EXPECT_EQ(veltra_host::captured_texts(0, LogLevel::Log),
              std::vector<std::string>{"VeltraQZNasPlugin: Initializing plugin version 1.2.0"});
    EXPECT_TRUE(veltra_host::captured_texts(1, LogLevel::Log).empty());
}

TEST_F(PluginStateTest, EveryFirstInitHasItsOwnVerifierAndLeavesRandAlone) {
    HostCallbacks cb = capture_callbacks(0);
    /* The host's generator, seeded by the host, gives the same numbers
     * whether or not the plug-in initialises in between. */
    srand(12345);
    // The first number after seed 12345. Seeding again rewinds the generator, so the same number
    // must come next if nobody else draws or reseeds.
    const int expected = rand();
    srand(12345);
    std::vector<int64_t> verifiers;
    // Each round returns the count to 0, so each of the four initialisations is a first one and
    // makes a new verifier.
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(VeltraQZNas_PluginInit(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
        verifiers.push_back(G_CO_VERIFIER);
        VeltraQZNas_PluginDone();
    }
    EXPECT_EQ(rand(), expected) << "the plug-in reseeded or drew from the host's generator";
    /* Within one second, as two processes started together would be. */
    for (size_t i = 0; i < verifiers.size(); i++)
        for (size_t j = i + 1; j < verifiers.size(); j++)
            EXPECT_NE(verifiers[i], verifiers[j]) << i << " and " << j;
}

TEST_F(PluginStateTest, ClientOwnerNamesTheAddressHostAndProcess) {
    HostCallbacks cb = capture_callbacks(0);
    ASSERT_EQ(VeltraQZNas_PluginInit(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
    ASSERT_NE(G_CO_OWNER_ID, nullptr);
    const std::string owner = G_CO_OWNER_ID;
    // The returned text is on the heap and belongs to the caller, hence the free below once the
    // prefix is built.
    char *address = get_IP();
    char hostname[256] = {0};
    // One byte less than the buffer is offered, so the zeroed last byte still terminates a host
    // name that fills it.
    gethostname(hostname, sizeof hostname - 1);
    const std::string prefix = std::string(address) + "/" + hostname + "/";
    free(address);
    // Only the ends of the owner text are checked: address and host name in front, the process ID
    // at the back. What stands between them is left open.
    EXPECT_EQ(owner.compare(0, prefix.size(), prefix), 0) << owner;
    const std::string pid = "/" + std::to_string(getpid());
    // Guards the subtraction below, which would wrap round for an owner shorter than the suffix.
    ASSERT_GE(owner.size(), pid.size());
    EXPECT_EQ(owner.substr(owner.size() - pid.size()), pid) << owner;
    EXPECT_LT(owner.size(), 1024u);
}

TEST_F(PluginStateTest, ReleaseWithoutInitialisationDoesNothing) {
    // A release at count 0 must not take the count below 0; the initialisation that follows then
    // counts from 0 to 1 as usual.
    VeltraQZNas_PluginDone();
    EXPECT_EQ(gUseCount, 0u);
    EXPECT_TRUE(veltra_host::captured_lines().empty());
    HostCallbacks cb = capture_callbacks(0);
    EXPECT_EQ(VeltraQZNas_PluginInit(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
    EXPECT_EQ(gUseCount, 1u);
}

} // namespace
