/* NFSv4.1 identifiers as the plug-in holds them in memory: the client ID
 * split into its two 32-bit halves, the session ID as client ID plus a
 * 64-bit tail. On the wire both are the standard opaque values. */
#ifndef NFS41_IDS_H
#define NFS41_IDS_H

#include <stdint.h>

struct clientid4 {
    uint32_t server_verifier;
    uint32_t clientid;
};
typedef struct clientid4 clientid4;

struct sessionid4 {
    clientid4 clientid;
    uint64_t sessionid;
};
typedef struct sessionid4 sessionid4;

#endif
