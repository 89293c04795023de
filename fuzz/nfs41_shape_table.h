/* The NFSv4.1 records the shapes target round-trips, in the order of the
 * selector byte that starts each of its inputs (shared with the seed
 * generator, which writes that byte). */
#ifndef VELTRA_FUZZ_NFS41_SHAPE_TABLE_H
#define VELTRA_FUZZ_NFS41_SHAPE_TABLE_H

#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "vaai_utils.h"

struct Nfs41Shape {
    const char *name;
    xdrproc_t proc;
    size_t size;
    /* The bytes a decode may have written, from the start of the record. */
    size_t (*written)(const void *obj, size_t size);
};

inline size_t whole_record(const void *, size_t size) {
    return size;
}

/* A request's record is megabytes; a decode writes its head and the
 * operations it counted. */
inline size_t counted_operations(const void *obj, size_t) {
    const COMPOUND4args *a = (const COMPOUND4args *)obj;
    u_int n = std::min<u_int>(a->argarray.argarray_len, NFS41_COMPOUND_MAX_OPS);
    return offsetof(COMPOUND4args, argarray.argarray_val) + n * sizeof(nfs_argop4);
}

// clang-format off
#define NFS41_SHAPE(type) {#type, XDRPROC(xdr_##type), sizeof(type), whole_record}
inline const Nfs41Shape kNfs41Shapes[] = {
    NFS41_SHAPE(clientid4), NFS41_SHAPE(sessionid4), NFS41_SHAPE(stateid4),
    NFS41_SHAPE(verifier4), NFS41_SHAPE(nfs_fh4), NFS41_SHAPE(bitmap4), NFS41_SHAPE(attrlist4),
    NFS41_SHAPE(linktext4), NFS41_SHAPE(client_owner4), NFS41_SHAPE(server_owner4),
    NFS41_SHAPE(server_scope4), NFS41_SHAPE(dirlist4), NFS41_SHAPE(client_impl_id4),
    NFS41_SHAPE(server_impl_id4), NFS41_SHAPE(fattr4), NFS41_SHAPE(COMPOUND4res),
    NFS41_SHAPE(VixDiskLibNasPluginAllocType),
    {"COMPOUND4args", XDRPROC(xdr_COMPOUND4args), sizeof(COMPOUND4args), counted_operations},
};
#undef NFS41_SHAPE
// clang-format on

/* The selector byte of a type, by its name; -1 for none. */
inline int nfs41_shape_index(const char *name) {
    for (size_t i = 0; i < std::size(kNfs41Shapes); i++) {
        if (strcmp(kNfs41Shapes[i].name, name) == 0)
            return (int)i;
    }
    return -1;
}

#endif
