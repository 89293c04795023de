#include "rpc_client.h"

#include <unistd.h>

#include "pluginInt.h"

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
    if (clnt->cl_auth != nullptr)
        auth_destroy(clnt->cl_auth);
    clnt->cl_auth = authunix_create_default();
    return clnt->cl_auth != nullptr;
}

bool use_unix_auth_or_warn(CLIENT *clnt) {
    if (use_unix_auth(clnt))
        return true;
    Warning("VeltraQZNasPlugin: Could not set Auth flavor to Unix \n");
    return false;
}

bool RpcClientOwner::create(const char *remoteIP, unsigned long prog, unsigned long vers,
                            unsigned sleepFactor) {
    reset();
    for (int i = 0; i < CREATE_CLIENT_SESSION_RETRY_LIMIT; i++) {
        int sock = 0;
        CLIENT *clnt =
            ClntCreate(remoteIP, prog, vers, &sock, i == CREATE_CLIENT_SESSION_RETRY_LIMIT - 1);
        if (clnt != nullptr) {
            clnt_ = clnt;
            sock_ = sock;
            return true;
        }
        sleep(sleepFactor * (unsigned)i);
    }
    return false;
}

void RpcClientOwner::handTo(CLIENT **clnt, int *sock) {
    *clnt = clnt_;
    *sock = sock_;
    clnt_ = nullptr;
    sock_ = 0;
}

void RpcClientOwner::reset() {
    destroy_rpc_client(clnt_, sock_);
    clnt_ = nullptr;
    sock_ = 0;
}
