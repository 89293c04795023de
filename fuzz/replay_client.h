/* A CLIENT for fuzz targets: each call encodes its arguments as the
 * library's TCP client does, then takes the next reply from a buffer that
 * holds what an array would send on the connection (record-marked reply
 * messages, one after another). The generated stubs, clnt_freeres and
 * clnt_sperror work on it unchanged, so the plug-in's operations run as
 * they do against a real array. */
#ifndef VELTRA_FUZZ_REPLAY_CLIENT_H
#define VELTRA_FUZZ_REPLAY_CLIENT_H

#include <rpc/rpc.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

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

inline CLIENT *replay_client(ReplayClient &rc) {
    return &rc.clnt;
}

#endif
