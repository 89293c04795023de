/* ONC RPC calls without the RPC library's client: each call is a record
 * built here (record mark, call header, the credential, the arguments
 * encoded in place) and written to a plain TCP socket, and the reply
 * record is read and its header checked here, its results decoded from
 * the buffer. No lock, no per-call allocation but what a result's decoder
 * makes. It shares the socket of a library client used only between its
 * calls (the session's start and end), so that both send on the one
 * connection the array knows, one call at a time. */
#ifndef VELTRA_BENCH_BARE_RPC_H
#define VELTRA_BENCH_BARE_RPC_H

#include <stdint.h>

#include <vector>

#include <rpc/rpc.h>

class BareRpc {
  public:
    /* Takes the credential (and verifier) clnt sends, marshalled once. */
    bool attach(int sock, CLIENT *clnt, uint32_t prog, uint32_t vers);
    bool attached() const { return sock_ >= 0; }
    void detach() { sock_ = -1; }

    /* One call and its reply: true when the reply was accepted with
     * SUCCESS and its results decoded into *res. */
    bool call(uint32_t proc, xdrproc_t encodeArgs, const void *args, xdrproc_t decodeRes,
              void *res);

  private:
    int sock_ = -1;
    uint32_t prog_ = 0, vers_ = 0, xid_ = 0;
    std::vector<char> auth_; /* credential and verifier, XDR-encoded */
    std::vector<char> out_, in_;

    bool readRecord();
};

#endif
