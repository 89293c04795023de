/*
 * Encodes, decodes or frees an NFSv3 file handle of at most 64 bytes, logging each failure.
 */
#include "nfs_fh3.h"

#define NFS3_FHSIZE_MAX 64

bool_t xdr_nfs_fh3(XDR *xdrs, nfs_fh3 *objp)
{
    if (!xdr_bytes(xdrs, &objp->data.data_val, &objp->data.data_len, NFS3_FHSIZE_MAX)) {
        Log("VeltraQZNasPlugin:Failed building fh of size %d", (int)objp->data.data_len);
        return FALSE;
    }
    return TRUE;
}
