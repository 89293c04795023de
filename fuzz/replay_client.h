/* A CLIENT for fuzz targets: each call encodes its arguments, then takes
 * the next reply record from a buffer that holds what an array would send
 * on the connection (record-marked reply messages, one after another) and
 * decodes it with the plug-in's own reply decoder. The generated stubs,
 * clnt_freeres and clnt_sperror work on it unchanged, so the plug-in's
 * operations run as they do against a real array, without sockets. */
#ifndef VELTRA_FUZZ_REPLAY_CLIENT_H
#define VELTRA_FUZZ_REPLAY_CLIENT_H

#include <rpc/rpc.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "mount.h"
#include "nfs_prot.h"

struct ReplayClient {
    CLIENT clnt;
    const uint8_t *data;
    size_t len;
    size_t pos;
    struct rpc_err err;
    std::vector<char> record; /* the reply being decoded */
    std::vector<char> request;
};

/* Replies come from data[0..len), which must outlive the client. */
void replay_client_init(ReplayClient &rc, const uint8_t *data, size_t len);

/* The credential of a session's NFS and MOUNT clients: AUTH_UNIX, made
 * once for the process (the state it keeps is the library's), handed out
 * at its full credential whatever an earlier input's array gave it. */
AUTH *session_auth();

/* The handle the targets start from: the shape of the array's handles
 * (39 bytes; the LOOKUP walk expects every handle of the root's length). */
fhandle3 array_root_handle();
nfs_fh3 array_root_fh();

inline CLIENT *replay_client(ReplayClient &rc) {
    return &rc.clnt;
}

#endif
