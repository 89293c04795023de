/* The simulator's shared state: its address, its exports and handles, fault
 * switches, the call record and the listening services. */
#ifndef VELTRA_ARRAY_SIMULATOR_H
#define VELTRA_ARRAY_SIMULATOR_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_record.h"
#include "dispatch.h"
#include "faults.h"
#include "fsops.h"
#include "handles.h"

class Nfs41State;

/* One listening port (TCP, and UDP where asked) and the programs on it. */
struct Service {
    const char *name = "";
    uint32_t prog = 0;     /* the program whose registration the port follows */
    uint32_t lowVers = 0;  /* versions the portmapper and RPCBIND advertise */
    uint32_t highVers = 0; /* (a version outside gets PROG_MISMATCH) */
    std::vector<const ProgramDef *> programs;
    bool withUdp = false;
    std::atomic<uint16_t> port{0}; /* 0 until bound: an ephemeral port */
    /* A restart's new port (-1: none asked; 0: a new ephemeral one), taken
     * by the service thread, and the errno of its listening there (0: ok). */
    std::atomic<int> wantedPort{-1};
    std::atomic<int> moveError{0};

    int tcpFd = -1;
    int udpFd = -1;
    int wakeFd = -1; /* eventfd: registration changed */
    std::atomic<uint64_t> appliedGeneration{0};
    std::thread thread;
};

struct Simulator {
    std::string addrText;  /* as given on the command line */
    std::string uaddrHost; /* numeric address without zone, for universal addresses */
    struct sockaddr_storage addr {};
    socklen_t addrLen = 0;
    int family = AF_INET;

    std::unique_ptr<HandleTable> handles;
    FaultTable faults;
    CallRecord record;
    ReservedFiles reserved;
    std::shared_ptr<Nfs41State> nfs41; /* clients and sessions of NFSv4.1 */

    int stopFd = -1; /* eventfd, readable once stopping */
    std::atomic<uint64_t> nextConn{1};
    std::atomic<uint64_t> registrationGeneration{0};
    std::vector<std::unique_ptr<Service>> services;

    bool stopping() const;
    /* Waits ms milliseconds, or less when stopping; true when stopping. */
    bool waitStop(unsigned ms) const;
    /* The port of (prog, vers, IPPROTO_*), or 0 when not registered. As
     * real binders do, a version this array does not serve still finds the
     * program's port unless exactVersion is asked (RPCBIND GETVERSADDR,
     * the DUMP lists): the call there then learns the versions served from
     * PROG_MISMATCH. */
    uint16_t portOf(uint32_t prog, uint32_t vers, uint32_t proto, bool exactVersion) const;
    /* After a change of registrations: has every service apply it (close or
     * reopen its sockets) before returning; false on timeout. */
    bool applyRegistrations();
    /* Restarts one service as a rebooted server would: every connection
     * closed and the listener reopened on port (0: a new ephemeral one,
     * another than before). False with errno when it cannot listen there;
     * it then listens on its port again. */
    bool moveService(Service &svc, uint16_t port);
};

/* A service record, its sockets not yet bound (port 0: an ephemeral one). */
std::unique_ptr<Service> makeService(const char *name, uint32_t prog, uint32_t low, uint32_t high,
                                     std::vector<const ProgramDef *> programs, uint16_t port,
                                     bool udp);

/* Which standard services, on which ports. */
struct ServiceOptions {
    /* The portmapper and RPCBIND on port 111. Without them (an NFSv4-only
     * array) NFS has a fixed port: nfsPort, else 2049. */
    bool portmap = true;
    uint16_t nfsPort = 0; /* 0: an ephemeral one (with the portmapper) */
};

/* The services of every array: the portmapper and RPCBIND on port 111,
 * MOUNT and NFS (v3 and v4) on ports of their own; the NFSv4.1 state with
 * the default lease unless the caller made it already. */
void addStandardServices(Simulator &sim, const ServiceOptions &opts = {});

/* The service of that name, or null. */
Service *findService(Simulator &sim, const char *name);

#endif
