/*
 * Runs a program with its standard output and standard error on two pipes, and collects both until
 * they close or the deadline passes. The parent polls the two pipes together, so a child that
 * fills one of them is not blocked while the parent waits on the other. After the loop the child
 * is reaped and its wait status becomes an exit status, with 128 added to the number of a signal.
 */
#include "run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The monotonic clock keeps the deadline and the measured time independent of changes to the
// system time.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give a and b, while "a\n\nb" keeps
// the empty line between them.
std::vector<std::string> ProgramRun::lines() const {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        result.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

ProgramRun runProgram(const std::vector<std::string> &argv, int timeoutMs) {
    ProgramRun run;
    int outPipe[2], errPipe[2];
    // The child's pipe descriptors close at exec, but the copies dup2 makes on 1 and 2 do not
    // carry the flag and stay open.
    if (argv.empty() || pipe2(outPipe, O_CLOEXEC) != 0)
        return run;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return run;
    }
    /* Made before fork: the child only calls what is safe after it. */
    std::vector<char *> args;
    // The pointers refer to the caller's strings, which outlive the call; execv does not change
    // them.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    long long start = nowMs();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execv(args[0], args.data());
        // Reached only when execv failed, so a program that cannot be executed reports 127. _exit
        // leaves alone the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // While the parent held a write end, read would not report the end of the output.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        // Computed anew on each turn, so output or an interrupted poll does not extend the
        // deadline.
        long long left = start + timeoutMs - nowMs();
        if (left <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            // A closed stream has fd -1, which poll ignores. Other events count too: a hang-up
            // without data makes read return 0, which closes the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, (size_t)got);
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    // Streams are still open here only after the deadline; what was read before it is kept.
    for (const struct pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL gives 128 + 9 = 137.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.ms = nowMs() - start;
    return run;
}
