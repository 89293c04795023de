/* The host's log callbacks are called from many plug-in threads at once:
 * every line must arrive whole, once, on its own channel and level. */
#include <gtest/gtest.h>

#include <cstdarg>
#include <set>
#include <thread>

#include "log_capture.h"
#include "vix_names.h"

namespace {

using namespace veltra_host;

// The callbacks take a va_list, which can't be written at a call site, so this turns ordinary
// variadic arguments into one.
void call(VixDiskLibGenericLogFunc callback, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    callback(fmt, args);
    va_end(args);
}

// Every line carries its thread t and its number i, and channel, level and payload are all
// computed from these two. The check can therefore parse t and i back out of a recorded line and
// rebuild what the whole entry must be, in whatever order the threads ran.
TEST(LogCaptureTest, ConcurrentCallbacksKeepEveryLineWhole) {
    clear_captured_lines();
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            HostCallbacks cb = capture_callbacks(t % kCaptureChannels);
            VixDiskLibGenericLogFunc sinks[] = {cb.log, cb.warning, cb.panic};
            // The payload grows with i, from 100 to 349 characters, so a line mixed with or cut by
            // another one no longer matches its rebuilt text.
            for (int i = 0; i < kLinesPerThread; i++)
                call(sinks[i % 3], "VeltraQZNasPlugin: thread %d line %d %s\n", t, i,
                     std::string(100 + i, 'x').c_str());
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    std::vector<LogLine> lines = captured_lines();
    // 8 threads times 250 lines make 2000; a lost line shows here, a doubled one also in the set
    // below.
    ASSERT_EQ(lines.size(), size_t(kThreads * kLinesPerThread));
    std::set<std::string> seen;
    for (const LogLine &line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.text.c_str(), "VeltraQZNasPlugin: thread %d line %d", &t, &i), 2)
            << line.text;
        EXPECT_EQ(line.text, "VeltraQZNasPlugin: thread " + std::to_string(t) + " line " +
                                 std::to_string(i) + " " + std::string(100 + i, 'x') + "\n");
        EXPECT_EQ(line.channel, unsigned(t) % kCaptureChannels);
        EXPECT_EQ(line.level, static_cast<LogLevel>(i % 3));
        seen.insert(line.text);
    }
    EXPECT_EQ(seen.size(), lines.size()) << "no line recorded twice";

    /* lines of one thread keep their order */
    int last[kThreads];
    std::fill(std::begin(last), std::end(last), -1);
    for (const LogLine &line : lines) {
        int t = 0, i = 0;
        sscanf(line.text.c_str(), "VeltraQZNasPlugin: thread %d line %d", &t, &i);
        EXPECT_GT(i, last[t]);
        last[t] = i;
    }
}

TEST(LogCaptureTest, LongLinesAreNotCut) {
    clear_captured_lines();
    std::string longText(20000, 'q');
    call(capture_callbacks(2).warning, "%s|%d", longText.c_str(), 7);
    EXPECT_EQ(captured_texts(2, LogLevel::Warning), std::vector<std::string>{longText + "|7"});
}

TEST(VixNamesTest, UnknownValuesKeepTheirNumber) {
    // The last value has all 64 bits set and must print as the unsigned 18446744073709551615, not
    // as -1.
    const std::pair<VixError, std::string> cases[] = {
        {VIX_OK, "VIX_OK"},
        {VIX_E_HOST_CONNECTION_LOST, "VIX_E_HOST_CONNECTION_LOST"},
        {5, "VIX_E_UNKNOWN(5)"},
        {~VixError(0), "VIX_E_UNKNOWN(18446744073709551615)"},
    };
    for (const auto &[value, name] : cases)
        EXPECT_EQ(vix_error_name(value), name);
    EXPECT_STREQ(alloc_type_name(VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN), "UNKNOWN");
    EXPECT_STREQ(alloc_type_name(7), "UNKNOWN");
    EXPECT_EQ(primitive_name(42), "PRIM_UNKNOWN(42)");
}

} // namespace
