/* The one place where a protocol-level result becomes the host's code. */
#include <string.h>

#include "pluginInt.h"

VixError MapRPCSuccessNFS3Error(int /*rpcError*/, int nfsStatus, int mountError) {
    if (mountError != 0)
        return VIX_E_OBJECT_NOT_FOUND;
    if ((unsigned)nfsStatus > 63)
        return VIX_E_FILE_ERROR;

    switch (nfsStatus) {
    case 0:
        return VIX_OK; /* NFS3_OK */
    case 1:
        return VIX_E_FILE_ACCESS_ERROR; /* NFS3ERR_PERM */
    case 2:
        return VIX_E_FILE_NOT_FOUND; /* NFS3ERR_NOENT */
    case 13:
        return VIX_E_FILE_ACCESS_ERROR; /* NFS3ERR_ACCES */
    case 17:
        return VIX_E_FILE_ALREADY_EXISTS; /* NFS3ERR_EXIST */
    case 19:
        return VIX_E_FILE_NOT_FOUND; /* NFS3ERR_NODEV */
    case 21:
        return VIX_E_INCORRECT_FILE_TYPE; /* NFS3ERR_ISDIR */
    case 27:
        return VIX_E_FILE_TOO_BIG; /* NFS3ERR_FBIG */
    case 28:
        return VIX_E_DISK_FULL; /* NFS3ERR_NOSPC */
    case 30:
        return VIX_E_FILE_READ_ONLY; /* NFS3ERR_ROFS */
    case 63:
        return VIX_E_FILE_NAME_INVALID; /* NFS3ERR_NAMETOOLONG */
    default:
        return VIX_E_FILE_ERROR;
    }
}

VixError MapRPCSuccessNFS41Error(int /*rpcError*/, int nfsStatus) {
    switch (nfsStatus) {
    case 0:
        return VIX_OK; /* NFS4_OK */
    case 1:
        return VIX_E_FILE_ACCESS_ERROR; /* NFS4ERR_PERM */
    case 2:
        return VIX_E_FILE_NOT_FOUND; /* NFS4ERR_NOENT */
    case 13:
        return VIX_E_FILE_ACCESS_ERROR; /* NFS4ERR_ACCESS */
    case 17:
        return VIX_E_FILE_ALREADY_EXISTS; /* NFS4ERR_EXIST */
    case 21:
        return VIX_E_INCORRECT_FILE_TYPE; /* NFS4ERR_ISDIR */
    case 27:
        return VIX_E_FILE_TOO_BIG; /* NFS4ERR_FBIG */
    case 28:
        return VIX_E_DISK_FULL; /* NFS4ERR_NOSPC */
    case 30:
        return VIX_E_FILE_READ_ONLY; /* NFS4ERR_ROFS */
    case 63:
        return VIX_E_FILE_NAME_INVALID; /* NFS4ERR_NAMETOOLONG */
    case 10016:
        return VIX_E_NOT_SUPPORTED; /* NFS4ERR_WRONGSEC */
    default:
        return VIX_E_FILE_ERROR;
    }
}

VixError MakeVixError(int rpcError, int nfsStatus, int mountError, const char *nfsVersion) {
    /* Indexed by enum clnt_stat; anything above RPC_NOBROADCAST (and so -1)
     * is a plain failure. */
    static const VixError rpcTable[22] = {
        VIX_OK, /* RPC_SUCCESS: decided by the NFS status below */
        VIX_E_FAIL,
        VIX_E_FAIL,
        VIX_E_FAIL,
        VIX_E_FAIL,
        VIX_E_FAIL,
        VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* RPC_VERSMISMATCH */
        VIX_E_AUTHENTICATION_FAIL,            /* RPC_AUTHERROR */
        VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT,
        VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT,
        VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT,
        VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT,
        VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* 8 to 12 */
        VIX_E_HOST_NOT_CONNECTED,             /* RPC_UNKNOWNHOST */
        VIX_E_FAIL,
        VIX_E_FAIL,
        VIX_E_FAIL,                           /* 14 to 16 */
        VIX_E_NOT_SUPPORTED,                  /* RPC_UNKNOWNPROTO */
        VIX_E_FAIL,                           /* RPC_INTR */
        VIX_E_HOST_NOT_CONNECTED,             /* RPC_UNKNOWNADDR */
        VIX_E_FAIL,                           /* RPC_TLIERROR */
        VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, /* RPC_NOBROADCAST */
    };
    unsigned code = (unsigned)rpcError;
    if (code >= sizeof rpcTable / sizeof rpcTable[0])
        return VIX_E_FAIL;
    if (code != RPC_SUCCESS)
        return rpcTable[code];
    if (nfsVersion != nullptr && strcmp(nfsVersion, "NFS41") == 0)
        return MapRPCSuccessNFS41Error(rpcError, nfsStatus);
    return MapRPCSuccessNFS3Error(rpcError, nfsStatus, mountError);
}
