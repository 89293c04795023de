/* Stage statistics: the stage limit, name length, the log text and the
 * elapsed-time clamp. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "pluginInt.h"
#include "stage_stats.h"

namespace {

using veltra_host::LogLevel;

/* The time of day as this process sees it: the real one plus a step the
 * tests set, as an NTP correction or an administrator would. */
std::atomic<int64_t> gWallStepMs{0};

} // namespace

// Defined in the test program, this is linked ahead of the C library's function of the same name,
// so calls that resolve to it see the step. The raw system call fetches the real time, since
// calling clock_gettime by name here would recurse without end. Clocks other than CLOCK_REALTIME
// pass through unchanged.
extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) {
    int r = (int)syscall(SYS_clock_gettime, clock, ts);
    if (r == 0 && clock == CLOCK_REALTIME) {
        // Adding the step to one nanosecond count makes the carry between the two fields come out
        // right: 5 s with a step of -1 ms becomes 4999000000, split below into 4 s and 999000000
        // ns.
        int64_t ns = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec + gWallStepMs * 1000000;
        ts->tv_sec = ns / 1000000000;
        ts->tv_nsec = ns % 1000000000;
    }
    return r;
}

// Goes through the clock_gettime above, so both ways of reading the time of day show the same
// step.
extern "C" int gettimeofday(struct timeval *tv, void *) {
    struct timespec ts;
    int r = clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return r;
}

namespace {

/* Milliseconds of the stages' clock. */
int64_t now_ms() {
    // Reads the clock the stage functions are given starts from, so starts computed from this
    // value can be compared with theirs.
    struct timeval tv = stage_clock_now();
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// 1500 ms becomes 1 s and 500000 us.
struct timeval timeval_of_ms(int64_t ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

/* The stage-limit warning goes to the host: the plug-in is initialised
 * with capturing callbacks for the whole suite. */
class StageStatsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
        ASSERT_EQ(VeltraQZNas_PluginInit(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
    }
    static void TearDownTestSuite() { VeltraQZNas_PluginDone(); }
    // Several tests expect no captured line or exactly one, so lines left by the initialisation or
    // an earlier test must go first.
    void SetUp() override { veltra_host::clear_captured_lines(); }
    // The step is global to the process; without this a test that ends early would leave its
    // shifted time to the next one.
    void TearDown() override { gWallStepMs = 0; }
};

// Steps of the time of day during a call change none of its figures: a
// start of 120 s never reads 142 s because the clock was set 22 s ahead.
TEST_F(StageStatsTest, FiguresIgnoreStepsOfTheTimeOfDay) {
    for (int64_t step : {22000, -22000, 3600 * 1000}) {
        SCOPED_TRACE(step);
        // The record has to start at step 0. Otherwise the second round would start at +22000 and
        // see a jump of -44000 instead of -22000.
        gWallStepMs = 0;
        StageStats stats{};
        init_stage_stats(&stats);
        struct timeval entry = stage_clock_now();
        // The step falls between the start and the mark, where a difference of two time-of-day
        // readings would include it.
        gWallStepMs = step;
        add_stage_stats(&stats, "stepped");
        char log[STATS_LOG_SIZE] = {0};
        get_stage_stats_log(&stats, log);
        EXPECT_GE(stats.stage_list[0].time_elapsed, 0);
        EXPECT_LT(stats.stage_list[0].time_elapsed, 1000) << log;
        EXPECT_GE(stats.total_time_elapsed, 0);
        EXPECT_LT(stats.total_time_elapsed, 1000);
        int64_t elapsed = get_elapsed_milliseconds(entry);
        EXPECT_GE(elapsed, 0);
        EXPECT_LT(elapsed, 1000);
        struct timeval wall;
        gettimeofday(&wall, nullptr);
        struct timeval mono = stage_clock_now();
        // Guards the test itself: if stage_clock_now read the time of day, both seconds would be
        // nearly equal.
        EXPECT_GT(std::llabs((int64_t)wall.tv_sec - (int64_t)mono.tv_sec), 1000)
            << "the time of day is another clock";
    }
}

TEST_F(StageStatsTest, TwentyFirstStageWarnsAndChangesNothing) {
    StageStats stats{};
    init_stage_stats(&stats);
    for (int i = 0; i < 20; i++)
        add_stage_stats(&stats, ("stage" + std::to_string(i)).c_str());
    ASSERT_EQ(stats.current_stage_idx, 20);
    EXPECT_TRUE(veltra_host::captured_lines().empty());

    StageStats before;
    // Copied byte by byte, padding included, because the memcmp below compares padding too and a
    // plain assignment need not copy it.
    memcpy(&before, &stats, sizeof stats);
    add_stage_stats(&stats, "one_too_many");

    EXPECT_EQ(veltra_host::captured_texts(0, LogLevel::Warning),
              std::vector<std::string>{
                  "VeltraQZNasPlugin: Failed to add more stages, reached stage limit.\n"});
    // Counts lines of every level, so the warning is also the sole line logged.
    EXPECT_EQ(veltra_host::captured_lines().size(), 1u);
    EXPECT_EQ(stats.current_stage_idx, 20);
    EXPECT_EQ(stats.current_stage_start, before.current_stage_start);
    // Must come before get_stage_stats_log, which sets total_time_elapsed and so changes the
    // record.
    EXPECT_EQ(memcmp(&before, &stats, sizeof stats), 0);

    char log[STATS_LOG_SIZE] = {0};
    get_stage_stats_log(&stats, log);
    std::string text = log;
    EXPECT_EQ(text.find("one_too_many"), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with stage0.
    EXPECT_EQ(text.rfind("stage0=", 0), 0u) << text;
    EXPECT_NE(text.find(" stage19="), std::string::npos) << text;
    /* 20 entries: 19 separators */
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 19) << text;
}

TEST_F(StageStatsTest, NamesAreCutTo255Characters) {
    struct NameCase {
        size_t length;
        size_t stored;
    };
    // The lengths lie on both sides of the limit. At 255 the final z is index 254 and stays; at
    // 256 it is index 255 and is cut, leaving 255 times n.
    for (NameCase c : {NameCase{0, 0}, NameCase{254, 254}, NameCase{255, 255}, NameCase{256, 255},
                       NameCase{300, 255}}) {
        std::string name(c.length, 'n');
        // back() on an empty string is undefined, hence the guard for length 0.
        if (c.length > 0)
            name.back() = 'z'; /* the character that is cut first */
        StageStats stats{};
        init_stage_stats(&stats);
        add_stage_stats(&stats, name.c_str());
        ASSERT_EQ(stats.current_stage_idx, 1);
        EXPECT_EQ(std::string(stats.stage_list[0].stage_name), name.substr(0, c.stored))
            << "name of " << c.length << " characters";
    }
}

TEST_F(StageStatsTest, LogTextListsNameEqualsMillisecondsSeparatedBySingleBlanks) {
    struct LogCase {
        const char *initial; /* what the caller's buffer held */
        std::vector<std::pair<const char *, int64_t>> stages;
        const char *expected;
    };
    const LogCase cases[] = {
        {"", {{"create_clnt", 12}, {"mount", 40}}, "create_clnt=12 mount=40"},
        {"", {{"ping_server", 0}}, "ping_server=0"},
        {"", {}, ""},
        {"prefix:", {{"a", 1}, {"b", 2}, {"c", 3}}, "prefix:a=1 b=2 c=3"},
        {"kept", {}, "kept"},
    };
    for (const LogCase &c : cases) {
        StageStats stats{};
        stats.start = now_ms() - 5000;
        stats.current_stage_start = stats.start;
        // The stages are written straight into the record, because add_stage_stats would measure
        // real time and the expected text needs exact figures.
        for (const auto &[name, ms] : c.stages) {
            Stage &stage = stats.stage_list[stats.current_stage_idx++];
            snprintf(stage.stage_name, sizeof stage.stage_name, "%s", name);
            stage.time_elapsed = ms;
        }
        char log[STATS_LOG_SIZE] = {0};
        // The log text is appended to what the buffer holds, and the first entry gets no blank
        // before it, even after a prefix.
        snprintf(log, sizeof log, "%s", c.initial);
        get_stage_stats_log(&stats, log);
        EXPECT_STREQ(log, c.expected);
        EXPECT_GE(stats.total_time_elapsed, 5000) << "the total runs from start to now";
    }
    EXPECT_TRUE(veltra_host::captured_lines().empty());
}

TEST_F(StageStatsTest, MarkedStagesMeasureFromThePreviousMark) {
    StageStats stats{};
    init_stage_stats(&stats);
    const int64_t started = stats.start;
    EXPECT_EQ(stats.current_stage_start, started);
    stats.current_stage_start -= 1500; /* as if the step had begun 1.5 s ago */
    add_stage_stats(&stats, "slow_step");
    // Marking slow_step restarted the measurement. Had it not, this stage would also show at least
    // 1500 ms.
    add_stage_stats(&stats, "quick_step");
    EXPECT_GE(stats.stage_list[0].time_elapsed, 1500);
    EXPECT_GE(stats.stage_list[1].time_elapsed, 0);
    EXPECT_LT(stats.stage_list[1].time_elapsed, 1500);
    // The start was moved to 1500 ms before started, so this holds only if the marks moved it
    // forward again.
    EXPECT_GE(stats.current_stage_start, started);
}

// A request's record lives on its stack, not cleared: starting it is
// enough for its log to hold its own stages and nothing the memory held.
TEST_F(StageStatsTest, ARecordNeverClearedLogsOnlyItsOwnStages) {
    StageStats stats;
    // A non-zero pattern makes any count or figure that init_stage_stats leaves unset show up as a
    // wrong value.
    memset(&stats, 0x5a, sizeof stats);
    init_stage_stats(&stats);
    add_stage_stats(&stats, "first");
    add_stage_stats(&stats, "second");
    char log[STATS_LOG_SIZE];
    // The log function appends, so the buffer must hold a terminated string; the bytes after it
    // may stay unset.
    log[0] = '\0';
    get_stage_stats_log(&stats, log);
    // MatchesRegex must match the whole text, so an extra entry before or after these two fails.
    EXPECT_THAT(std::string(log), testing::MatchesRegex("first=[0-9]+ second=[0-9]+"));
    EXPECT_GE(stats.total_time_elapsed, 0);
    EXPECT_LT(stats.total_time_elapsed, 1000);
}

TEST_F(StageStatsTest, NullRecordGivesNoStatsAvailable) {
    char log[STATS_LOG_SIZE] = "old content";
    get_stage_stats_log(nullptr, log);
    // With a null record the old content is replaced, not appended to.
    EXPECT_STREQ(log, "No stats available");

    /* the other functions ignore a null record or name */
    init_stage_stats(nullptr);
    add_stage_stats(nullptr, "x");
    StageStats stats{};
    add_stage_stats(&stats, nullptr);
    EXPECT_EQ(stats.current_stage_idx, 0);
}

TEST_F(StageStatsTest, ElapsedMillisecondsAreNeverNegative) {
    const int64_t now = now_ms();
    struct ElapsedCase {
        const char *what;
        struct timeval start;
        int64_t atLeast;
        int64_t below;
    };
    // For whole milliseconds, at least 0 and below 1 means exactly 0. An all-zero start also gives
    // 0, not the time since the clock's origin. The last case has a wide upper bound so that a
    // slow machine does not fail it.
    const ElapsedCase cases[] = {
        {"zero start", {0, 0}, 0, 1},
        {"start one hour ahead", timeval_of_ms(now + 3600 * 1000), 0, 1},
        {"start one ms ahead", timeval_of_ms(now + 1000), 0, 1},
        {"negative start", {-5, 0}, 0, 1},
        {"start 2 s ago", timeval_of_ms(now - 2000), 2000, 2000 + 600000},
    };
    for (const ElapsedCase &c : cases) {
        int64_t elapsed = get_elapsed_milliseconds(c.start);
        EXPECT_GE(elapsed, c.atLeast) << c.what;
        EXPECT_LT(elapsed, c.below) << c.what;
    }
}

} // namespace

/* The text as "%s=%ld" entries cut to STAGE_ENTRY_SIZE, each appended with
 * snprintf, would be: the same characters in the same place, whatever the
 * names, the figures and the room left in the caller's buffer. */
TEST_F(StageStatsTest, LogTextIsThePrintfFormCharacterForCharacter) {
    auto printfForm = [](const StageStats &stats, char *log) {
        size_t used = strlen(log);
        for (int i = 0; i < stats.current_stage_idx && i < MAX_STAGES; i++) {
            // An entry needs room for one character and the terminator. With a full buffer used +
            // 1 equals STATS_LOG_SIZE and nothing is added.
            if (used + 1 >= STATS_LOG_SIZE)
                break;
            char entry[STAGE_ENTRY_SIZE + 1];
            snprintf(entry, sizeof entry, "%s=%ld", stats.stage_list[i].stage_name,
                     (long)stats.stage_list[i].time_elapsed);
            // snprintf returns the length it wanted, not what fitted, so used can pass the buffer
            // size; the check above then ends the loop before the subtraction wraps. With one
            // character of room, "aaa=9" writes one a, used grows by 5, and the loop stops.
            used += snprintf(log + used, STATS_LOG_SIZE - used, "%s%s", i > 0 ? " " : "", entry);
        }
    };
    struct LogCase {
        const char *what;
        size_t initial; /* characters the caller's buffer held */
        size_t nameLength;
        int stages;
        int64_t ms;
    };
    // INT64_MIN has no positive counterpart, so a conversion that simply negates the figure would
    // overflow on it.
    const LogCase cases[] = {
        {"short names", 0, 5, 3, 17},
        {"no time", 0, 1, 1, 0},
        {"names of 255 with the longest figure: entries cut", 0, 255, 20, INT64_MAX},
        {"the most negative figure", 0, 10, 2, INT64_MIN},
        {"a buffer that fills within an entry", STATS_LOG_SIZE - 40, 30, 5, 123456},
        {"a buffer with one character of room", STATS_LOG_SIZE - 2, 3, 4, 9},
        {"a full buffer", STATS_LOG_SIZE - 1, 3, 2, 9},
    };
    for (const LogCase &c : cases) {
        SCOPED_TRACE(c.what);
        StageStats stats{};
        init_stage_stats(&stats);
        for (int i = 0; i < c.stages; i++) {
            Stage &stage = stats.stage_list[stats.current_stage_idx++];
            std::string name(c.nameLength, (char)('a' + i % 26));
            snprintf(stage.stage_name, sizeof stage.stage_name, "%s", name.c_str());
            // Neighbouring stages get different figures, such as 17 and 5, so a swapped figure is
            // noticed.
            stage.time_elapsed = i % 2 == 0 ? c.ms : c.ms / 3;
        }
        std::vector<char> mine(STATS_LOG_SIZE, '#'), theirs(STATS_LOG_SIZE, '#');
        memset(mine.data(), 'p', c.initial);
        mine[c.initial] = '\0';
        memcpy(theirs.data(), mine.data(), STATS_LOG_SIZE);
        get_stage_stats_log(&stats, mine.data());
        printfForm(stats, theirs.data());
        // Compares the whole buffers, including the # filler after the terminator, so a stray
        // write behind the text also fails.
        EXPECT_EQ(mine, theirs);
    }
}
