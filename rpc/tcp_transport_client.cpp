/* The transport's client: its operation table (beside the calls of
 * tcp_transport.cpp), its control requests, its making and its end. */
#include "tcp_transport.h"

#include "tcp_calls.h"
#include "tcp_record.h"
#include "transport_thread.h"

namespace {

using namespace tcp_record;

void transport_abort(CLIENT *) {}

/* The error of this thread's last call on the client: another thread's
 * call on a shared client does not overwrite it. */
void transport_geterr(CLIENT *cl, struct rpc_err *err) {
    LastCall *last = last_call(false);
    if (last != nullptr && last->client == cl) {
        *err = last->err;
    } else {
        memset(err, 0, sizeof *err);
        err->re_status = RPC_SUCCESS;
    }
}

/* The results were decoded with xres into memory of their own: releasing
 * them needs no lock of the transport or of the library. */
bool_t transport_freeres(CLIENT *, xdrproc_t xres, void *resp) {
    xdr_free(xres, (char *)resp);
    return TRUE;
}

/* A client and its first connection, in one allocation. */
struct TransportClient {
    CLIENT client;
    Transport first;
};

void transport_destroy(CLIENT *cl) {
    Transport *t = (Transport *)cl->cl_private;
    end_connections(t);
    end_transport(t);
    free(cl); /* the TransportClient that begins with it */
}

bool_t transport_control(CLIENT *cl, u_int request, void *info) {
    Transport *t = (Transport *)cl->cl_private;
    if (info == nullptr)
        return FALSE;
    bool_t known = TRUE;
    switch (request) {
    case CLSET_TIMEOUT:
        __atomic_store_n(&t->timeoutMs, timeout_ms(*(struct timeval *)info), __ATOMIC_RELAXED);
        break;
    case CLGET_TIMEOUT: {
        int ms = __atomic_load_n(&t->timeoutMs, __ATOMIC_RELAXED);
        if (ms < 0)
            return FALSE; /* each call has its own */
        ((struct timeval *)info)->tv_sec = ms / 1000;
        ((struct timeval *)info)->tv_usec = (ms % 1000) * 1000;
        break;
    }
    case CLSET_REQUEST_DEADLINE:
        return set_thread_request_deadline(cl, *(int64_t *)info) ? TRUE : FALSE;
    case CLGET_REQUEST_DEADLINE:
        *(int64_t *)info = thread_request_deadline(cl);
        break;
    case CLGET_CONNECTION_ID:
        *(unsigned *)info = __atomic_load_n(&t->connectionId, __ATOMIC_RELAXED);
        break;
    case CLSET_READY_CONNECTION: {
        transport_ready *ready = (transport_ready *)info;
        return ready_connection(t, ready->timeoutMs, &ready->connection) ? TRUE : FALSE;
    }
    case CLSET_CONNECTION_LIMIT: {
        unsigned limit = *(unsigned *)info;
        if (limit == 0 || limit > MAX_CLIENT_CONNECTIONS)
            return FALSE;
        __atomic_store_n(&t->connectionLimit, limit, __ATOMIC_RELAXED);
        break;
    }
    case CLGET_CONNECTIONS:
        *(unsigned *)info = 1 + __atomic_load_n(&t->moreCount, __ATOMIC_ACQUIRE);
        break;
    case CLGET_FD:
        *(int *)info = t->sock;
        break;
    case CLGET_XID:
        *(uint32_t *)info = __atomic_load_n(&t->lastXid, __ATOMIC_RELAXED);
        break;
    case CLGET_PROG:
        *(uint32_t *)info = (uint32_t)t->prog;
        break;
    case CLGET_VERS:
        *(uint32_t *)info = (uint32_t)t->vers;
        break;
    default:
        known = FALSE;
    }
    return known;
}

/* The operation table type is nested in CLIENT. */
std::remove_pointer_t<decltype(CLIENT::cl_ops)> gTransportOps = {
    transport_call,    transport_abort,   transport_geterr,
    transport_freeres, transport_destroy, transport_control};

} // namespace

CLIENT *tcp_transport_create(int sock, const struct sockaddr *addr, socklen_t addrLen,
                             unsigned ifindex, rpcprog_t prog, rpcvers_t vers) {
    if (addrLen > sizeof(struct sockaddr_storage)) {
        errno = EINVAL;
        return nullptr;
    }
    TransportClient *both = (TransportClient *)calloc(1, sizeof *both);
    if (both == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    CLIENT *cl = &both->client;
    Transport *t = &both->first;
    init_transport(t, sock, addr, addrLen, ifindex, prog, vers, nullptr);
    cl->cl_ops = &gTransportOps;
    cl->cl_private = t;
    cl->cl_auth = authnone_create();
    if (cl->cl_auth == nullptr) {
        transport_destroy(cl);
        errno = ENOMEM;
        return nullptr;
    }
    return cl;
}
