/* The COMPOUND argument records. One record holds 128 operation slots
 * inline (about 3 MiB); zero-filling a fresh one per request would cost
 * tens of microseconds, more than a loopback round trip. Released records
 * are therefore kept, up to a few, and cleared for reuse: a slot is
 * written only through the arm of its own operation, so clearing the
 * operation number and that arm leaves the slot as zero as a fresh one.
 * Builds without NDEBUG check that it is. */
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "compound41.h"
#include "lock_guard.h"
#include "host_identity.h"
#include "nfs41_ops.h"

namespace {

constexpr int CACHE_SIZE = 4;

pthread_mutex_t gCacheLock = PTHREAD_MUTEX_INITIALIZER;
COMPOUND4args *gCache[CACHE_SIZE];
int gCached = 0;

#define ARM_SIZE(arm) sizeof(((nfs_argop4 *)nullptr)->nfs_argop4_u.arm)

/* Bytes of a slot that its operation can have written: the operation
 * number and its arm. Operations the plug-in never builds: the whole slot. */
size_t written_bytes(int32_t op) {
    size_t arm;
    switch (op) {
    case 0:
    case OP_GETFH:
    case OP_PUTROOTFH:
    case OP_SAVEFH:
    case OP_RESTOREFH:
    case OP_ILLEGAL:
        arm = 0;
        break;
    case OP_SEQUENCE:
        arm = ARM_SIZE(opsequence);
        break;
    case OP_LOOKUP:
        arm = ARM_SIZE(oplookup);
        break;
    case OP_PUTFH:
        arm = ARM_SIZE(opputfh);
        break;
    case OP_OPEN:
        arm = ARM_SIZE(opopen);
        break;
    case OP_CLOSE:
        arm = ARM_SIZE(opclose);
        break;
    case OP_EXCHANGE_ID:
        arm = ARM_SIZE(opexchange_id);
        break;
    case OP_CREATE_SESSION:
        arm = ARM_SIZE(opcreate_session);
        break;
    case OP_RECLAIM_COMPLETE:
        arm = ARM_SIZE(opreclaim_complete);
        break;
    case OP_DESTROY_SESSION:
        arm = ARM_SIZE(opdestroy_session);
        break;
    case OP_DESTROY_CLIENTID:
        arm = ARM_SIZE(opdestroy_clientid);
        break;
    case OP_VAAI_EXTENSION:
        arm = ARM_SIZE(opvaai_extension);
        break;
    default:
        return sizeof(nfs_argop4);
    }
    return offsetof(nfs_argop4, nfs_argop4_u) + arm;
}

#ifndef NDEBUG
bool all_zero(const void *p, size_t n) {
    const unsigned char *b = (const unsigned char *)p;
    return n == 0 || (b[0] == 0 && memcmp(b, b + 1, n - 1) == 0);
}
#endif

/* Back to the state of a fresh zero-filled record; the texts are already
 * released. */
void clear_for_reuse(COMPOUND4args *argp) {
    u_int used = argp->argarray.argarray_len;
    if (used > NFS41_COMPOUND_MAX_OPS)
        used = NFS41_COMPOUND_MAX_OPS;
    for (u_int i = 0; i < used; i++) {
        nfs_argop4 *slot = &argp->argarray.argarray_val[i];
        memset(slot, 0, written_bytes(wire_value(slot->argop)));
    }
    memset(argp, 0, offsetof(COMPOUND4args, argarray.argarray_val));
#ifndef NDEBUG
    PLUGIN_ASSERT(all_zero(argp->argarray.argarray_val, used * sizeof(nfs_argop4)));
    for (u_int i = used; i < NFS41_COMPOUND_MAX_OPS; i++)
        PLUGIN_ASSERT(wire_value(argp->argarray.argarray_val[i].argop) == 0);
#endif
}

} // namespace

COMPOUND4args *alloc_compound_args(void) {
    COMPOUND4args *argp = nullptr;
    {
        MutexLock cache(&gCacheLock);
        if (gCached > 0)
            argp = gCache[--gCached];
    }
    if (argp == nullptr)
        argp = (COMPOUND4args *)calloc(1, sizeof(COMPOUND4args));
    return argp;
}

/* The second half of cleanup_compound_args (compound41.cpp). */
void recycle_compound_args(COMPOUND4args *argp) {
    clear_for_reuse(argp);
    bool kept;
    {
        MutexLock cache(&gCacheLock);
        kept = gCached < CACHE_SIZE;
        if (kept)
            gCache[gCached++] = argp;
    }
    if (!kept)
        free(argp);
}

void release_compound_args_cache(void) {
    MutexLock cache(&gCacheLock);
    while (gCached > 0)
        free(gCache[--gCached]);
}
