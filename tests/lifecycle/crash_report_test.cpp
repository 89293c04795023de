/* The crash report, seen from outside: a child process loads the plug-in,
 * faults on purpose, and the lines its warning callback received are
 * checked in order, up to the last one and the exit status. */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "plugin_path.h"

namespace {

struct ChildRun {
    std::vector<std::string> lines;
    int status = -1;
};

ChildRun run_child(const std::string &child, const std::string &mode, const std::string &cwd) {
    ChildRun run;
    std::string command =
        "cd '" + cwd + "' && exec '" + child + "' '" + built_plugin_path() + "' " + mode;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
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
    const char *codeName;
    bool faultAddress;            /* si_addr and CR2 hold the address written to */
    const char *firstFrameSymbol; /* null: not checked (a libc function) */
};

void PrintTo(const CrashCase &c, std::ostream *os) {
    *os << c.mode;
}

class CrashReportTest : public testing::TestWithParam<CrashCase> {};

const char kPrefix[] = "warning|VeltraQZNasPlugin: ";

TEST_P(CrashReportTest, ReportsThroughWarningAndEndsTheProcess) {
    const CrashCase &c = GetParam();
    ChildRun run = run_child(CRASH_CHILD, c.mode, "/");

    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 255);

    std::string target;
    size_t i = 0;
    for (; i < run.lines.size(); i++) {
        if (run.lines[i].rfind("child|target=", 0) == 0)
            target = run.lines[i].substr(strlen("child|target="));
        if (run.lines[i] == std::string(kPrefix) + "Segmentation Fault!")
            break;
    }
    ASSERT_LT(i, run.lines.size()) << "no crash report";
    ASSERT_FALSE(target.empty());
    std::vector<std::string> report(run.lines.begin() + i, run.lines.end());
    auto expect_line = [&](size_t at, const std::string &text) {
        ASSERT_LT(at, report.size());
        EXPECT_EQ(report[at], kPrefix + text);
    };
    auto expect_match = [&](size_t at, const std::string &pattern) -> std::smatch {
        std::smatch match;
        EXPECT_LT(at, report.size());
        if (at < report.size()) {
            EXPECT_TRUE(std::regex_match(report[at], match, std::regex(pattern)))
                << report[at] << "\n does not match " << pattern;
        }
        return match;
    };

    expect_line(1, "info.si_signo = 11");
    expect_line(2, "info.si_errno = 0");
    expect_line(3, "info.si_code  = " + std::to_string(c.code) + " (" + c.codeName + ")");
    if (c.faultAddress)
        expect_line(4, "info.si_addr  = " + target);
    else
        expect_match(4, "warning\\|VeltraQZNasPlugin: info\\.si_addr  = (0x[0-9a-f]+|\\(nil\\))");

    char reg22[32] = {0}, reg20[32] = {0};
    for (int r = 0; r < 23; r++) {
        char pattern[96];
        snprintf(pattern, sizeof pattern,
                 "warning\\|VeltraQZNasPlugin: reg\\[%02d\\]       = 0x([0-9a-f]{16})", r);
        std::smatch m = expect_match(5 + r, pattern);
        if (r == 20 && m.size() == 2)
            snprintf(reg20, sizeof reg20, "%s", m[1].str().c_str());
        if (r == 22 && m.size() == 2)
            snprintf(reg22, sizeof reg22, "%s", m[1].str().c_str());
    }
    if (c.faultAddress) {
        /* a page fault: trap 14, and CR2 holds the faulting address */
        EXPECT_EQ(strtoull(reg20, nullptr, 16), 14u);
        EXPECT_EQ(strtoull(reg22, nullptr, 16), strtoull(target.c_str(), nullptr, 16));
    }

    /* a program loaded high: no addr2line output before the trace */
    expect_line(28, "Stack trace:");

    const std::regex frame("warning\\|VeltraQZNasPlugin: ( \\d|\\d{2,}): (0x[0-9a-f]+) "
                           "<(.*)\\+(\\d+)> \\((.*)\\)");
    size_t at = 29;
    std::vector<std::string> symbols;
    for (; at < report.size(); at++) {
        std::smatch m;
        if (!std::regex_match(report[at], m, frame))
            break;
        EXPECT_EQ(std::stoi(m[1].str()), int(symbols.size()) + 1) << report[at];
        symbols.push_back(m[3].str());
    }
    ASSERT_FALSE(symbols.empty()) << "no frame line";
    if (c.firstFrameSymbol != nullptr) {
        EXPECT_EQ(symbols.front(), c.firstFrameSymbol);
    }
    EXPECT_EQ(symbols.back(), "main") << "the walk stops at main";
    EXPECT_EQ(std::count(symbols.begin(), symbols.end(), "main"), 1);

    ASSERT_EQ(at + 1, report.size()) << "the report must end right after the frames";
    EXPECT_EQ(report[at], "warning|VeltraQZNasPlugin: End of stack trace.");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CrashReportTest,
    testing::Values(CrashCase{"unmapped", 1, "SEGV_MAPERR", true, "crash_write_to"},
                    CrashCase{"readonly", 2, "SEGV_ACCERR", true, "crash_write_to"},
                    CrashCase{"kill", 0, "", false, nullptr},
                    CrashCase{"sigqueue", -1, "", false, nullptr}),
    [](const testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.mode); });

} // namespace
