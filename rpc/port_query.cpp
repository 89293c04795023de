/*
 * Asks which TCP port a program listens on, over the caller's client. Each query fills its
 * parameters on the stack, makes one call and turns failure into port 0, so callers cannot tell a
 * failed call from an unregistered program. GETPORT answers with a number, GETADDR with text that
 * port_from_universal_address takes apart in place.
 */
#include "rpcb_stubs.h"

#include "port_query.h"

#include <netinet/in.h>
#include <rpc/pmap_prot.h>
#include <stdlib.h>
#include <string.h>

#include "clnt_create.h"
#include "wire_value.h"
#include "nas_log.h"
#include "ret_code.h"
#include "tunables.h"

unsigned short pmap_query_port(CLIENT *client, unsigned long prog, unsigned long vers,
                               int timeoutMs) {
    const struct timeval total = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    struct pmap parms;
    parms.pm_prog = prog;
    parms.pm_vers = vers;
    parms.pm_prot = IPPROTO_TCP;
    parms.pm_port = 0;
    u_long answer = 0;
    // Without the range check the cast would keep only the low 16 bits, and 65647 would pass for
    // port 111.
    if (clnt_call(client, PMAPPROC_GETPORT, XDRPROC(xdr_pmap), (caddr_t)&parms, XDRPROC(xdr_u_long),
                  (caddr_t)&answer, total) == RPC_SUCCESS &&
        answer <= 0xFFFF)
        return (unsigned short)answer;
    return 0;
}

unsigned short rpcb_query_port(CLIENT *client, char *uaddr, unsigned long prog,
                               unsigned long vers) {
    char netid[] = "tcp6";
    char owner[] = "veltraQZNasPlugin";
    rpcb parms;
    parms.r_prog = prog;
    parms.r_vers = vers;
    parms.r_netid = netid;
    parms.r_addr = uaddr;
    parms.r_owner = owner;

    char *answer = nullptr;
    enum clnt_stat status = vers == 4 ? rpcbproc_getaddr_4(&parms, &answer, client)
                                      : rpcbproc_getaddr_3(&parms, &answer, client);
    unsigned short port = 0;
    if (status != RPC_SUCCESS || answer == nullptr) {
        Warning("VeltraQZNasPlugin: RPCBIND getaddr failed,  prog %d, vers %d, netid %s,  addr %s, "
                "owner %s, status %s\n",
                (int)parms.r_prog, (int)parms.r_vers, parms.r_netid, parms.r_addr, parms.r_owner,
                clnt_sperror(client, ""));
    } else {
        port = port_from_universal_address(answer);
    }
    // Decoding allocated this string, so it is released even when the status was a failure; port
    // is a plain number and outlives it.
    if (answer != nullptr)
        xdr_free(XDRPROC(xdr_wrapstring), (char *)&answer);
    return port;
}

unsigned short port_from_universal_address(char *uaddr) {
    char *dot = strrchr(uaddr, '.');
    if (dot == nullptr)
        return 0;
    // For a tail of "8.1" low is 1; cutting the text there lets the next search find the 8, and 8
    // * 256 + 1 is 2049.
    unsigned low = (unsigned)strtoul(dot + 1, nullptr, 10) & 0xFF;
    *dot = '\0';
    dot = strrchr(uaddr, '.');
    if (dot == nullptr)
        return (unsigned short)low;
    unsigned high = (unsigned)strtoul(dot + 1, nullptr, 10);
    return (unsigned short)(high * 256 + low);
}
