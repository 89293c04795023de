/* The names of the NFSv4.1 operations (NFSv4.2 and the extended-attribute
 * operations included) as the protocol writes them without "OP_", for
 * every program that shows operations to a reader: the simulator's call
 * record and fault rules, the host stand-in's probe. One table keyed by
 * the generated operation numbers; the compiler checks that it lists every
 * number from OP_ACCESS to OP_REMOVEXATTR in order. */
#ifndef VELTRA_NFS41_OP_NAMES_H
#define VELTRA_NFS41_OP_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include "nfs41_prot.h"

struct Nfs41OpName {
    nfs_opnum4 op;
    const char *name;
};

/* The contiguous range OP_ACCESS..OP_REMOVEXATTR first, then the two
 * numbers outside it. */
inline constexpr Nfs41OpName kNfs41OpNames[] = {
    {OP_ACCESS, "ACCESS"},
    {OP_CLOSE, "CLOSE"},
    {OP_COMMIT, "COMMIT"},
    {OP_CREATE, "CREATE"},
    {OP_DELEGPURGE, "DELEGPURGE"},
    {OP_DELEGRETURN, "DELEGRETURN"},
    {OP_GETATTR, "GETATTR"},
    {OP_GETFH, "GETFH"},
    {OP_LINK, "LINK"},
    {OP_LOCK, "LOCK"},
    {OP_LOCKT, "LOCKT"},
    {OP_LOCKU, "LOCKU"},
    {OP_LOOKUP, "LOOKUP"},
    {OP_LOOKUPP, "LOOKUPP"},
    {OP_NVERIFY, "NVERIFY"},
    {OP_OPEN, "OPEN"},
    {OP_OPENATTR, "OPENATTR"},
    {OP_OPEN_CONFIRM, "OPEN_CONFIRM"},
    {OP_OPEN_DOWNGRADE, "OPEN_DOWNGRADE"},
    {OP_PUTFH, "PUTFH"},
    {OP_PUTPUBFH, "PUTPUBFH"},
    {OP_PUTROOTFH, "PUTROOTFH"},
    {OP_READ, "READ"},
    {OP_READDIR, "READDIR"},
    {OP_READLINK, "READLINK"},
    {OP_REMOVE, "REMOVE"},
    {OP_RENAME, "RENAME"},
    {OP_RENEW, "RENEW"},
    {OP_RESTOREFH, "RESTOREFH"},
    {OP_SAVEFH, "SAVEFH"},
    {OP_SECINFO, "SECINFO"},
    {OP_SETATTR, "SETATTR"},
    {OP_SETCLIENTID, "SETCLIENTID"},
    {OP_SETCLIENTID_CONFIRM, "SETCLIENTID_CONFIRM"},
    {OP_VERIFY, "VERIFY"},
    {OP_WRITE, "WRITE"},
    {OP_RELEASE_LOCKOWNER, "RELEASE_LOCKOWNER"},
    {OP_BACKCHANNEL_CTL, "BACKCHANNEL_CTL"},
    {OP_BIND_CONN_TO_SESSION, "BIND_CONN_TO_SESSION"},
    {OP_EXCHANGE_ID, "EXCHANGE_ID"},
    {OP_CREATE_SESSION, "CREATE_SESSION"},
    {OP_DESTROY_SESSION, "DESTROY_SESSION"},
    {OP_FREE_STATEID, "FREE_STATEID"},
    {OP_GET_DIR_DELEGATION, "GET_DIR_DELEGATION"},
    {OP_GETDEVICEINFO, "GETDEVICEINFO"},
    {OP_GETDEVICELIST, "GETDEVICELIST"},
    {OP_LAYOUTCOMMIT, "LAYOUTCOMMIT"},
    {OP_LAYOUTGET, "LAYOUTGET"},
    {OP_LAYOUTRETURN, "LAYOUTRETURN"},
    {OP_SECINFO_NO_NAME, "SECINFO_NO_NAME"},
    {OP_SEQUENCE, "SEQUENCE"},
    {OP_SET_SSV, "SET_SSV"},
    {OP_TEST_STATEID, "TEST_STATEID"},
    {OP_WANT_DELEGATION, "WANT_DELEGATION"},
    {OP_DESTROY_CLIENTID, "DESTROY_CLIENTID"},
    {OP_RECLAIM_COMPLETE, "RECLAIM_COMPLETE"},
    {OP_ALLOCATE, "ALLOCATE"},
    {OP_COPY, "COPY"},
    {OP_COPY_NOTIFY, "COPY_NOTIFY"},
    {OP_DEALLOCATE, "DEALLOCATE"},
    {OP_IO_ADVISE, "IO_ADVISE"},
    {OP_LAYOUTERROR, "LAYOUTERROR"},
    {OP_LAYOUTSTATS, "LAYOUTSTATS"},
    {OP_OFFLOAD_CANCEL, "OFFLOAD_CANCEL"},
    {OP_OFFLOAD_STATUS, "OFFLOAD_STATUS"},
    {OP_READ_PLUS, "READ_PLUS"},
    {OP_SEEK, "SEEK"},
    {OP_WRITE_SAME, "WRITE_SAME"},
    {OP_CLONE, "CLONE"},
    {OP_GETXATTR, "GETXATTR"},
    {OP_SETXATTR, "SETXATTR"},
    {OP_LISTXATTRS, "LISTXATTRS"},
    {OP_REMOVEXATTR, "REMOVEXATTR"},
    {OP_ILLEGAL, "ILLEGAL"},
    {OP_VAAI_EXTENSION, "VAAI_EXTENSION"},
};

inline constexpr size_t kNfs41OpNameCount = sizeof kNfs41OpNames / sizeof kNfs41OpNames[0];
inline constexpr size_t kNfs41ContiguousOps = (size_t)OP_REMOVEXATTR - OP_ACCESS + 1;

constexpr bool nfs41_op_names_in_order() {
    for (size_t i = 0; i < kNfs41ContiguousOps; i++)
        if ((size_t)kNfs41OpNames[i].op != (size_t)OP_ACCESS + i)
            return false;
    return true;
}
static_assert(kNfs41OpNameCount == kNfs41ContiguousOps + 2,
              "one name for every operation number and the two outside the range");
static_assert(nfs41_op_names_in_order(), "the names follow the operation numbers");

/* The operation's name; null for a number outside the protocol. */
inline const char *nfs41_op_name(uint32_t op) {
    if (op >= (uint32_t)OP_ACCESS && op <= (uint32_t)OP_REMOVEXATTR)
        return kNfs41OpNames[op - OP_ACCESS].name;
    for (size_t i = kNfs41ContiguousOps; i < kNfs41OpNameCount; i++)
        if ((uint32_t)kNfs41OpNames[i].op == op)
            return kNfs41OpNames[i].name;
    return nullptr;
}

#endif
