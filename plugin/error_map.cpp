/* The one place where a protocol-level result becomes the host's code:
 * tables keyed by the generated status names, checked as they compile. */
#include <string.h>

#include <iterator>

#include "nfs_prot.h"
#include "pluginInt.h"

namespace {

// One row pairs a protocol status with the host's code. The status type is a parameter so that an
// NFSv3 name cannot slip into the NFSv4.1 table or the reverse.
template <typename Status> struct StatusRow {
    Status status;
    VixError result;
};

/* The RPC status of a failed call, indexed by enum clnt_stat up to
 * RPC_NOBROADCAST; anything above it (and so -1) is a plain failure. */
constexpr StatusRow<enum clnt_stat> kRpcResults[] = {
    {RPC_SUCCESS, VIX_OK}, /* decided by the NFS status */
    {RPC_CANTENCODEARGS, VIX_E_FAIL},
    {RPC_CANTDECODERES, VIX_E_FAIL},
    {RPC_CANTSEND, VIX_E_FAIL},
    {RPC_CANTRECV, VIX_E_FAIL},
    {RPC_TIMEDOUT, VIX_E_FAIL},
    {RPC_VERSMISMATCH, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {RPC_AUTHERROR, VIX_E_AUTHENTICATION_FAIL},
    {RPC_PROGUNAVAIL, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {RPC_PROGVERSMISMATCH, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {RPC_PROCUNAVAIL, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {RPC_CANTDECODEARGS, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {RPC_SYSTEMERROR, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {RPC_UNKNOWNHOST, VIX_E_HOST_NOT_CONNECTED},
    {RPC_PMAPFAILURE, VIX_E_FAIL},
    {RPC_PROGNOTREGISTERED, VIX_E_FAIL},
    {RPC_FAILED, VIX_E_FAIL},
    {RPC_UNKNOWNPROTO, VIX_E_NOT_SUPPORTED},
    {RPC_INTR, VIX_E_FAIL},
    {RPC_UNKNOWNADDR, VIX_E_HOST_NOT_CONNECTED},
    {RPC_TLIERROR, VIX_E_FAIL},
    {RPC_NOBROADCAST, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
};
// MakeVixError uses the row count as its upper bound, so a missing row would turn the last status
// into a plain failure and an extra one would widen the accepted range.
static_assert(std::size(kRpcResults) == RPC_NOBROADCAST + 1, "one row per RPC status");

// Runs while compiling. The row count alone would not notice two swapped rows, which would give
// each status the other's result.
constexpr bool indexed_by_status() {
    for (size_t i = 0; i < std::size(kRpcResults); i++)
        if ((size_t)kRpcResults[i].status != i)
            return false;
    return true;
}
static_assert(indexed_by_status(), "the RPC rows stand at their status");

/* The NFS statuses that say more than "the file operation failed". */
constexpr StatusRow<nfsstat3> kNfs3Results[] = {
    {NFS3_OK, VIX_OK},
    {NFS3ERR_PERM, VIX_E_FILE_ACCESS_ERROR},
    {NFS3ERR_NOENT, VIX_E_FILE_NOT_FOUND},
    {NFS3ERR_ACCES, VIX_E_FILE_ACCESS_ERROR},
    {NFS3ERR_EXIST, VIX_E_FILE_ALREADY_EXISTS},
    {NFS3ERR_NODEV, VIX_E_FILE_NOT_FOUND},
    {NFS3ERR_ISDIR, VIX_E_INCORRECT_FILE_TYPE},
    {NFS3ERR_FBIG, VIX_E_FILE_TOO_BIG},
    {NFS3ERR_NOSPC, VIX_E_DISK_FULL},
    {NFS3ERR_ROFS, VIX_E_FILE_READ_ONLY},
    {NFS3ERR_NAMETOOLONG, VIX_E_FILE_NAME_INVALID},
};
static_assert(std::size(kNfs3Results) == 11, "the NFSv3 statuses mapped");

// Unlike the RPC table, this one is searched by value, so the order of its rows carries no
// meaning.
constexpr StatusRow<nfsstat4> kNfs41Results[] = {
    {NFS4_OK, VIX_OK},
    {NFS4ERR_PERM, VIX_E_FILE_ACCESS_ERROR},
    {NFS4ERR_NOENT, VIX_E_FILE_NOT_FOUND},
    {NFS4ERR_ACCESS, VIX_E_FILE_ACCESS_ERROR},
    {NFS4ERR_EXIST, VIX_E_FILE_ALREADY_EXISTS},
    {NFS4ERR_ISDIR, VIX_E_INCORRECT_FILE_TYPE},
    {NFS4ERR_FBIG, VIX_E_FILE_TOO_BIG},
    {NFS4ERR_NOSPC, VIX_E_DISK_FULL},
    {NFS4ERR_ROFS, VIX_E_FILE_READ_ONLY},
    {NFS4ERR_NAMETOOLONG, VIX_E_FILE_NAME_INVALID},
    {NFS4ERR_WRONGSEC, VIX_E_NOT_SUPPORTED},
};
static_assert(std::size(kNfs41Results) == 11, "the NFSv4.1 statuses mapped");

// Linear search that works for either NFS table; N is deduced from the array, so a new row needs
// no change here.
template <typename Status, size_t N>
VixError look_up(const StatusRow<Status> (&rows)[N], int status) {
    for (const StatusRow<Status> &row : rows)
        if ((int)row.status == status)
            return row.result;
    // A status without a row still means that the server answered and refused, so it becomes the
    // general file error and not VIX_OK.
    return VIX_E_FILE_ERROR;
}

} // namespace

// A mount error outranks the NFS status: with mountError set, even NFS3_OK yields
// VIX_E_OBJECT_NOT_FOUND.
VixError MapRPCSuccessNFS3Error(int /*rpcError*/, int nfsStatus, int mountError) {
    if (mountError != 0)
        return VIX_E_OBJECT_NOT_FOUND;
    return look_up(kNfs3Results, nfsStatus);
}

VixError MapRPCSuccessNFS41Error(int /*rpcError*/, int nfsStatus) {
    return look_up(kNfs41Results, nfsStatus);
}

// Decides in layers: the RPC status first, and the NFS status only when the call itself succeeded.
// For example, (RPC_TIMEDOUT, 0, 0) gives VIX_E_FAIL from the RPC table, while (RPC_SUCCESS,
// NFS3ERR_NOSPC, 0) goes on to the NFSv3 table and gives VIX_E_DISK_FULL.
VixError MakeVixError(int rpcError, int nfsStatus, int mountError, const char *nfsVersion) {
    // The unsigned conversion lets one comparison reject both ends: -1 becomes the largest
    // unsigned value and fails the bound like any status past the table.
    unsigned code = (unsigned)rpcError;
    if (code >= std::size(kRpcResults))
        return VIX_E_FAIL;
    if (code != RPC_SUCCESS)
        return kRpcResults[code].result;
    // A null or different version text falls through to the NFSv3 mapping, the only one that looks
    // at mountError.
    if (nfsVersion != nullptr && strcmp(nfsVersion, "NFS41") == 0)
        return MapRPCSuccessNFS41Error(rpcError, nfsStatus);
    return MapRPCSuccessNFS3Error(rpcError, nfsStatus, mountError);
}
