/* The baseline the plug-in is measured against: a minimal NFSv3 client on
 * one TCP connection that sends, per request, exactly the LOOKUPs and the
 * vendor call (procedure 48732) the plug-in sends, with nothing around
 * them but building the version text. The host address in that text is
 * resolved once, at connect time. */
#ifndef VELTRA_BENCH_DIRECT_CLIENT_H
#define VELTRA_BENCH_DIRECT_CLIENT_H

#include <stdint.h>

#include <string>

#include <rpc/rpc.h>

#include "nfs_prot.h"

/* A file handle held by value: no allocation per request. */
struct DirectFh {
    u_int len = 0;
    char data[NFS3_FHSIZE] = {};
};

/* The host's IPv4 address as the plug-in reports it: the first AF_INET
 * answer of getaddrinfo for the host name, "" when there is none. */
std::string host_ipv4();

class DirectClient {
  public:
    DirectClient() = default;
    ~DirectClient();
    DirectClient(const DirectClient &) = delete;
    DirectClient &operator=(const DirectClient &) = delete;

    /* One MNT of exportPath on the MOUNT port (its own connection, closed
     * again), then the NFS connection with AUTH_UNIX kept for the requests.
     * False with *error set on any failure. */
    bool connect(const std::string &addr, uint16_t mountPort, uint16_t nfsPort,
                 const std::string &exportPath, std::string *error);

    /* The requests, with paths relative to the export. Each returns true
     * when every reply was the expected one (the clone's last target
     * LOOKUP answering NFS3ERR_NOENT included). */
    bool statx(const char *path, uint32_t *allocType);
    bool reserve(const char *path);
    bool clone(const char *srcPath, const char *dstPath);

  private:
    CLIENT *clnt_ = nullptr;
    DirectFh root_;
    std::string exportPath_;
    std::string hostIp_;

    /* One LOOKUP per component from the root. guarded: the handle stays on
     * the directory of the last component whatever its LOOKUP answers.
     * *lastStatus is the status of the last LOOKUP sent. */
    bool walk(const char *path, bool guarded, DirectFh *fh, fattr3 *attrs, nfsstat3 *lastStatus);
    bool vendor(const DirectFh &dir, const char *name, const DirectFh &src, int op,
                const sattr3 *createAttrs, uint32_t *allocType);
};

#endif
