/* The NFSv4.1 types that the plug-in holds in shapes of its own: integers
 * for the identifiers, inline buffers with fixed capacities for handles,
 * bitmaps, attribute lists and texts, at most one implementation ID, and
 * COMPOUND records with room for 128 operations. Their XDR routines
 * (nfs41_shapes.c) produce the standard bytes and refuse, on encoding and
 * on decoding, a length beyond a capacity.
 *
 * nfs41_prot.x names these types without defining them; the generated
 * nfs41_prot.h includes this header at three places, each time after the
 * generated types that the next part needs. Include nfs41_prot.h, not this
 * file. */

#ifndef NFS41_SHAPES_H
#define NFS41_SHAPES_H

#include <rpc/rpc.h>
#include <stdint.h>

#include "vixDiskLibNasPlugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacities (the number of bytes or words a value may have). */
#define NFS41_FH_MAX 128            /* nfs_fh4 */
#define NFS41_BITMAP_WORDS 32       /* bitmap4 */
#define NFS41_ATTRLIST_MAX 16384    /* attrlist4 */
#define NFS41_LINKTEXT_SIZE 8192    /* linktext4: 8191 bytes and a zero byte */
#define NFS41_TEXT_SIZE 1025        /* owner, major ID, scope: 1024 bytes and a zero byte */
#define NFS41_COMPOUND_MAX_OPS 128  /* operations of a request, results of a reply */
#define NFS41_REPLY_TAG_MAX 1024    /* the tag a reply echoes */
#define NFS41_DIRLIST_MAX_ENTRIES 8 /* entries of a directory listing */

/* The 64-bit client ID as its two halves, the high one first. */
struct clientid4 {
    uint32_t server_verifier;
    uint32_t clientid;
};
typedef struct clientid4 clientid4;

/* The 16-byte session ID as a client ID and a 64-bit number. */
struct sessionid4 {
    clientid4 clientid;
    uint64_t sessionid;
};
typedef struct sessionid4 sessionid4;

/* The sequence ID, then the 12 bytes of "other" as three 32-bit words. */
struct stateid4 {
    uint32_t seqid;
    clientid4 clientid;
    uint32_t StateIdentifier;
};
typedef struct stateid4 stateid4;

/* The 8-byte verifier as one big-endian 64-bit number. */
typedef uint64_t verifier4;

struct nfs_fh4 {
    u_int nfs_fh4_len;
    char nfs_fh4_val[NFS41_FH_MAX];
};
typedef struct nfs_fh4 nfs_fh4;

struct bitmap4 {
    u_int bitmap4_len;
    uint32_t bitmap4_val[NFS41_BITMAP_WORDS];
};
typedef struct bitmap4 bitmap4;

struct attrlist4 {
    u_int attrlist4_len;
    char attrlist4_val[NFS41_ATTRLIST_MAX];
};
typedef struct attrlist4 attrlist4;

struct linktext4 {
    u_int linktext4_len;
    char linktext4_val[NFS41_LINKTEXT_SIZE];
};
typedef struct linktext4 linktext4;

struct client_owner4 {
    verifier4 co_verifier;
    struct {
        u_int co_ownerid_len;
        char co_ownerid_val[NFS41_TEXT_SIZE];
    } co_ownerid;
};
typedef struct client_owner4 client_owner4;

struct server_owner4 {
    uint64_t so_minor_id;
    struct {
        u_int so_major_id_len;
        char so_major_id_val[NFS41_TEXT_SIZE];
    } so_major_id;
};
typedef struct server_owner4 server_owner4;

/* eir_server_scope of EXCHANGE_ID4resok. */
struct server_scope4 {
    u_int eir_server_scope_len;
    char eir_server_scope_val[NFS41_TEXT_SIZE];
};
typedef struct server_scope4 server_scope4;

/* A directory listing: the standard record, read without recursion. */
struct entry4;
struct dirlist4 {
    struct entry4 *entries;
    bool_t eof;
};
typedef struct dirlist4 dirlist4;

bool_t xdr_clientid4(XDR *xdrs, clientid4 *objp);
bool_t xdr_sessionid4(XDR *xdrs, sessionid4 *objp);
bool_t xdr_stateid4(XDR *xdrs, stateid4 *objp);
bool_t xdr_verifier4(XDR *xdrs, verifier4 *objp);
bool_t xdr_nfs_fh4(XDR *xdrs, nfs_fh4 *objp);
bool_t xdr_bitmap4(XDR *xdrs, bitmap4 *objp);
bool_t xdr_attrlist4(XDR *xdrs, attrlist4 *objp);
bool_t xdr_linktext4(XDR *xdrs, linktext4 *objp);
bool_t xdr_client_owner4(XDR *xdrs, client_owner4 *objp);
bool_t xdr_server_owner4(XDR *xdrs, server_owner4 *objp);
bool_t xdr_server_scope4(XDR *xdrs, server_scope4 *objp);
bool_t xdr_dirlist4(XDR *xdrs, dirlist4 *objp);
/* The allocation type of the vendor result, as the host's 32-bit type. */
bool_t xdr_VixDiskLibNasPluginAllocType(XDR *xdrs, VixDiskLibNasPluginAllocType *objp);

#ifdef __cplusplus
}
#endif

#endif /* NFS41_SHAPES_H */

/* ---- after nfs_impl_id4 ---- */
#if defined(NFS41_SHAPES_IMPL_ID) && !defined(NFS41_SHAPES_IMPL_ID_DONE)
#define NFS41_SHAPES_IMPL_ID_DONE

#ifdef __cplusplus
extern "C" {
#endif

/* eia_client_impl_id of EXCHANGE_ID4args: none or one. */
struct client_impl_id4 {
    u_int eia_client_impl_id_len;
    nfs_impl_id4 eia_client_impl_id_val[1];
};
typedef struct client_impl_id4 client_impl_id4;

/* eir_server_impl_id of EXCHANGE_ID4resok: none or one. */
struct server_impl_id4 {
    u_int eir_server_impl_id_len;
    nfs_impl_id4 eir_server_impl_id_val[1];
};
typedef struct server_impl_id4 server_impl_id4;

bool_t xdr_client_impl_id4(XDR *xdrs, client_impl_id4 *objp);
bool_t xdr_server_impl_id4(XDR *xdrs, server_impl_id4 *objp);

#ifdef __cplusplus
}
#endif

#endif /* NFS41_SHAPES_IMPL_ID */

/* ---- after nfs_argop4 and nfs_resop4 ---- */
#if defined(NFS41_SHAPES_COMPOUND) && !defined(NFS41_SHAPES_COMPOUND_DONE)
#define NFS41_SHAPES_COMPOUND_DONE

#ifdef __cplusplus
extern "C" {
#endif

/* A request: its operations held inline (a few megabytes in all). */
struct COMPOUND4args {
    utf8str_cs tag;
    uint32_t minorversion;
    struct {
        u_int argarray_len;
        nfs_argop4 argarray_val[NFS41_COMPOUND_MAX_OPS];
    } argarray;
};
typedef struct COMPOUND4args COMPOUND4args;

/* A reply: one record per result, as large as its operation's arm (the
 * decoder's records hold no other arm: read a result through the arm its
 * resop names). The records are placed one after the other in space while
 * they fit, and allocated one by one beyond it or when there is no space.
 * The XDR free direction releases everything the decoder allocated, inside
 * each result too, and the records it allocated. */
struct COMPOUND4res {
    nfsstat4 status;
    utf8str_cs tag;
    struct {
        u_int resarray_len;
        nfs_resop4 *resarray_val[NFS41_COMPOUND_MAX_OPS];
    } resarray;
    /* Not on the wire: the requester's storage for the records (16-byte
     * aligned; null: none), its size and the bytes the decoder has used. */
    unsigned char *space;
    u_int space_size;
    u_int space_used;
};
typedef struct COMPOUND4res COMPOUND4res;

bool_t xdr_COMPOUND4args(XDR *xdrs, COMPOUND4args *objp);
bool_t xdr_COMPOUND4res(XDR *xdrs, COMPOUND4res *objp);

#ifdef __cplusplus
}
#endif

#endif /* NFS41_SHAPES_COMPOUND */
