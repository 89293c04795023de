/* Runs a program as a child of a test, with its output captured and a
 * deadline after which it is killed.
 *
 *   ProgramRun run = runProgram({"/path/nashost", "--version"}, 10000);
 *   EXPECT_EQ(run.exitStatus, 0) << run.err;
 */
#ifndef VELTRA_TEST_RUN_PROGRAM_H
#define VELTRA_TEST_RUN_PROGRAM_H

#include <string>
#include <vector>

struct ProgramRun {
    int exitStatus = -1; /* 128+signal when killed by one, -1 when it did not start */
    bool timedOut = false;
    std::string out; /* stdout */
    std::string err; /* stderr */
    long long ms = 0;

    /* stdout split into lines, without their line ends. */
    std::vector<std::string> lines() const;
};

/* argv[0] is the program's path. Killed (SIGKILL) after timeoutMs. */
ProgramRun runProgram(const std::vector<std::string> &argv, int timeoutMs);

#endif
