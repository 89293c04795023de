/* The LOOKUP walk behind veltra_lookupfh, which also tells where it
 * stopped: the clone needs to know whether only its target was missing. */
#ifndef LOOKUP_WALK_H
#define LOOKUP_WALK_H

#include "host_identity.h"
#include "nfs3_ops.h"

struct lookup_failure {
    int component; /* index of the component whose LOOKUP failed */
    bool last;     /* that component was the last of the path */
};

ret_code_t lookup_walk(const char *pathName, bool_t create, nfs_fh3 *fh, fattr3 *attributes,
                       CLIENT *nfs_client_hdl, fhandle3 rootFH, bool_t guarded,
                       lookup_failure *failure);

/* GETATTR of a handle (the walk's fallback when a LOOKUP leaves the
 * attributes out), its failures reported like those of a LOOKUP. */
ret_code_t getattr_of(const char *pathName, nfs_fh3 object, CLIENT *nfs_client_hdl,
                      fattr3 *attributes);

#endif
