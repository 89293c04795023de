/*
 * sim.reserved is updated only after the file work and its fstat have succeeded, and
 * offloadAllocationType combines that set with the stat it is given.
 */
#include "offload_core.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "fsops.h"

int offloadReserve(Simulator &sim, const FileRef &ref, struct stat &st) {
    int fd = sim.handles->open(ref, O_RDWR);
    if (fd < 0)
        return errno;
    int err = reserveWholeFile(fd);
    if (err == 0 && fstat(fd, &st) != 0)
        err = errno;
    close(fd);
    if (err == 0)
        sim.reserved.mark(st);
    return err;
}

int offloadCopy(Simulator &sim, int srcFd, const struct stat &srcSt, int dstFd) {
    if (int err = copyFile(srcFd, dstFd))
        return err;
    struct stat st;
    if (fstat(dstFd, &st) != 0)
        return errno;
    // Without forget, a target reserved earlier would still count as reserved after taking the
    // content of an unreserved source.
    if (sim.reserved.contains(srcSt))
        sim.reserved.mark(st);
    else
        sim.reserved.forget(st);
    return 0;
}

uint32_t offloadAllocationType(Simulator &sim, const struct stat &st) {
    return allocationType(st, sim.reserved.contains(st));
}
