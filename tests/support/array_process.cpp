/*
 * Runs the array simulator as a child process for tests, sends it commands over a Unix socket and
 * reads back the calls it recorded as JSON lines. Starting creates a temporary directory for the
 * socket and the record file, forks, and waits for a ready line that carries the port numbers.
 * Stopping ends the child and deletes that directory, so records have to be read before then. The
 * record readers all build on one function that first asks the simulator to flush, then rereads
 * the file.
 */
#include "array_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "built_paths.h"
#include "export_dir.h"

namespace {

// Monotonic, so a change of the system clock can't stretch or shorten the deadlines computed from
// it.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* waitpid with a deadline; true when the child was reaped. */
bool waitChild(pid_t pid, int timeoutMs, int &status) {
    long long end = nowMs() + timeoutMs;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        // An interrupted wait is tried again; another error, such as having no such child, ends
        // the wait at once with false.
        if (r == pid || (r < 0 && errno != EINTR))
            return r == pid;
        if (nowMs() >= end)
            return false;
        usleep(5000);
    }
}

// The space put before the key stops it from matching the tail of a longer one. Gives 0 when the
// key is absent.
unsigned parsePort(const std::string &line, const std::string &key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return 0;
    // Skips the space, the key and the equals sign: for " nfs=2049" that is 3 + 2 characters, and
    // conversion stops at the first non-digit.
    return (unsigned)strtoul(line.c_str() + at + key.size() + 2, nullptr, 10);
}

} // namespace

ArrayProcess::ArrayProcess(std::string binary) : binary_(std::move(binary)) {
    if (binary_.empty())
        binary_ = builtArray();
}

ArrayProcess::~ArrayProcess() {
    stop();
}

// Returns true only once the simulator has announced itself. Each failure leaves its reason in
// error_.
bool ArrayProcess::start(const std::string &addr, uint64_t arrayId,
                         const std::map<std::string, std::string> &exports,
                         const std::vector<std::string> &extraArgs) {
    if (running()) {
        error_ = "already running";
        return false;
    }
    if (binary_.empty()) {
        error_ = "no simulator binary: set VELTRA_ARRAY";
        return false;
    }
    try {
        tempDir_ = makeTempDir("veltra-array-");
    } catch (const std::exception &e) {
        error_ = e.what();
        return false;
    }
    // An empty path marks recording as off; flushing and clearing test for it later.
    recordPath_ = recording_ ? tempDir_ + "/record.jsonl" : "";
    controlPath_ = tempDir_ + "/control.sock";
    addr_ = addr;

    std::vector<std::string> args = {
        binary_, "--addr", addr, "--array-id", std::to_string(arrayId), "--control", controlPath_};
    if (recording_) {
        args.push_back("--record");
        args.push_back(recordPath_);
    }
    for (const auto &[path, dir] : exports) {
        args.push_back("--export");
        args.push_back(path + "=" + dir);
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers lead into the strings of args, which must not change from here until execv.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the simulator. The copy dup2 makes on standard
    // output doesn't inherit the flag, so that one stays open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid == 0) {
        /* A test that dies must not leave its array running. */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // that call, the parent id has already changed, and the child leaves by itself.
        if (getppid() != parent)
            _exit(127);
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's write end closed, a child that exits early, for instance with 127 after a
    // failed execv, gives end of file instead of a full 10 s wait.
    close(out[1]);
    pid_ = pid;

    /* The ready line, within 10 s. */
    std::string line;
    long long end = nowMs() + 10000;
    bool ready = false;
    while (!ready) {
        long long left = end - nowMs();
        struct pollfd p = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0)
            break;
        char c;
        ssize_t n = read(out[0], &c, 1);
        if (n <= 0)
            break;
        // Output lines before the ready line are dropped; only one that begins with this prefix
        // ends the loop, and it is kept for the ports.
        if (c == '\n')
            ready = line.rfind("veltra-array ready ", 0) == 0;
        else
            line += c;
        if (c == '\n' && !ready)
            line.clear();
    }
    close(out[0]);
    if (!ready) {
        error_ = "simulator did not become ready (binary " + binary_ + ")";
        // Reaps the child and removes the directory, leaving the message just set in error_.
        stop();
        return false;
    }
    mountPort_ = (uint16_t)parsePort(line, "mount");
    nfsPort_ = (uint16_t)parsePort(line, "nfs");
    error_.clear();
    return true;
}

// Gives the exit code, 128 plus the signal number (137 for SIGKILL), or -1 when no child was
// running. SIGTERM gets 5 s before SIGKILL follows. Calling it again is harmless, which the
// destructor relies on.
int ArrayProcess::stop() {
    int result = -1;
    if (pid_ > 0) {
        int status = 0;
        kill(pid_, SIGTERM);
        if (!waitChild(pid_, 5000, status)) {
            kill(pid_, SIGKILL);
            waitChild(pid_, 5000, status);
        }
        if (WIFEXITED(status))
            result = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result = 128 + WTERMSIG(status);
        pid_ = -1;
    }
    removeTempDir();
    return result;
}

void ArrayProcess::removeTempDir() {
    if (!tempDir_.empty())
        removeTree(tempDir_);
    tempDir_.clear();
}

// Sends one line and returns one reply line without its newline. Failures come back as text
// starting with "error: ", not as exceptions.
std::string ArrayProcess::control(const std::string &line) const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("error: socket: ") + strerror(errno);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", controlPath_.c_str());
    struct timeval tv = {10, 0};
    // Bounds each receive to 10 s, so a silent simulator can't hang the test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        reply = std::string("error: connect: ") + strerror(errno);
    } else {
        std::string msg = line + "\n";
        // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE could kill the
        // test process.
        if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size()) {
            reply = "error: send failed";
        } else {
            char c;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n')
                reply += c;
            if (reply.empty())
                reply = "error: no reply";
        }
    }
    close(fd);
    return reply;
}

/* The simulator keeps recorded calls per connection until it is told to
 * write them out. */
void ArrayProcess::flushRecord() const {
    if (running() && !recordPath_.empty())
        control("flush");
}

std::vector<std::string> ArrayProcess::recordLines() const {
    flushRecord();
    std::vector<std::string> lines;
    std::ifstream in(recordPath_, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    /* Only complete lines: the simulator may be writing the last one. */
    size_t start = 0;
    // Blank lines are skipped and text after the last newline is left out: "a\n\nb\nc" yields a
    // and b.
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl > start)
            lines.push_back(all.substr(start, nl - start));
    }
    return lines;
}

// Lines that don't parse are dropped silently here; malformedRecordLines counts them.
std::vector<JsonValue> ArrayProcess::records() const {
    std::vector<JsonValue> out;
    for (const std::string &l : recordLines()) {
        if (auto v = JsonValue::parse(l))
            out.push_back(std::move(*v));
    }
    return out;
}

size_t ArrayProcess::malformedRecordLines() const {
    size_t bad = 0;
    for (const std::string &l : recordLines())
        bad += JsonValue::parse(l) ? 0 : 1;
    return bad;
}

std::vector<JsonValue> ArrayProcess::calls(uint32_t prog, uint32_t proc) const {
    std::vector<JsonValue> out;
    // The loop owns this freshly parsed vector, so matching entries can be moved out of it.
    for (JsonValue &v : records()) {
        if (v["prog"].asU64() == prog && v["proc"].asU64() == proc)
            out.push_back(std::move(v));
    }
    return out;
}

void ArrayProcess::clearRecords() const {
    // Flushing first brings calls still held in the simulator into the file, so the truncation
    // removes them too and they don't turn up in a later read.
    flushRecord();
    if (!recordPath_.empty())
        truncate(recordPath_.c_str(), 0);
}
