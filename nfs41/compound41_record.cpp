/* The COMPOUND argument records. One record holds 128 operation slots
 * inline (about 3 MiB), and after them the space its texts are copied
 * into and the space its reply's results are decoded into. Zero-filling a
 * fresh record per request would cost more than a loopback round trip, and
 * allocating each text and result would cost a good part of one (the
 * vendor operation's result alone is 16.5 KB). Released records are
 * therefore kept, as many as have been in flight at once (up to
 * KEPT_MAX), and cleared for reuse: a slot is written only through the arm
 * of its own operation, so clearing the operation number and what that
 * arm's builder wrote leaves the slot as zero as a fresh one. Builds
 * without NDEBUG check that it is. The kept records are released when the
 * plug-in shuts down. */
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "asan_poison.h"
#include "compound41.h"
#include "lock_guard.h"
#include "host_identity.h"
#include "nfs41_ops.h"

namespace {

/* A session has up to 32 requests in flight, and a host a few sessions:
 * beyond this many in flight at once a record is freed when released. */
constexpr int KEPT_MAX = 64;

pthread_mutex_t gKeptLock = PTHREAD_MUTEX_INITIALIZER;
COMPOUND4args *gKept[KEPT_MAX];
int gKeptCount = 0;

/* The results of a request's reply, up to this many bytes: the vendor
 * operation's result (16.5 KB with its attribute list) and a few
 * kilobytes of others; any beyond it are allocated. */
constexpr size_t RESULT_SPACE = 20 * 1024;

/* The texts of a request (its tag, names, version text), up to this many
 * bytes with their NULs; any beyond are allocated. */
constexpr size_t TEXT_SPACE = 2 * 1024;

/* What alloc_compound_args hands out: the record, then its spaces. Under
 * AddressSanitizer the unused parts of the spaces are poisoned. */
struct Record {
    COMPOUND4args args;
    size_t textsUsed;
    char texts[TEXT_SPACE];
    alignas(16) unsigned char results[RESULT_SPACE];
};

Record *record_of(const COMPOUND4args *argp) {
    return (Record *)argp;
}
static_assert(offsetof(Record, args) == 0, "a record is freed through its arguments");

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

/* The attribute list of an OPEN that creates: its bytes past its length
 * are never written. Null for any other slot. */
const attrlist4 *open_attributes(const nfs_argop4 &slot) {
    if (wire_value(slot.argop) != OP_OPEN)
        return nullptr;
    const openflag4 &how = slot.nfs_argop4_u.opopen.openhow;
    if (wire_value(how.opentype) != OPEN4_CREATE)
        return nullptr;
    const createhow4 &create = how.openflag4_u.how;
    switch (wire_value(create.mode)) {
    case UNCHECKED4:
    case GUARDED4:
        return &create.createhow4_u.createattrs.attr_vals;
    case EXCLUSIVE4_1:
        return &create.createhow4_u.ch_createboth.cva_attrs.attr_vals;
    default:
        return nullptr;
    }
}

/* Clears what the slot's builder can have written: its operation and arm,
 * but of an OPEN's 16 KB attribute list only the bytes its length holds. */
void clear_slot(nfs_argop4 *slot) {
    unsigned char *b = (unsigned char *)slot;
    const size_t n = written_bytes(wire_value(slot->argop));
    const attrlist4 *attrs = open_attributes(*slot);
    if (attrs == nullptr || attrs->attrlist4_len > NFS41_ATTRLIST_MAX) {
        memset(b, 0, n);
        return;
    }
    const size_t list = (size_t)((const unsigned char *)attrs->attrlist4_val - b);
    const size_t used = list + attrs->attrlist4_len;
    const size_t end = list + NFS41_ATTRLIST_MAX;
    memset(b + end, 0, n - end);
    memset(b, 0, used);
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
    for (u_int i = 0; i < used; i++)
        clear_slot(&argp->argarray.argarray_val[i]);
    memset(argp, 0, offsetof(COMPOUND4args, argarray.argarray_val));
    Record *r = record_of(argp);
    r->textsUsed = 0;
    POISON_MEMORY(r->texts, sizeof r->texts);
    /* A reply still holding results here would be read after its request
     * ended: under AddressSanitizer that faults. */
    POISON_MEMORY(r->results, sizeof r->results);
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
        MutexLock kept(&gKeptLock);
        if (gKeptCount > 0)
            argp = gKept[--gKeptCount];
    }
    if (argp == nullptr) {
        Record *record = (Record *)calloc(1, sizeof(Record));
        if (record == nullptr)
            return nullptr;
        POISON_MEMORY(record->texts, sizeof record->texts);
        POISON_MEMORY(record->results, sizeof record->results);
        argp = &record->args;
    }
    return argp;
}

char *new_compound_text(COMPOUND4args *argp, size_t size) {
    Record *r = record_of(argp);
    if (size > TEXT_SPACE - r->textsUsed)
        return (char *)malloc(size);
    char *text = r->texts + r->textsUsed;
    r->textsUsed += size;
    UNPOISON_MEMORY(text, size);
    return text;
}

void free_compound_text(const COMPOUND4args *argp, utf8string *text) {
    const Record *r = record_of(argp);
    const char *p = text->utf8string_val;
    if (p < r->texts || p >= r->texts + TEXT_SPACE)
        free(text->utf8string_val);
    text->utf8string_val = nullptr;
    text->utf8string_len = 0;
}

void clear_compound_res(const COMPOUND4args *argp, COMPOUND4res *res) {
    memset(res, 0, sizeof *res);
    res->space = record_of(argp)->results;
    res->space_size = RESULT_SPACE;
}

/* The second half of cleanup_compound_args (compound41.cpp). */
void recycle_compound_args(COMPOUND4args *argp) {
    clear_for_reuse(argp);
    bool kept;
    {
        MutexLock lock(&gKeptLock);
        kept = gKeptCount < KEPT_MAX;
        if (kept)
            gKept[gKeptCount++] = argp;
    }
    if (!kept)
        free(argp);
}

void release_compound_args_cache(void) {
    MutexLock kept(&gKeptLock);
    while (gKeptCount > 0)
        free(gKept[--gKeptCount]);
}
