/* XDR routines of the hand-shaped NFSv4.1 types (see nfs41_shapes.h).
 *
 * Every routine writes and reads the standard bytes. A length beyond a
 * capacity fails the encoding before anything of the value is written,
 * and fails the decoding with the length left at 0, so that a partly
 * decoded record never claims more than its buffer holds. Inline buffers
 * own no memory: the free direction releases only what sits behind
 * pointers. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "asan_poison.h"
#include "nfs41_prot.h"
#include "nfs41_resop_arms.h"

_Static_assert(NFS41_TEXT_SIZE - 1 == NFS4_OPAQUE_LIMIT,
               "owners and scopes hold the protocol's longest value and a zero byte");

bool_t xdr_clientid4(XDR *xdrs, clientid4 *objp) {
    return xdr_uint32_t(xdrs, &objp->server_verifier) && xdr_uint32_t(xdrs, &objp->clientid);
}

bool_t xdr_sessionid4(XDR *xdrs, sessionid4 *objp) {
    return xdr_clientid4(xdrs, &objp->clientid) && xdr_uint64_t(xdrs, &objp->sessionid);
}

bool_t xdr_stateid4(XDR *xdrs, stateid4 *objp) {
    return xdr_uint32_t(xdrs, &objp->seqid) && xdr_clientid4(xdrs, &objp->clientid) &&
           xdr_uint32_t(xdrs, &objp->StateIdentifier);
}

bool_t xdr_verifier4(XDR *xdrs, verifier4 *objp) {
    return xdr_uint64_t(xdrs, objp);
}

/* A count word read or written with its limit checked. */
static bool_t xdr_count(XDR *xdrs, u_int *count, u_int max) {
    u_int n = *count;
    if (xdrs->x_op == XDR_ENCODE && n > max)
        return FALSE;
    if (!xdr_u_int(xdrs, &n))
        return FALSE;
    if (n > max) {
        *count = 0;
        return FALSE;
    }
    *count = n;
    return TRUE;
}

/* Variable-length opaque in an inline buffer of at most max bytes; with
 * terminated, a zero byte is stored after the decoded bytes (the buffer
 * has room for max + 1). */
static bool_t xdr_inline_opaque(XDR *xdrs, u_int *len, char *buf, u_int max, bool_t terminated) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_count(xdrs, len, max))
        return FALSE;
    if (!xdr_opaque(xdrs, buf, *len)) {
        if (xdrs->x_op == XDR_DECODE)
            *len = 0;
        return FALSE;
    }
    if (terminated && xdrs->x_op == XDR_DECODE)
        buf[*len] = '\0';
    return TRUE;
}

bool_t xdr_nfs_fh4(XDR *xdrs, nfs_fh4 *objp) {
    return xdr_inline_opaque(xdrs, &objp->nfs_fh4_len, objp->nfs_fh4_val, NFS41_FH_MAX, FALSE);
}

bool_t xdr_bitmap4(XDR *xdrs, bitmap4 *objp) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_count(xdrs, &objp->bitmap4_len, NFS41_BITMAP_WORDS))
        return FALSE;
    for (u_int i = 0; i < objp->bitmap4_len; i++) {
        if (!xdr_uint32_t(xdrs, &objp->bitmap4_val[i])) {
            if (xdrs->x_op == XDR_DECODE)
                objp->bitmap4_len = 0;
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_attrlist4(XDR *xdrs, attrlist4 *objp) {
    return xdr_inline_opaque(xdrs, &objp->attrlist4_len, objp->attrlist4_val, NFS41_ATTRLIST_MAX,
                             FALSE);
}

bool_t xdr_linktext4(XDR *xdrs, linktext4 *objp) {
    return xdr_inline_opaque(xdrs, &objp->linktext4_len, objp->linktext4_val,
                             NFS41_LINKTEXT_SIZE - 1, TRUE);
}

bool_t xdr_client_owner4(XDR *xdrs, client_owner4 *objp) {
    return xdr_verifier4(xdrs, &objp->co_verifier) &&
           xdr_inline_opaque(xdrs, &objp->co_ownerid.co_ownerid_len,
                             objp->co_ownerid.co_ownerid_val, NFS41_TEXT_SIZE - 1, TRUE);
}

bool_t xdr_server_owner4(XDR *xdrs, server_owner4 *objp) {
    return xdr_uint64_t(xdrs, &objp->so_minor_id) &&
           xdr_inline_opaque(xdrs, &objp->so_major_id.so_major_id_len,
                             objp->so_major_id.so_major_id_val, NFS41_TEXT_SIZE - 1, TRUE);
}

bool_t xdr_server_scope4(XDR *xdrs, server_scope4 *objp) {
    return xdr_inline_opaque(xdrs, &objp->eir_server_scope_len, objp->eir_server_scope_val,
                             NFS41_TEXT_SIZE - 1, TRUE);
}

bool_t xdr_VixDiskLibNasPluginAllocType(XDR *xdrs, VixDiskLibNasPluginAllocType *objp) {
    int32_t value = (int32_t)*objp;
    if (!xdr_int32_t(xdrs, &value))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *objp = (VixDiskLibNasPluginAllocType)value;
    return TRUE;
}

/* none or one nfs_impl_id4 */
static bool_t xdr_impl_id_list(XDR *xdrs, u_int *len, nfs_impl_id4 *val) {
    if (xdrs->x_op == XDR_FREE) {
        if (*len > 0)
            xdr_nfs_impl_id4(xdrs, &val[0]);
        *len = 0;
        return TRUE;
    }
    return xdr_count(xdrs, len, 1) && (*len == 0 || xdr_nfs_impl_id4(xdrs, &val[0]));
}

bool_t xdr_client_impl_id4(XDR *xdrs, client_impl_id4 *objp) {
    return xdr_impl_id_list(xdrs, &objp->eia_client_impl_id_len, objp->eia_client_impl_id_val);
}

bool_t xdr_server_impl_id4(XDR *xdrs, server_impl_id4 *objp) {
    return xdr_impl_id_list(xdrs, &objp->eir_server_impl_id_len, objp->eir_server_impl_id_val);
}

/* One entry's own fields (its link is the list's business). */
static bool_t xdr_entry_fields(XDR *xdrs, entry4 *e) {
    return xdr_nfs_cookie4(xdrs, &e->cookie) && xdr_component4(xdrs, &e->name) &&
           xdr_fattr4(xdrs, &e->attrs);
}

static void free_entries(entry4 *e) {
    XDR x;
    x.x_op = XDR_FREE;
    while (e != NULL) {
        entry4 *next = e->nextentry;
        xdr_entry_fields(&x, e);
        free(e);
        e = next;
    }
}

/* The entries as "value follows" flags and values, the way the standard
 * optional-data chain encodes them; the entries decoded so far stay linked
 * when decoding fails, for the free direction to release. */
bool_t xdr_dirlist4(XDR *xdrs, dirlist4 *objp) {
    if (xdrs->x_op == XDR_FREE) {
        free_entries(objp->entries);
        objp->entries = NULL;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        u_int count = 0;
        for (entry4 *e = objp->entries; e != NULL; e = e->nextentry) {
            bool_t more = TRUE;
            if (++count > NFS41_DIRLIST_MAX_ENTRIES || !xdr_bool(xdrs, &more) ||
                !xdr_entry_fields(xdrs, e))
                return FALSE;
        }
        bool_t more = FALSE;
        return xdr_bool(xdrs, &more) && xdr_bool(xdrs, &objp->eof);
    }
    entry4 **tail = &objp->entries;
    for (u_int count = 0;; count++) {
        bool_t more;
        if (!xdr_bool(xdrs, &more))
            return FALSE;
        if (!more)
            break;
        if (count == NFS41_DIRLIST_MAX_ENTRIES)
            return FALSE;
        entry4 *e = (entry4 *)calloc(1, sizeof *e);
        if (e == NULL)
            return FALSE;
        *tail = e;
        tail = &e->nextentry;
        if (!xdr_entry_fields(xdrs, e))
            return FALSE;
    }
    return xdr_bool(xdrs, &objp->eof);
}

bool_t xdr_COMPOUND4args(XDR *xdrs, COMPOUND4args *objp) {
    u_int *len = &objp->argarray.argarray_len;
    if (xdrs->x_op == XDR_FREE) {
        xdr_utf8str_cs(xdrs, &objp->tag);
        for (u_int i = 0; i < *len && i < NFS41_COMPOUND_MAX_OPS; i++)
            xdr_nfs_argop4(xdrs, &objp->argarray.argarray_val[i]);
        *len = 0;
        return TRUE;
    }
    if (!xdr_utf8str_cs(xdrs, &objp->tag) || !xdr_uint32_t(xdrs, &objp->minorversion))
        return FALSE;
    u_int n = *len;
    if (!xdr_count(xdrs, &n, NFS41_COMPOUND_MAX_OPS))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *len = 0;
    for (u_int i = 0; i < n; i++) {
        /* Decoding: counted before it is decoded, so that the free
         * direction also reaches a partly decoded operation. */
        if (xdrs->x_op == XDR_DECODE)
            *len = i + 1;
        if (!xdr_nfs_argop4(xdrs, &objp->argarray.argarray_val[i]))
            return FALSE;
    }
    return TRUE;
}

static bool_t xdr_reply_tag(XDR *xdrs, utf8str_cs *tag) {
    return xdr_bytes(xdrs, &tag->utf8string_val, &tag->utf8string_len, NFS41_REPLY_TAG_MAX);
}

/* Reply results. Each result is a record of its own, sized to its
 * operation's arm: a reply of a few status-only results costs a few small
 * records, not 16 KB (the largest arm) apiece. The bytes before the arm and
 * the arm are cleared before decoding, except an attribute list's bytes:
 * the decoder writes as many of them as the list's length says, and
 * nothing reads beyond it. A reader reads only the arm of the record's own
 * operation; the record holds no other. */
#define RESULT_HEADER offsetof(nfs_resop4, nfs_resop4_u)
/* Every arm begins with a status: the record of an operation without an
 * arm (refused) still holds one. */
#define RESULT_MIN (RESULT_HEADER + sizeof(nfsstat4))

/* The record's size for op; 0 for an operation without an arm. */
static size_t result_size(int32_t op) {
    switch (op) {
#define NFS41_RESULT_SIZE(num, type, member)                                                       \
    case num:                                                                                      \
        return RESULT_HEADER + sizeof(type);
        NFS41_RESOP_ARMS(NFS41_RESULT_SIZE)
#undef NFS41_RESULT_SIZE
    default:
        return 0;
    }
}

/* Where a result of op holds the bytes of an attribute list, else 0. */
static size_t attribute_bytes_at(int32_t op) {
    switch (op) {
    case OP_GETATTR:
        return offsetof(
            nfs_resop4,
            nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes.attr_vals.attrlist4_val);
    case OP_VAAI_EXTENSION:
        return offsetof(nfs_resop4,
                        nfs_resop4_u.opvaai_extension.attributes.attr_vals.attrlist4_val);
    default:
        return 0;
    }
}

/* Room for a record of size bytes in the reply's space, else null. Under
 * AddressSanitizer the space is poisoned but for its records: reading past
 * the last record faults (past another, only into the padding after it). */
#define SPACE_ALIGN 16
static unsigned char *space_for(COMPOUND4res *objp, size_t size) {
    size_t used = objp->space_used;
    size_t taken = (size + SPACE_ALIGN - 1) & ~(size_t)(SPACE_ALIGN - 1);
    if (objp->space == NULL || taken > objp->space_size - used)
        return NULL;
    objp->space_used = (u_int)(used + taken);
    UNPOISON_MEMORY(objp->space + used, size);
    return objp->space + used;
}

static bool_t in_space(const COMPOUND4res *objp, const void *p) {
    const unsigned char *b = (const unsigned char *)p;
    return objp->space != NULL && b >= objp->space && b < objp->space + objp->space_size;
}

/* No record in the space any more: all of it is free again. */
static void release_space(COMPOUND4res *objp) {
    if (objp->space != NULL)
        POISON_MEMORY(objp->space, objp->space_size);
    objp->space_used = 0;
}

static nfs_resop4 *new_result(COMPOUND4res *objp, int32_t op, size_t size) {
    unsigned char *p = space_for(objp, size);
    if (p == NULL)
        p = (unsigned char *)malloc(size);
    if (p == NULL)
        return NULL;
    size_t skip = attribute_bytes_at(op);
    if (skip == 0 || skip + NFS41_ATTRLIST_MAX > size) {
        memset(p, 0, size);
    } else {
        memset(p, 0, skip);
        memset(p + skip + NFS41_ATTRLIST_MAX, 0, size - skip - NFS41_ATTRLIST_MAX);
    }
    return (nfs_resop4 *)p;
}

/* The arm of r's operation, the way xdr_nfs_resop4 decodes it. */
static bool_t decode_arm(XDR *xdrs, nfs_resop4 *r) {
    switch ((int32_t)r->resop) {
#define NFS41_DECODE_ARM(num, type, member)                                                        \
    case num:                                                                                      \
        return xdr_##type(xdrs, &r->nfs_resop4_u.member);
        NFS41_RESOP_ARMS(NFS41_DECODE_ARM)
#undef NFS41_DECODE_ARM
    default:
        return FALSE;
    }
}

/* One result into *slot, counted in *len as soon as its record exists, so
 * that the free direction also reaches a partly decoded result. Refuses
 * what xdr_nfs_resop4 refuses: an operation number missing or without an
 * arm, an arm that does not decode. */
static bool_t decode_result(XDR *xdrs, COMPOUND4res *objp, nfs_resop4 **slot, u_int *len) {
    nfs_opnum4 op = (nfs_opnum4)0;
    bool_t numbered = xdr_nfs_opnum4(xdrs, &op);
    size_t size = numbered ? result_size((int32_t)op) : 0;
    nfs_resop4 *r = new_result(objp, (int32_t)op, size != 0 ? size : RESULT_MIN);
    if (r == NULL)
        return FALSE;
    r->resop = op;
    *slot = r;
    (*len)++;
    return size != 0 && decode_arm(xdrs, r);
}

bool_t xdr_COMPOUND4res(XDR *xdrs, COMPOUND4res *objp) {
    u_int *len = &objp->resarray.resarray_len;
    nfs_resop4 **res = objp->resarray.resarray_val;
    if (xdrs->x_op == XDR_FREE) {
        xdr_utf8str_cs(xdrs, &objp->tag);
        for (u_int i = 0; i < *len && i < NFS41_COMPOUND_MAX_OPS; i++) {
            if (res[i] != NULL) {
                xdr_nfs_resop4(xdrs, res[i]);
                if (!in_space(objp, res[i]))
                    free(res[i]);
                res[i] = NULL;
            }
        }
        *len = 0;
        release_space(objp);
        return TRUE;
    }
    if (!xdr_nfsstat4(xdrs, &objp->status) || !xdr_reply_tag(xdrs, &objp->tag))
        return FALSE;
    u_int n = *len;
    if (!xdr_count(xdrs, &n, NFS41_COMPOUND_MAX_OPS))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        for (u_int i = 0; i < n; i++) {
            if (res[i] == NULL || !xdr_nfs_resop4(xdrs, res[i]))
                return FALSE;
        }
        return TRUE;
    }
    *len = 0;
    release_space(objp);
    for (u_int i = 0; i < n; i++) {
        if (!decode_result(xdrs, objp, &res[i], len))
            return FALSE;
    }
    return TRUE;
}
