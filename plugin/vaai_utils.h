/* Protocol-level operations of both NFS versions, for the dispatch. */
#ifndef VAAI_UTILS_H
#define VAAI_UTILS_H

#include "compound41.h"
#include "paths.h"
#include "host_identity.h"
#include "nfs3_ops.h"
#include "nfs41_ops.h"
#include "pluginInt.h"

#endif
