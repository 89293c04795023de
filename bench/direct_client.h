/* The baseline the plug-in is measured against: a minimal NFSv3 client on
 * libtirpc that sends what the plug-in sends and nothing else. Its session
 * start makes the plug-in's calls (portmapper look-up and NULL for NFS,
 * portmapper look-up and MNT for MOUNT, on connections of its own); each
 * request sends the plug-in's LOOKUPs and vendor call (procedure 48732).
 * It is as lean as such a client can be: replies are decoded into buffers
 * it owns, so no reply needs releasing, and the version text is built once
 * per session. */
#ifndef VELTRA_BENCH_DIRECT_CLIENT_H
#define VELTRA_BENCH_DIRECT_CLIENT_H

#include <stdint.h>

#include <string>

#include <rpc/rpc.h>

#include "bare_rpc.h"
#include "nfs_prot.h"
#include "wire_value.h"

/* A file handle held by value, also the buffer a reply's handle is
 * decoded into. */
struct DirectFh {
    u_int len = 0;
    char data[NFS3_FHSIZE] = {};
};

/* The host's IPv4 address as the plug-in reports it: the first address of
 * the IPv4 host look-up of the host name, "" when there is none. */
std::string host_ipv4();

class DirectClient {
  public:
    DirectClient() = default;
    ~DirectClient() { end(); }
    DirectClient(const DirectClient &) = delete;
    DirectClient &operator=(const DirectClient &) = delete;

    /* The session start: NFS connection with AUTH_UNIX and its NULL call,
     * then the MNT of exportPath on a MOUNT connection that is closed
     * again. hostIp goes into the version text. False with *error set. */
    bool start(const std::string &addr, const std::string &exportPath, const std::string &hostIp,
               std::string *error);
    /* The session end: the NFS connection closed. */
    void end();
    bool started() const { return clnt_ != nullptr; }
    /* From now until the session's end the requests' calls are records
     * built by hand on the NFS connection's socket (see BareRpc), not
     * library calls. */
    bool useBareRecords();

    /* One NULL call on the NFS connection. */
    bool ping();

    /* The requests, with paths relative to the export. Each returns true
     * when every reply was the expected one (the clone's last target
     * LOOKUP answering NFS3ERR_NOENT included). */
    bool statx(const char *path, uint32_t *allocType);
    bool reserve(const char *path);
    bool clone(const char *srcPath, const char *dstPath);

  private:
    CLIENT *clnt_ = nullptr;
    int sock_ = -1;
    DirectFh root_;
    std::string version_;
    BareRpc bare_;

    bool rpc(uint32_t proc, xdrproc_t encodeArgs, void *args, xdrproc_t decodeRes, void *res);

    /* One LOOKUP per component from the root. guarded: the handle stays on
     * the directory of the last component whatever its LOOKUP answers.
     * *lastStatus is the status of the last LOOKUP sent. */
    bool walk(const char *path, bool guarded, DirectFh *fh, fattr3 *attrs, nfsstat3 *lastStatus);
    bool vendor(const DirectFh &dir, const char *name, const DirectFh &src, int op,
                const sattr3 *createAttrs, uint32_t *allocType);
};

#endif
