/* The file work behind the vendor extension of both NFS versions: space
 * reservation, the copy of a clone, and the allocation type reported for
 * a file (see allocationType in fsops.h). Errors are errnos, which each
 * protocol turns into its own statuses. */
#ifndef VELTRA_ARRAY_OFFLOAD_CORE_H
#define VELTRA_ARRAY_OFFLOAD_CORE_H

#include <stdint.h>
#include <sys/stat.h>

#include "simulator.h"

/* Allocates the whole of a regular file and remembers that it was
 * reserved; st is its state afterwards. */
int offloadReserve(Simulator &sim, const FileRef &ref, struct stat &st);

/* Copies srcFd (whose state is srcSt) into the empty file dstFd, keeping
 * holes; the copy counts as reserved when the source does. */
int offloadCopy(Simulator &sim, int srcFd, const struct stat &srcSt, int dstFd);

/* The allocation type the vendor reply reports for a file. */
uint32_t offloadAllocationType(Simulator &sim, const struct stat &st);

#endif
