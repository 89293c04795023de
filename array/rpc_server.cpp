/* Sockets and threads: a service thread per listening port, a thread per
 * TCP connection (with the workers of tcp_conn.h), UDP datagrams. */
#include "rpc_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "nfs41_state.h"
#include "reply_wire.h"
#include "tcp_conn.h"
#include "xdr_io.h"

namespace {

/* A TCP connection and its thread, which closes fd (and sets it to -1)
 * under lock; done is set when the thread ends. */
struct Connection {
    std::mutex lock;
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread thread;
};

/* UDP has no connection to close and no stream to spoil: a reply goes out
 * (twice for dup, under the next XID for stray) or nothing does. */
void serveDatagram(Simulator &sim, Service &svc, std::vector<uint8_t> &buf,
                   CallRecord::Buffer *record) {
    struct sockaddr_storage peer;
    socklen_t peerLen = sizeof peer;
    ssize_t n = recvfrom(svc.udpFd, buf.data(), buf.size(), MSG_DONTWAIT, (struct sockaddr *)&peer,
                         &peerLen);
    if (n <= 0)
        return;
    ReplyAction act = handleMessage(sim, svc, buf.data(), (size_t)n, false, sim.nextConn++, record);
    if (act.kind != ReplyAction::Send || act.stream == ReplyAction::Stream::Endless)
        return;
    if (act.stream == ReplyAction::Stream::Stray) {
        WireReader r{(const uint8_t *)act.bytes.data(), act.bytes.size()};
        uint32_t xid;
        if (!r.u32(xid))
            return;
        set32(act.bytes, 0, xid + 1);
    }
    for (unsigned i = 0; i < act.copies; i++)
        sendto(svc.udpFd, act.bytes.data(), act.bytes.size(), MSG_NOSIGNAL,
               (struct sockaddr *)&peer, peerLen);
}

int openSocket(Simulator &sim, int type, uint16_t port) {
    int fd = socket(sim.family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sim.family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    struct sockaddr_storage a = sim.addr;
    if (sim.family == AF_INET6)
        ((struct sockaddr_in6 *)&a)->sin6_port = htons(port);
    else
        ((struct sockaddr_in *)&a)->sin_port = htons(port);
    if (bind(fd, (struct sockaddr *)&a, sim.addrLen) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0)) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    struct sockaddr_storage a;
    socklen_t len = sizeof a;
    if (getsockname(fd, (struct sockaddr *)&a, &len) != 0)
        return 0;
    if (a.ss_family == AF_INET6)
        return ntohs(((struct sockaddr_in6 *)&a)->sin6_port);
    return ntohs(((struct sockaddr_in *)&a)->sin_port);
}

void closeSockets(Service &svc) {
    if (svc.tcpFd >= 0)
        close(svc.tcpFd);
    if (svc.udpFd >= 0)
        close(svc.udpFd);
    svc.tcpFd = svc.udpFd = -1;
}

/* Ends the blocking reads of every connection still open, so that their
 * threads see the stop at once. */
void stopConnections(std::list<Connection> &conns) {
    for (Connection &c : conns) {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.fd >= 0)
            shutdown(c.fd, SHUT_RDWR);
    }
}

/* A restart on another port: the connections end (their threads are
 * reaped as they finish), the listener opens on the new port. */
void moveListener(Simulator &sim, Service &svc, std::list<Connection> &conns, uint16_t port) {
    uint16_t old = svc.port;
    closeSockets(svc);
    stopConnections(conns);
    svc.port = port;
    int err = 0;
    if (!sim.faults.unregistered(svc.prog)) {
        if (!bindService(sim, svc)) {
            err = errno != 0 ? errno : EADDRINUSE;
            svc.port = old; /* listening where it was (or tried again there) */
            bindService(sim, svc);
        } else if (port == 0 && svc.port == old) {
            /* The kernel gave the old one back: hold it while taking the
             * next it gives. */
            int keepTcp = svc.tcpFd, keepUdp = svc.udpFd;
            svc.tcpFd = svc.udpFd = -1;
            svc.port = 0;
            if (!bindService(sim, svc))
                err = errno != 0 ? errno : EADDRINUSE;
            close(keepTcp);
            if (keepUdp >= 0)
                close(keepUdp);
        }
    }
    svc.moveError = err;
}

/* Opens or closes the service's sockets after its registration. */
void applyRegistration(Simulator &sim, Service &svc, std::list<Connection> &conns) {
    uint64_t gen = sim.registrationGeneration.load();
    int wanted = svc.wantedPort.exchange(-1);
    if (wanted >= 0) {
        moveListener(sim, svc, conns, (uint16_t)wanted);
    }
    bool want = !sim.faults.unregistered(svc.prog);
    if (!want && svc.tcpFd >= 0) {
        closeSockets(svc);
    } else if (want && svc.tcpFd < 0 && !bindService(sim, svc)) {
        return; /* tried again on the next wake-up or tick */
    }
    svc.appliedGeneration.store(gen);
}

void reap(std::list<Connection> &conns, bool all) {
    for (auto it = conns.begin(); it != conns.end();) {
        if (all || it->done.load()) {
            it->thread.join();
            it = conns.erase(it);
        } else {
            ++it;
        }
    }
}

void serviceLoop(Simulator &sim, Service &svc) {
    std::list<Connection> conns;
    std::shared_ptr<CallRecord::Buffer> datagrams = sim.record.attach();
    std::vector<uint8_t> datagram(65536); /* the largest UDP payload, made once */
    while (!sim.stopping()) {
        applyRegistration(sim, svc, conns);
        reap(conns, false);
        struct pollfd p[4];
        nfds_t n = 0;
        p[n++] = {sim.stopFd, POLLIN, 0};
        p[n++] = {svc.wakeFd, POLLIN, 0};
        int tcpAt = -1, udpAt = -1;
        if (svc.tcpFd >= 0) {
            tcpAt = (int)n;
            p[n++] = {svc.tcpFd, POLLIN, 0};
        }
        if (svc.udpFd >= 0) {
            udpAt = (int)n;
            p[n++] = {svc.udpFd, POLLIN, 0};
        }
        int rc = poll(p, n, 500);
        if (rc <= 0)
            continue;
        if (p[1].revents & POLLIN) {
            uint64_t v;
            if (read(svc.wakeFd, &v, sizeof v) < 0)
                continue;
        }
        if (udpAt >= 0 && (p[udpAt].revents & POLLIN))
            serveDatagram(sim, svc, datagram, datagrams.get());
        if (tcpAt >= 0 && (p[tcpAt].revents & POLLIN)) {
            int fd = accept4(svc.tcpFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (conns.size() >= MAX_CONNECTIONS) {
                close(fd);
                continue;
            }
            Connection &c = conns.emplace_back();
            c.fd = fd;
            uint64_t id = sim.nextConn++;
            c.thread = std::thread([&sim, &svc, &c, id] {
                std::shared_ptr<CallRecord::Buffer> record = sim.record.attach();
                bool reset = serveConnection(sim, svc, c.fd, id, record.get());
                sim.record.detach(record);
                if (sim.nfs41)
                    sim.nfs41->dropConnection(id); /* no longer bound to any session */
                {
                    std::lock_guard<std::mutex> g(c.lock);
                    endConnection(sim, c.fd, reset);
                    c.fd = -1;
                }
                c.done.store(true);
            });
        }
    }
    stopConnections(conns);
    reap(conns, true);
    sim.record.detach(datagrams);
}

} // namespace

bool bindService(Simulator &sim, Service &svc) {
    int tcp = openSocket(sim, SOCK_STREAM, svc.port);
    if (tcp < 0) {
        int err = errno;
        fprintf(stderr, "veltra-array: cannot listen on %s port %u for %s: %s\n",
                sim.addrText.c_str(), (unsigned)svc.port, svc.name, strerror(err));
        errno = err;
        return false;
    }
    if (svc.port == 0)
        svc.port = boundPort(tcp);
    int udp = -1;
    if (svc.withUdp) {
        udp = openSocket(sim, SOCK_DGRAM, svc.port);
        if (udp < 0) {
            int err = errno;
            fprintf(stderr, "veltra-array: cannot bind UDP %s port %u for %s: %s\n",
                    sim.addrText.c_str(), (unsigned)svc.port, svc.name, strerror(err));
            close(tcp);
            errno = err;
            return false;
        }
    }
    svc.tcpFd = tcp;
    svc.udpFd = udp;
    return true;
}

void startService(Simulator &sim, Service &svc) {
    svc.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    svc.thread = std::thread([&sim, &svc] { serviceLoop(sim, svc); });
}

void stopService(Service &svc) {
    if (svc.thread.joinable())
        svc.thread.join();
    closeSockets(svc);
    if (svc.wakeFd >= 0)
        close(svc.wakeFd);
    svc.wakeFd = -1;
}
