/*
 * Finds files below an export's root descriptor one path component at a time and works on them:
 * attributes, copies, space reservation and the allocation type. openBeneath and statBeneath split
 * off the last name, walk the rest with openDirBeneath and close that directory descriptor before
 * they return. These two report failure as -1 with errno, while the copy and reservation functions
 * return the errno value itself, which errnoToNfs can translate. ReservedFiles is the one piece of
 * shared state, a locked set whose answer serves as the second argument of allocationType.
 */
#include "fsops.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

/* Splits "a/b/c" into its directory part and last name. */
void splitLast(const std::string &rel, std::string &dir, std::string &last) {
    // "a/b/c" gives "a/b" and "c"; a bare "c" gives an empty directory part, which openDirBeneath
    // takes as the root itself.
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        last = rel;
    } else {
        dir = rel.substr(0, slash);
        last = rel.substr(slash + 1);
    }
}

/* Opens the directory rel below rootFd, component by component. */
int openDirBeneath(int rootFd, const std::string &rel) {
    // Starting from a fresh descriptor of the root lets the loop close cur at each step without
    // closing the caller's rootFd. An empty rel skips the loop and returns this descriptor.
    int cur = openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (cur >= 0 && start < rel.size()) {
        size_t slash = rel.find('/', start);
        std::string comp = rel.substr(start, slash == std::string::npos ? slash : slash - start);
        start = slash == std::string::npos ? rel.size() : slash + 1;
        // O_DIRECTORY is what turns a symbolic link away, since O_PATH with O_NOFOLLOW alone would
        // open the link itself. The component goes to openat as it stands, so rel must already be
        // free of ".."; joinRel resolves that.
        int next = openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may overwrite errno, so the value from openat is put back. When next is -1 the
        // loop ends and the caller gets -1 with no descriptor left open.
        int saved = errno;
        close(cur);
        errno = saved;
        cur = next;
    }
    return cur;
}

nfstime3 toTime(const struct timespec &ts) {
    nfstime3 t;
    t.seconds = (uint32)ts.tv_sec;
    t.nseconds = (uint32)ts.tv_nsec;
    return t;
}

ftype3 toType(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return NF3DIR;
    case S_IFBLK:
        return NF3BLK;
    case S_IFCHR:
        return NF3CHR;
    case S_IFLNK:
        return NF3LNK;
    case S_IFSOCK:
        return NF3SOCK;
    case S_IFIFO:
        return NF3FIFO;
    default:
        return NF3REG;
    }
}

// pwrite may take fewer bytes than asked, so buffer, count and offset advance together until
// nothing is left. Returns 0 or an errno.
int writeAll(int fd, const char *buf, size_t n, off_t off) {
    while (n > 0) {
        ssize_t w = pwrite(fd, buf, n, off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        buf += w;
        n -= (size_t)w;
        off += w;
    }
    return 0;
}

constexpr size_t COPY_BUFFER = 1 << 20;

/* Copies [from, to) of src into dst at the same offsets: inside the kernel
 * where it can, else through buf (allocated, not cleared, on first use). */
int copyRange(int src, int dst, off_t from, off_t to, std::unique_ptr<char[]> &buf) {
    // from advances after each partial copy, so when the kernel route gives up, the buffer loop
    // below continues at the first byte not yet copied.
    while (from < to) {
        loff_t in = from, out = from;
        ssize_t n = copy_file_range(src, &in, dst, &out, (size_t)(to - from), 0);
        if (n > 0) {
            from += n;
            continue;
        }
        if (n == 0)
            return 0; /* the end of the source */
        if (errno == EINTR)
            continue;
        // These four say that the kernel cannot copy between this pair of files, so the buffer
        // takes over. Others, such as ENOSPC, are real failures and end the copy.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return errno;
        break;
    }
    if (from < to && !buf)
        buf.reset(new char[COPY_BUFFER]);
    while (from < to) {
        size_t want = (size_t)std::min<off_t>(to - from, (off_t)COPY_BUFFER);
        ssize_t r = pread(src, buf.get(), want, from);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (r == 0)
            break;
        if (int err = writeAll(dst, buf.get(), (size_t)r, from))
            return err;
        from += r;
    }
    return 0;
}

} // namespace

int openBeneath(int rootFd, const std::string &rel, int flags) {
    if (rel.empty())
        return openat(rootFd, ".", flags | O_CLOEXEC);
    std::string dir, last;
    splitLast(rel, dir, last);
    int d = openDirBeneath(rootFd, dir);
    if (d < 0)
        return -1;
    // No mode is passed, so flags must not ask for a file to be created.
    int fd = openat(d, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    close(d);
    errno = saved;
    return fd;
}

int statBeneath(int rootFd, const std::string &rel, struct stat &st) {
    if (rel.empty())
        return fstat(rootFd, &st);
    std::string dir, last;
    splitLast(rel, dir, last);
    int d = openDirBeneath(rootFd, dir);
    if (d < 0)
        return -1;
    int rc = fstatat(d, last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    int saved = errno;
    close(d);
    errno = saved;
    return rc;
}

bool validName(const std::string &name) {
    return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// "a/b" with ".." gives "a", "a" with ".." gives "", and "" with ".." stays "", so a name cannot
// climb above the export.
std::string joinRel(const std::string &rel, const std::string &name) {
    if (name == ".")
        return rel;
    if (name == "..") {
        size_t slash = rel.rfind('/');
        return slash == std::string::npos ? std::string() : rel.substr(0, slash);
    }
    return rel.empty() ? name : rel + "/" + name;
}

fattr3 toFattr3(const struct stat &st) {
    fattr3 a;
    memset(&a, 0, sizeof a);
    a.type = toType(st.st_mode);
    a.mode = (mode3)(st.st_mode & 07777);
    a.nlink = (uint32)st.st_nlink;
    a.uid = (uid3)st.st_uid;
    a.gid = (gid3)st.st_gid;
    a.size = (size3)st.st_size;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes used.
    a.used = (size3)st.st_blocks * 512;
    a.rdev.specdata1 = major(st.st_rdev);
    a.rdev.specdata2 = minor(st.st_rdev);
    a.fsid = (uint64)st.st_dev;
    a.fileid = (fileid3)st.st_ino;
    a.atime = toTime(st.st_atim);
    a.mtime = toTime(st.st_mtim);
    a.ctime = toTime(st.st_ctim);
    return a;
}

nfsstat3 errnoToNfs(int err) {
    switch (err) {
    case ENOENT:
        return NFS3ERR_NOENT;
    case EPERM:
        return NFS3ERR_PERM;
    case EACCES:
        return NFS3ERR_ACCES;
    case EEXIST:
        return NFS3ERR_EXIST;
    case EXDEV:
        return NFS3ERR_XDEV;
    case ENOTDIR:
    case ELOOP: /* a symbolic link where a directory was needed */
        return NFS3ERR_NOTDIR;
    case EISDIR:
        return NFS3ERR_ISDIR;
    case EINVAL:
        return NFS3ERR_INVAL;
    case EFBIG:
        return NFS3ERR_FBIG;
    case ENOSPC:
        return NFS3ERR_NOSPC;
    case EROFS:
        return NFS3ERR_ROFS;
    case ENAMETOOLONG:
        return NFS3ERR_NAMETOOLONG;
    case EDQUOT:
        return NFS3ERR_DQUOT;
    case EOPNOTSUPP:
        return NFS3ERR_NOTSUPP;
    default:
        return NFS3ERR_IO;
    }
}

int copyFile(int srcFd, int dstFd) {
    if (ioctl(dstFd, FICLONE, srcFd) == 0)
        return 0;
    struct stat st;
    if (fstat(srcFd, &st) != 0)
        return errno;
    std::unique_ptr<char[]> buf;
    off_t size = st.st_size;
    off_t pos = 0;
    // With data at 0..8191, a hole up to 65535 and data to the end at 102400, the first round
    // copies [0, 8192) and the second [65536, 102400). Skipped ranges are never written, so they
    // read as zeros only if dstFd held no data there before.
    while (pos < size) {
        off_t data = lseek(srcFd, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; /* only a hole up to the end */
            /* No SEEK_DATA here: copy everything that is left. */
            if (int err = copyRange(srcFd, dstFd, pos, size, buf))
                return err;
            break;
        }
        off_t hole = lseek(srcFd, data, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        if (int err = copyRange(srcFd, dstFd, data, hole, buf))
            return err;
        pos = hole;
    }
    // A hole at the end has had nothing written, so the length must be set here. This also cuts
    // off what was copied past size if the source grew meanwhile.
    if (ftruncate(dstFd, size) != 0)
        return errno;
    return 0;
}

int reserveWholeFile(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    // fallocate refuses a length of zero with EINVAL, and an empty file needs no space.
    if (st.st_size == 0)
        return 0;
    if (fallocate(fd, 0, 0, st.st_size) == 0)
        return 0;
    if (errno != EOPNOTSUPP)
        return errno;
    // Unlike fallocate, this returns the error number directly instead of setting errno.
    return posix_fallocate(fd, 0, st.st_size);
}

void ReservedFiles::mark(const struct stat &st) {
    std::lock_guard<std::mutex> g(lock_);
    files_.insert({st.st_dev, st.st_ino});
}

// A file system may give a deleted file's inode number to a new file, which would then count as
// reserved if the old entry were still here.
void ReservedFiles::forget(const struct stat &st) {
    std::lock_guard<std::mutex> g(lock_);
    files_.erase({st.st_dev, st.st_ino});
}

bool ReservedFiles::contains(const struct stat &st) const {
    std::lock_guard<std::mutex> g(lock_);
    return files_.count({st.st_dev, st.st_ino}) != 0;
}

uint32_t allocationType(const struct stat &st, bool reserved) {
    // Holes are tested first, so a reserved mark cannot hide them. A 1048576-byte file with 2040
    // blocks has 1044480 bytes allocated and is THIN; with 2048 blocks, reserved decides. An empty
    // file is never THIN.
    if ((off_t)st.st_blocks * 512 < st.st_size)
        return 2; /* THIN */
    return reserved ? 1 /* LZT */ : 0 /* EZT */;
}
