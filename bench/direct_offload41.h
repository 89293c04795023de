/* The baseline of the NFSv4.1 primitives: on a session of the minimal
 * NFSv4.1 client, the very COMPOUND the plug-in sends for each primitive
 * (SEQUENCE, the walk from the server's root, the vendor operation; for
 * the clone also SAVEFH, OPEN, GETFH and CLOSE), with the reply's status
 * checked and, for the extended stat, the allocation type read. Paths are
 * below the export, exportName its first component (ds1), version the
 * vendor operation's text. */
#ifndef VELTRA_BENCH_DIRECT_OFFLOAD41_H
#define VELTRA_BENCH_DIRECT_OFFLOAD41_H

#include <stdint.h>

#include <string>

#include "direct_client41.h"

struct Offload41Target {
    std::string exportName;
    std::string version;
};

bool direct41_statx(DirectClient41 &c, const Offload41Target &t, const char *path,
                    uint32_t *allocType);
bool direct41_reserve(DirectClient41 &c, const Offload41Target &t, const char *path);
/* Within one folder: the target created by OPEN and closed again. */
bool direct41_clone(DirectClient41 &c, const Offload41Target &t, const char *src, const char *dst);
bool direct41_support(DirectClient41 &c, const Offload41Target &t);

#endif
