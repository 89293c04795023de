/* An RPC client of the plug-in together with the socket under it: made
 * with the callers' retries, given AUTH_UNIX credentials, and taken down
 * in the one order that leaks nothing (credential, client, then socket,
 * which destroying the client leaves open). */
#ifndef RPC_CLIENT_H
#define RPC_CLIENT_H

#include <rpc/rpc.h>
#include <stdint.h>

/* Destroys the client's credential and the client, then closes sock when
 * it is a descriptor (greater than 0). A null client closes only sock. */
void destroy_rpc_client(CLIENT *clnt, int sock);

/* Replaces the null authenticator a new client comes with by the host
 * process's default AUTH_UNIX credential; false when there is none (the
 * client is then left without a credential). Writes nothing. */
bool use_unix_auth(CLIENT *clnt);
/* The same, with the warning "Could not set Auth flavor to Unix" when it
 * fails. */
bool use_unix_auth_or_warn(CLIENT *clnt);

/* Lets requests side by side on a datastore session's client each have a
 * connection to the array (SESSION_CONNECTION_LIMIT at most); requests one
 * after the other keep using the first. Nothing for another kind of
 * client. */
void allow_session_connections(CLIENT *clnt);

/* A session's RPC time-out as the time one attempt at a client may take:
 * between 1 ms and a call's 25 s. */
int attempt_ms_of(const struct timeval &timeout);

/* Owns one client and its socket until handed over or reset. */
class RpcClientOwner {
  public:
    RpcClientOwner() = default;
    ~RpcClientOwner() { reset(); }
    RpcClientOwner(const RpcClientOwner &) = delete;
    RpcClientOwner &operator=(const RpcClientOwner &) = delete;

    /* Up to CREATE_CLIENT_SESSION_RETRY_LIMIT calls of ClntCreate, the last
     * one flagged as such; after failed attempt i it sleeps
     * sleepFactor * i seconds (after the last one too). With a deadline
     * (monotonic_ms, 0: none) the attempts stop when it has passed, the
     * sleeps end at it, and the client's calls have only what is left.
     * Each attempt's port look-up and connection take at most attemptMs
     * (the session's time-out, say). */
    bool create(const char *remoteIP, unsigned long prog, unsigned long vers, unsigned sleepFactor,
                int64_t deadlineMs = 0, int attemptMs = 25000);
    bool useUnixAuth() { return use_unix_auth(clnt_); }

    CLIENT *client() const { return clnt_; }
    int socket() const { return sock_; }

    /* Gives the client and its socket to a record that releases them
     * itself; the owner holds nothing afterwards. */
    void handTo(CLIENT **clnt, int *sock);
    /* Destroys what the owner holds (destroy_rpc_client). */
    void reset();

  private:
    CLIENT *clnt_ = nullptr;
    int sock_ = 0;
};

#endif
