/* What each thread keeps of its calls: the last one (its client and how it
 * went) and the request deadlines it set, per client. Kept in
 * thread-specific data, not in thread-local variables: a library loaded
 * with dlopen reaches those through __tls_get_addr, whose bookkeeping in
 * the leak checker of the sanitizer builds (GCC 12, glibc 2.36) can make
 * the check at exit fault, depending on the process's memory layout.
 * The transport's own; its users see tcp_transport.h. */
#ifndef TRANSPORT_THREAD_H
#define TRANSPORT_THREAD_H

#include <rpc/rpc.h>
#include <stdint.h>

namespace tcp_record {

constexpr int REQUEST_DEADLINES = 8; /* clients one thread bounds at once */

struct LastCall {
    CLIENT *client;
    struct rpc_err err;
    bool resent; /* it went out twice (see may_resend) */
    bool sent;   /* its whole record went out at least once */
    struct {
        CLIENT *client;
        int64_t atMs;
    } deadlines[REQUEST_DEADLINES];
};

/* This thread's record, made on its first call when make is set; null
 * when it cannot be made (its calls still return their status; only
 * clnt_geterr has nothing to tell). */
LastCall *last_call(bool make);
/* This thread's request deadline on cl; 0: none. */
int64_t thread_request_deadline(CLIENT *cl);
/* Sets it (0: none); false when the thread bounds too many clients. */
bool set_thread_request_deadline(CLIENT *cl, int64_t atMs);

} // namespace tcp_record

#endif
