/* File-system work behind the procedures: walking below an export without
 * following symbolic links, attributes, clone copies, space reservation and
 * the allocation type. */
#ifndef VELTRA_ARRAY_FSOPS_H
#define VELTRA_ARRAY_FSOPS_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "nfs_prot.h"

/* Opens rel ("" = the root itself, else components joined by "/") below
 * rootFd. Every component is opened with O_NOFOLLOW, so no symbolic link is
 * followed anywhere on the way; intermediate components must be
 * directories. flags apply to the last component. Returns -1 with errno. */
int openBeneath(int rootFd, const std::string &rel, int flags);

/* lstat of rel below rootFd, under the same rules. */
int statBeneath(int rootFd, const std::string &rel, struct stat &st);

/* A valid single path component for LOOKUP and create: not empty, no "/",
 * no NUL, at most 255 bytes. */
bool validName(const std::string &name);

/* rel joined with name; ".." stops at the export root, "." stays. */
std::string joinRel(const std::string &rel, const std::string &name);

fattr3 toFattr3(const struct stat &st);

/* nfsstat3 for an errno. */
nfsstat3 errnoToNfs(int err);

/* Copies srcFd into dstFd: a reflink (FICLONE) where the file system allows,
 * else a copy of the data regions only, so holes stay holes. Returns 0 or an
 * errno. */
int copyFile(int srcFd, int dstFd);

/* Allocates the whole of fd's current size. Returns 0 or an errno. */
int reserveWholeFile(int fd);

/* Files whose space was allocated by a space reservation, by device and
 * inode (kept in memory for the life of the simulator). */
class ReservedFiles {
  public:
    void mark(const struct stat &st);
    void forget(const struct stat &st);
    bool contains(const struct stat &st) const;

  private:
    mutable std::mutex lock_;
    std::set<std::pair<dev_t, ino_t>> files_;
};

/* The allocation type rule:
 *   THIN (2) while the file has holes, i.e. allocated bytes
 *            (st_blocks * 512) < st_size;
 *   else LZT (1) when its space was allocated by a space reservation
 *            (or it is a clone of such a file);
 *   else EZT (0): fully written.
 * A fault rule "alloctype N" overrides the answer (UNKNOWN is 0xFFFFFFFF). */
uint32_t allocationType(const struct stat &st, bool reserved);

#endif
