/*
 * Builds the list of services, looks ports up in it, and has running services re-apply their
 * sockets. That last part is a handshake over shared atomics: raise the generation, write each
 * service's eventfd, then poll until every appliedGeneration has caught up. moveService stores its
 * request in the service first, then runs the same handshake. The waiting goes through stopFd, so
 * a stop cuts it short.
 */
#include "simulator.h"

#include <netinet/in.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "nfs41_state.h"
#include "rpc_codes.h"

bool Simulator::stopping() const {
    return waitStop(0);
}

bool Simulator::waitStop(unsigned ms) const {
    struct pollfd p = {stopFd, POLLIN, 0};
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long left = ms;
    for (;;) {
        int n = poll(&p, 1, (int)left);
        if (n > 0)
            return true;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        // Recomputed from the monotonic clock, so a poll interrupted by a signal resumes with the
        // time left: 30 of 100 ms spent leaves 70.
        left = (long)ms - spent;
        if (left <= 0)
            return false;
    }
}

uint16_t Simulator::portOf(uint32_t prog, uint32_t vers, uint32_t proto, bool exactVersion) const {
    for (const auto &svc : services) {
        if (svc->prog != prog || (exactVersion && (vers < svc->lowVers || vers > svc->highVers)))
            continue;
        // Ends the search at once, so an unregistered program looks absent whatever the protocol.
        if (faults.unregistered(prog))
            return 0;
        if (proto == IPPROTO_TCP || (proto == IPPROTO_UDP && svc->withUdp))
            return svc->port;
    }
    return 0;
}

bool Simulator::applyRegistrations() {
    // Raised before the wakeups, so a woken service can already see the generation awaited here.
    uint64_t gen = ++registrationGeneration;
    for (const auto &svc : services) {
        uint64_t one = 1;
        if (write(svc->wakeFd, &one, sizeof one) < 0)
            return false;
    }
    // At most 400 waits of 5 ms, about 2 seconds; a stop also gives false.
    for (int i = 0; i < 400; i++) {
        bool all = true;
        for (const auto &svc : services)
            all = all && svc->appliedGeneration.load() >= gen;
        if (all)
            return true;
        if (waitStop(5))
            return false;
    }
    return false;
}

bool Simulator::moveService(Service &svc, uint16_t port) {
    // Cleared before the request is published, or an error the service thread stores could be
    // wiped.
    svc.moveError = 0;
    svc.wantedPort = port;
    if (!applyRegistrations()) {
        errno = ETIMEDOUT;
        return false;
    }
    errno = svc.moveError.load();
    return errno == 0;
}

std::unique_ptr<Service> makeService(const char *name, uint32_t prog, uint32_t low, uint32_t high,
                                     std::vector<const ProgramDef *> programs, uint16_t port,
                                     bool udp) {
    auto s = std::make_unique<Service>();
    // Only the pointer is kept, so the string must outlive the service.
    s->name = name;
    s->prog = prog;
    s->lowVers = low;
    s->highVers = high;
    s->programs = std::move(programs);
    s->port = port;
    s->withUdp = udp;
    return s;
}

void addStandardServices(Simulator &sim, const ServiceOptions &opts) {
    if (!sim.nfs41)
        sim.nfs41 = std::make_shared<Nfs41State>();
    if (opts.portmap)
        sim.services.push_back(makeService("portmap", PMAP_PROGRAM, 2, 4,
                                           {&PORTMAP_V2, &RPCBIND_V3, &RPCBIND_V4}, 111, true));
    sim.services.push_back(
        makeService("mount", MOUNT_PROGRAM, 3, 3, {&MOUNT_V3_PROGRAM}, 0, false));
    // With nfsPort 0, portmap gives 0 and no portmap gives 2049; a nonzero nfsPort wins either
    // way.
    uint16_t nfsPort = opts.nfsPort != 0 ? opts.nfsPort : opts.portmap ? 0 : 2049;
    sim.services.push_back(makeService("nfs", NFS_PROGRAM_NUMBER, 3, 4,
                                       {&NFS_V3_PROGRAM, &NFS_V4_PROGRAM}, nfsPort, false));
}

// The simulator keeps ownership; the first match wins.
Service *findService(Simulator &sim, const char *name) {
    for (auto &svc : sim.services) {
        if (strcmp(svc->name, name) == 0)
            return svc.get();
    }
    return nullptr;
}
