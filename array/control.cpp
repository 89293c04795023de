/*
 * Runs one-line commands against a running Simulator, whether they come over a Unix socket or from
 * a direct runCommand call, and also holds the client that sends one such line. bindControl makes
 * the listening socket, startControl hands it to a thread, and controlLoop polls it there together
 * with the connected clients. serveClient cuts what arrives into lines, passes each to runCommand
 * and sends the returned text back, so commands from the socket run one at a time on that thread.
 */
#include "control.h"

#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "nfs41_state.h"
#include "rpc_codes.h"

namespace {

// Connections beyond this many are accepted and closed at once: left waiting, they would keep the
// listener readable and make each poll return immediately.
constexpr size_t MAX_CLIENTS = 16;
constexpr size_t MAX_LINE = 4096;

/* A lease of 1 second to a day. */
bool parseLease(const std::string &word, uint32_t &seconds) {
    // strtoul alone would skip leading blanks and take a sign, so the first character must be a
    // digit and *end the terminator: "60" passes, "60s" and "-1" do not. A number too large for
    // unsigned long comes back as ULONG_MAX and fails the upper limit.
    char *end = nullptr;
    unsigned long v = strtoul(word.c_str(), &end, 10);
    if (word.empty() || !isdigit((unsigned char)word[0]) || *end != '\0' || v < 1 || v > 86400)
        return false;
    seconds = (uint32_t)v;
    return true;
}

std::vector<std::string> splitWords(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Nothing here closes fd by itself: controlLoop does so when it drops the client or ends. pending
// keeps the bytes after the last newline until the rest of the line arrives.
struct Client {
    int fd;
    std::string pending;
};

/* Reads what is there; answers each complete line. False: drop the client. */
bool serveClient(Simulator &sim, Client &c) {
    char buf[1024];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    c.pending.append(buf, (size_t)n);
    size_t nl;
    // One read may bring several lines or end inside one: after "ping", a newline and "fau", ping
    // is answered and "fau" waits for the next read.
    while ((nl = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, nl);
        c.pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string reply = runCommand(sim, line, false) + "\n";
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which by
        // default ends the process.
        if (send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL) != (ssize_t)reply.size())
            return false;
    }
    if (c.pending.size() > MAX_LINE) {
        const char *err = "error: line too long\n";
        send(c.fd, err, strlen(err), MSG_NOSIGNAL);
        return false;
    }
    return true;
}

void controlLoop(Simulator &sim, int listenFd) {
    std::vector<Client> clients;
    while (!sim.stopping()) {
        // Rebuilt in each round: entry 0 is the stop descriptor, entry 1 the listener, and client
        // i sits at i + 2.
        std::vector<struct pollfd> p;
        p.push_back({sim.stopFd, POLLIN, 0});
        p.push_back({listenFd, POLLIN, 0});
        for (const Client &c : clients)
            p.push_back({c.fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 500) <= 0)
            continue;
        if (p[0].revents & POLLIN)
            break;
        /* Clients first: their positions in p match the vector as it is. */
        for (size_t i = clients.size(); i-- > 0;) {
            if (p[i + 2].revents == 0)
                continue;
            if (!serveClient(sim, clients[i])) {
                close(clients[i].fd);
                // Walking backwards keeps the indices right: only clients already visited move
                // down, so the lower ones still match p.
                clients.erase(clients.begin() + (long)i);
            }
        }
        if (p[1].revents & POLLIN) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && clients.size() >= MAX_CLIENTS)
                close(fd);
            else if (fd >= 0)
                clients.push_back({fd, {}});
        }
    }
    for (const Client &c : clients)
        close(c.fd);
    close(listenFd);
}

} // namespace

// For commands without arguments the word count is part of the match: "ping now" ends as an
// unknown command, or is tried as a fault rule when ruleWithoutKeyword is set. serveClient passes
// false, so on the socket a rule needs the word fault.
std::string runCommand(Simulator &sim, const std::string &line, bool ruleWithoutKeyword) {
    std::vector<std::string> words = splitWords(line);
    if (words.empty())
        return "error: empty command";
    const std::string &cmd = words[0];
    if (cmd == "ping" && words.size() == 1)
        return "ok";
    if (cmd == "faults" && words.size() == 1)
        return "ok: " + sim.faults.describe();
    if (cmd == "flush" && words.size() == 1) {
        sim.record.flush();
        return "ok";
    }
    if (cmd == "noext" && words.size() == 1) {
        sim.faults.setNoExtension(true);
        return "ok";
    }
    if (cmd == "reset" && words.size() == 1) {
        // The table is cleared first, because applyRegistrations is given no program and has to
        // find the new set in sim.faults.
        sim.faults.reset();
        return sim.applyRegistrations() ? "ok" : "error: listeners did not reopen";
    }
    if (cmd == "state" && words.size() == 1) {
        if (!sim.nfs41)
            return "error: no NFSv4.1 service";
        return "ok: " + sim.nfs41->describe();
    }
    if (cmd == "restart") {
        unsigned long port = 0;
        char *end = nullptr;
        // Reading words[1][5] is valid even for a bare "port=", since a std::string yields a zero
        // character at its size, which fails the digit test. end is set only when move is true,
        // and *end is read only then.
        bool move = words.size() == 2 && words[1].rfind("port=", 0) == 0 &&
                    isdigit((unsigned char)words[1][5]);
        if (move)
            port = strtoul(words[1].c_str() + 5, &end, 10);
        if (words.size() > 2 || (words.size() == 2 && (!move || *end != '\0' || port > 65535)))
            return "error: usage: restart [port=PORT]";
        Service *nfs = findService(sim, "nfs");
        if (!sim.nfs41 || nfs == nullptr)
            return "error: no NFSv4.1 service";
        // The state is dropped before the port is tried, so a failed move still leaves the service
        // restarted.
        sim.nfs41->restart();
        if (!move)
            return "ok";
        if (!sim.moveService(*nfs, (uint16_t)port))
            return "error: cannot listen on port " + std::to_string(port) + ": " + strerror(errno);
        return "ok: nfs=" + std::to_string(nfs->port.load());
    }
    if (cmd == "lease") {
        uint32_t seconds = 0;
        if (words.size() != 2 || !parseLease(words[1], seconds))
            return "error: usage: lease SECONDS";
        if (!sim.nfs41)
            return "error: no NFSv4.1 service";
        sim.nfs41->setLease(seconds);
        return "ok";
    }
    if (cmd == "grace") {
        char *end = nullptr;
        unsigned long v = words.size() == 2 ? strtoul(words[1].c_str(), &end, 10) : 0;
        // The word count is tested first: with another count end is null and words[1] may not
        // exist. Unlike for the lease, 0 is accepted.
        if (words.size() != 2 || !isdigit((unsigned char)words[1][0]) || *end != '\0' || v > 86400)
            return "error: usage: grace SECONDS";
        if (!sim.nfs41)
            return "error: no NFSv4.1 service";
        sim.nfs41->setGrace((uint32_t)v);
        return "ok";
    }
    if (cmd == "unregister") {
        uint32_t prog;
        if (words.size() != 2 || !parseProgram(words[1], prog))
            return "error: usage: unregister PROG";
        if (prog != PMAP_PROGRAM && prog != MOUNT_PROGRAM && prog != NFS_PROGRAM_NUMBER)
            return "error: program " + words[1] + " is not served by this array";
        sim.faults.setUnregistered(prog, true);
        return sim.applyRegistrations() ? "ok" : "error: listeners did not close";
    }
    if (cmd == "fault" || ruleWithoutKeyword) {
        // cmd refers to words[0], so it must not be used after this erase.
        if (cmd == "fault")
            words.erase(words.begin());
        FaultRule rule;
        std::string err;
        if (!parseFaultRule(words, rule, err))
            return "error: " + err;
        sim.faults.add(rule);
        return "ok";
    }
    return "error: unknown command: " + cmd;
}

int bindControl(const std::string &path) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the memset above provides.
    if (path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "veltra-array: control socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    // lstat does not follow links and only a socket is removed: a regular file or symlink at this
    // path stays, and bind then fails.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str()); /* left over from an earlier run */
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 8) != 0) {
        fprintf(stderr, "veltra-array: cannot bind control socket %s: %s\n", path.c_str(),
                strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

std::thread startControl(Simulator &sim, int fd) {
    // The thread keeps a reference to sim, so the Simulator must outlive it.
    return std::thread([&sim, fd] { controlLoop(sim, fd); });
}

int sendControlCommand(const std::string &path, const std::string &command) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "veltra-array: control socket path too long: %s\n", path.c_str());
        return 2;
    }
    memcpy(a.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        fprintf(stderr, "veltra-array: cannot connect to control socket %s: %s\n", path.c_str(),
                strerror(errno));
        if (fd >= 0)
            close(fd);
        return 2;
    }
    std::string line = command + "\n";
    std::string answer;
    bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size();
    while (sent && answer.find('\n') == std::string::npos && answer.size() <= MAX_LINE) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, (size_t)n);
    }
    close(fd);
    size_t nl = answer.find('\n');
    if (nl == std::string::npos) {
        fprintf(stderr, "veltra-array: no answer from control socket %s\n", path.c_str());
        return 2;
    }
    answer.resize(nl);
    printf("%s\n", answer.c_str());
    return answer.rfind("error", 0) == 0 ? 1 : 0;
}
