/* The crash report, seen from outside: a child process loads the plug-in,
 * faults on purpose, and the lines its warning callback received are
 * checked in order, up to the last one and the exit status. */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_path.h"

namespace {

struct ChildRun {
    std::vector<std::string> lines;
    // Stays -1 when popen fails. WIFEXITED is false for that value, so a child that never started
    // fails the tests' first assertion on the run.
    int status = -1;
};

ChildRun run_child(const std::string &child, const std::string &mode, const std::string &cwd) {
    ChildRun run;
    // exec puts the child in the shell's place, so pclose gives the child's own status. A shell
    // left in between would turn a death by SIGSEGV into a normal exit with 128 + 11 = 139. The
    // paths stand in single quotes and must contain none.
    std::string command =
        "cd '" + cwd + "' && exec '" + child + "' '" + built_plugin_path() + "' " + mode;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    // Reads to the end of the output before pclose waits, so the child is never stopped by a full
    // or closed pipe. A line the child writes itself fits, as it is built in 2048 bytes.
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        run.lines.push_back(line);
    }
    run.status = pclose(pipe);
    return run;
}

struct CrashCase {
    const char *mode;
    int code;
    // Empty for the sent signals, whose line then ends in empty brackets: "info.si_code  = 0 ()".
    const char *codeName;
    bool faultAddress;            /* si_addr and CR2 hold the address written to */
    const char *firstFrameSymbol; /* null: not checked (a libc function) */
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// CrashCase.
void PrintTo(const CrashCase &c, std::ostream *os) {
    *os << c.mode;
}

class CrashReportTest : public testing::TestWithParam<CrashCase> {
  protected:
    // The child inherits the variable through popen. The last argument 0 keeps a value already set
    // by the caller.
    static void SetUpTestSuite() {
#if defined(__SANITIZE_THREAD__)
        /* The report allocates and runs the shell inside the handler by
         * design; the child's sanitizer need not report it. */
        setenv("TSAN_OPTIONS", "report_signal_unsafe=0", 0);
#endif
    }
};

// "warning|" is added by the child's warning callback and the rest by the plug-in, so a match also
// proves which callback received the line.
const char kPrefix[] = "warning|VeltraQZNasPlugin: ";

bool is_hex_digits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "0x" alone is refused, because is_hex_digits wants at least one digit. "(nil)" is refused too,
// and callers that accept it test for it themselves.
bool is_hex_address(const std::string &text) {
    return text.rfind("0x", 0) == 0 && is_hex_digits(text.substr(2));
}

/* The rest of report line `at` after the prefix and `label`; "" (and a
 * failure) when the line does not begin with them. */
std::string after_prefix(const std::vector<std::string> &report, size_t at,
                         const std::string &label) {
    const std::string head = kPrefix + label;
    if (at >= report.size() || report[at].rfind(head, 0) != 0) {
        ADD_FAILURE() << "line " << at << " does not begin with '" << head
                      << "': " << (at < report.size() ? report[at] : "(missing)");
        return "";
    }
    return report[at].substr(head.size());
}

/* "% 2d: %p <%s+%lu> (%s)" after the prefix. */
struct Frame {
    int number = 0;
    std::string symbol;
};

// Fills the frame only on success. For " 1: 0x4011f6 <main+42> (/bin/x)" after the prefix, colon
// is 2, open is 12 and close is 21, which gives the address "0x4011f6", number 1 and symbol
// "main".
bool parse_frame(const std::string &line, Frame *frame) {
    if (line.rfind(kPrefix, 0) != 0)
        return false;
    std::string rest = line.substr(strlen(kPrefix));
    size_t colon = rest.find(": 0x");
    size_t open = rest.find(" <");
    size_t close = rest.rfind("> (");
    if (colon == std::string::npos || colon < 2 || open == std::string::npos ||
        close == std::string::npos || close < open || rest.back() != ')')
        return false;
    std::string number = rest.substr(0, colon);
    if (number[0] == ' ')
        number.erase(0, 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (!is_hex_address(rest.substr(colon + 2, open - colon - 2)))
        return false;
    std::string inside = rest.substr(open + 2, close - open - 2);
    // The last plus sign separates the offset, so a symbol may contain one itself.
    size_t plus = inside.rfind('+');
    if (plus == std::string::npos ||
        inside.substr(plus + 1).find_first_not_of("0123456789") != std::string::npos)
        return false;
    frame->number = std::stoi(number);
    frame->symbol = inside.substr(0, plus);
    return true;
}

TEST_P(CrashReportTest, ReportsThroughWarningAndEndsTheProcess) {
    const CrashCase &c = GetParam();
    ChildRun run = run_child(CRASH_CHILD, c.mode, "/");

    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    // Tells the report's own exit from those of the child, which returns 2 when its set-up fails
    // and 3 when the fault did not end it.
    EXPECT_EQ(WEXITSTATUS(run.status), 255);

    std::string target;
    size_t i = 0;
    // The child writes its target before it faults, so the target is known when the loop stops at
    // the report's heading. Without a heading, i ends at the number of lines and the assertion
    // below fails.
    for (; i < run.lines.size(); i++) {
        if (run.lines[i].rfind("child|target=", 0) == 0)
            target = run.lines[i].substr(strlen("child|target="));
        if (run.lines[i] == std::string(kPrefix) + "Segmentation Fault!")
            break;
    }
    ASSERT_LT(i, run.lines.size()) << "no crash report";
    ASSERT_FALSE(target.empty());
    std::vector<std::string> report(run.lines.begin() + i, run.lines.end());
    // A failed ASSERT in a lambda leaves only the lambda, so the test goes on with the later
    // lines.
    auto expect_line = [&](size_t at, const std::string &text) {
        ASSERT_LT(at, report.size());
        EXPECT_EQ(report[at], kPrefix + text);
    };

    expect_line(1, "info.si_signo = 11");
    expect_line(2, "info.si_errno = 0");
    expect_line(3, "info.si_code  = " + std::to_string(c.code) + " (" + c.codeName + ")");
    if (c.faultAddress) {
        expect_line(4, "info.si_addr  = " + target);
    } else {
        // On Linux si_addr shares its storage with the sender's process and user id, so for a sent
        // signal only the form of the value can be checked.
        std::string address = after_prefix(report, 4, "info.si_addr  = ");
        EXPECT_TRUE(address == "(nil)" || is_hex_address(address)) << address;
    }

    uint64_t registers[23] = {0};
    for (int r = 0; r < 23; r++) {
        char label[32];
        snprintf(label, sizeof label, "reg[%02d]       = 0x", r);
        std::string value = after_prefix(report, 5 + r, label);
        EXPECT_TRUE(value.size() == 16 && is_hex_digits(value)) << report[5 + r];
        registers[r] = strtoull(value.c_str(), nullptr, 16);
    }
    if (c.faultAddress) {
        /* a page fault: trap 14, and CR2 holds the faulting address */
        EXPECT_EQ(registers[REG_TRAPNO], 14u);
        EXPECT_EQ(registers[REG_CR2], strtoull(target.c_str(), nullptr, 16));
    }

    /* a program loaded high: no addr2line output before the trace */
    expect_line(28, "Stack trace:");

    size_t at = 29;
    std::vector<std::string> symbols;
    // Stops at the first line that is no frame. A malformed frame line therefore ends the list
    // early and fails the checks on the last symbol or on the report's length.
    for (Frame frame; at < report.size() && parse_frame(report[at], &frame); at++) {
        EXPECT_EQ(frame.number, int(symbols.size()) + 1) << report[at];
        symbols.push_back(frame.symbol);
    }
    ASSERT_FALSE(symbols.empty()) << "no frame line";
    if (c.firstFrameSymbol != nullptr) {
        EXPECT_EQ(symbols.front(), c.firstFrameSymbol);
    }
    EXPECT_EQ(symbols.back(), "main") << "the walk stops at main";
    EXPECT_EQ(std::count(symbols.begin(), symbols.end(), "main"), 1);

    // at now stands on the closing line, which must be the last one. A second report or the
    // child's "survived" line would show up here.
    ASSERT_EQ(at + 1, report.size()) << "the report must end right after the frames";
    EXPECT_EQ(report[at], "warning|VeltraQZNasPlugin: End of stack trace.");
}

/* A frame-pointer register that holds no frame: the walk names the
 * faulting function and stops there instead of faulting in the handler. */
TEST(CrashReportBrokenChainTest, StopsAtAFramePointerOutsideTheStack) {
    ChildRun run = run_child(CRASH_CHILD, "badframe", "/");
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    auto trace =
        std::find(run.lines.begin(), run.lines.end(), std::string(kPrefix) + "Stack trace:");
    ASSERT_NE(trace, run.lines.end());
    std::vector<std::string> frames(trace + 1, run.lines.end());
    // One frame and the closing line. The size is asserted before either is indexed.
    ASSERT_EQ(frames.size(), 2u);
    Frame frame;
    ASSERT_TRUE(parse_frame(frames[0], &frame)) << frames[0];
    EXPECT_EQ(frame.number, 1);
    EXPECT_EQ(frame.symbol, "crash_with_broken_frame_chain");
    EXPECT_EQ(frames[1], std::string(kPrefix) + "End of stack trace.");
}

#ifdef CRASH_CHILD_FIXED
/* The same child linked at the classic fixed address: its return
 * addresses go to addr2line, which reads the program named "tests" in the
 * current directory and prints to stdout before the stack trace. */
TEST(CrashReportFixedAddressTest, RunsAddr2lineOnTheProgramsReturnAddresses) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/crash_fixed_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/tests";
    ASSERT_EQ(symlink(CRASH_CHILD_FIXED, link.c_str()), 0);
    ChildRun run = run_child(CRASH_CHILD_FIXED, "unmapped", dir);
    // Cleaned up before the assertions on the run, since a failed one returns at once. The link
    // goes first because rmdir needs an empty directory.
    unlink(link.c_str());
    rmdir(dir);

    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    auto find = [&](const std::string &line) {
        return std::find(run.lines.begin(), run.lines.end(), line) - run.lines.begin();
    };
    // Index of the last register line, or the number of lines if there is none. The two assertions
    // below rule out a missing line and a wrong order before the range between them is built.
    const long lastRegister =
        std::find_if(run.lines.begin(), run.lines.end(),
                     [](const std::string &l) {
                         return l.rfind(std::string(kPrefix) + "reg[22]", 0) == 0;
                     }) -
        run.lines.begin();
    const long trace = find(std::string(kPrefix) + "Stack trace:");
    ASSERT_LT(trace, long(run.lines.size()));
    ASSERT_LT(lastRegister, trace);
    std::vector<std::string> between(run.lines.begin() + lastRegister + 1,
                                     run.lines.begin() + trace);
    auto writer = std::find(between.begin(), between.end(), "crash_write_to");
    ASSERT_NE(writer, between.end()) << "no addr2line output for the faulting function";
    ASSERT_NE(writer + 1, between.end());
    EXPECT_NE((writer + 1)->find("/crash_child.cpp:"), std::string::npos)
        << "addr2line gives the source line next: " << *(writer + 1);
    for (const std::string &line : between)
        EXPECT_EQ(line.find("Failed to execute"), std::string::npos) << line;
    EXPECT_EQ(run.lines.back(), std::string(kPrefix) + "End of stack trace.");
}
#endif

// The mode becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, CrashReportTest,
    testing::Values(CrashCase{"unmapped", 1, "SEGV_MAPERR", true, "crash_write_to"},
                    CrashCase{"readonly", 2, "SEGV_ACCERR", true, "crash_write_to"},
                    CrashCase{"kill", 0, "", false, nullptr},
                    CrashCase{"sigqueue", -1, "", false, nullptr}),
    [](const testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.mode); });

} // namespace
