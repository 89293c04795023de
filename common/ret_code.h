/* The result triple of every protocol-level operation and its one success
 * test. */
#ifndef RET_CODE_H
#define RET_CODE_H

#include <stdint.h>

/* Result of every protocol-level operation: {0, 0, 0} is success. */
typedef struct ret_code {
    int32_t status;     /* RPC status of a failed call, -1 for a local failure */
    int32_t nfs_status; /* nfsstat3 or nfsstat4 */
    int32_t rpc_status; /* RPC status, where the operation records it */
} ret_code_t;

/* The one success test of a result triple. */
inline bool ret_code_ok(const ret_code_t &rc) {
    return rc.status == 0 && rc.nfs_status == 0 && rc.rpc_status == 0;
}

#endif
