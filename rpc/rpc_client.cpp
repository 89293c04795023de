/*
 * Makes an RPC client by repeated attempts within an optional deadline and keeps it paired with
 * its socket until both are destroyed or handed on. create first releases what the owner held,
 * then stores the pair from the attempt that succeeds. Credentials are a separate step on the
 * finished client, and the owner's teardown goes through destroy_rpc_client.
 */
#include "rpc_client.h"

#include <unistd.h>

#include "clnt_create.h"
#include "nas_log.h"
#include "ret_code.h"
#include "tunables.h"
#include "tcp_transport.h"
#include "wait_seconds.h"

void destroy_rpc_client(CLIENT *clnt, int sock) {
    if (clnt != nullptr) {
        if (clnt->cl_auth != nullptr)
            auth_destroy(clnt->cl_auth);
        clnt->cl_auth = nullptr;
        clnt_destroy(clnt);
    }
    if (sock > 0)
        close(sock);
}

bool use_unix_auth(CLIENT *clnt) {
    // The old authenticator goes first, because the assignment below overwrites the pointer to it.
    if (clnt->cl_auth != nullptr)
        auth_destroy(clnt->cl_auth);
    clnt->cl_auth = authunix_create_default();
    return clnt->cl_auth != nullptr;
}

void allow_session_connections(CLIENT *clnt) {
    unsigned limit = SESSION_CONNECTION_LIMIT;
    if (clnt != nullptr && clnt->cl_ops != nullptr && clnt->cl_ops->cl_control != nullptr)
        clnt_control(clnt, CLSET_CONNECTION_LIMIT, (char *)&limit);
}

bool use_unix_auth_or_warn(CLIENT *clnt) {
    if (use_unix_auth(clnt))
        return true;
    Warning("VeltraQZNasPlugin: Could not set Auth flavor to Unix \n");
    return false;
}

int attempt_ms_of(const struct timeval &timeout) {
    int64_t ms = (int64_t)timeout.tv_sec * 1000 + timeout.tv_usec / 1000;
    // Anything under a millisecond, such as 500 microseconds, truncates to 0 and is raised to 1.
    if (ms < 1)
        return 1;
    return ms > RPC_CALL_TIMEOUT_SECONDS * 1000 ? RPC_CALL_TIMEOUT_SECONDS * 1000 : (int)ms;
}

bool RpcClientOwner::create(const char *remoteIP, unsigned long prog, unsigned long vers,
                            unsigned sleepFactor, int64_t deadlineMs, int attemptMs) {
    reset();
    for (int i = 0; i < CREATE_CLIENT_SESSION_RETRY_LIMIT; i++) {
        // Without a deadline INT32_MAX stands in, large enough that neither the expiry check nor
        // the shortened time-out below applies.
        int64_t left = deadlineMs != 0 ? deadlineMs - monotonic_ms() : INT32_MAX;
        if (left <= 0)
            return false;
        /* The port look-up and the connection each take at most within. */
        int within = deadlineMs != 0 && left / 2 < attemptMs ? (int)(left / 2) : attemptMs;
        // Half of a last remaining millisecond is 0.
        if (within < 1)
            within = 1;
        int sock = 0;
        CLIENT *clnt = ClntCreateWithin(remoteIP, prog, vers, &sock,
                                        i == CREATE_CLIENT_SESSION_RETRY_LIMIT - 1, within);
        if (clnt != nullptr) {
            clnt_ = clnt;
            sock_ = sock;
            // Measured again because the attempt used up time: 3250 ms left becomes 3 s and 250000
            // us, and a deadline passed meanwhile gives a zero time-out while create still returns
            // true.
            left = deadlineMs != 0 ? deadlineMs - monotonic_ms() : INT32_MAX;
            if (left < RPC_CALL_TIMEOUT_SECONDS * 1000) {
                struct timeval total = {left > 0 ? (time_t)(left / 1000) : 0,
                                        left > 0 ? (suseconds_t)(left % 1000) * 1000 : 0};
                clnt_control(clnt_, CLSET_TIMEOUT, (char *)&total);
            }
            return true;
        }
        unsigned pause = sleepFactor * (unsigned)i;
        if (deadlineMs != 0) {
            left = deadlineMs - monotonic_ms();
            // Rounds down to whole seconds so that the sleep does not outlast the deadline: with
            // 2500 ms left, a pause of 4 becomes 2.
            if ((int64_t)pause * 1000 > left)
                pause = left > 0 ? (unsigned)(left / 1000) : 0;
        }
        wait_seconds(pause);
    }
    return false;
}

void RpcClientOwner::handTo(CLIENT **clnt, int *sock) {
    *clnt = clnt_;
    *sock = sock_;
    // Cleared so that the destructor's reset does not destroy what the caller now owns.
    clnt_ = nullptr;
    sock_ = 0;
}

void RpcClientOwner::reset() {
    destroy_rpc_client(clnt_, sock_);
    clnt_ = nullptr;
    sock_ = 0;
}
