/* NFSv3 file handle, hand-written so that its XDR routine can report a
 * handle that cannot be encoded or decoded. */
#ifndef NFS_FH3_H
#define NFS_FH3_H

#include <rpc/rpc.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nfs_fh3 {
    struct {
        u_int data_len;
        char *data_val;
    } data;
};
typedef struct nfs_fh3 nfs_fh3;

bool_t xdr_nfs_fh3(XDR *xdrs, nfs_fh3 *objp);

/* Provided by whoever links the protocol code: the plug-in forwards it
 * to the host, the array simulator to its own log. */
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
