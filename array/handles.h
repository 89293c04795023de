/* NFSv3 file handles of this array and the exports they point into.
 *
 * Every handle is exactly 39 bytes:
 *   [0]      format byte 0x01
 *   [1..8]   the array ID, little-endian (two simulators with different IDs
 *            are two arrays)
 *   [9]      export index
 *   [10..17] inode number, little-endian
 *   [18..25] device number, little-endian
 *   [26..34] zero
 *   [35..38] FNV-1a checksum of bytes 0..34, little-endian
 * The table remembers, per handle given out, the path below the export so
 * the file can be found again; a handle is stale when it is not in the
 * table, carries another array ID, or its path now names another inode.
 *
 * The table also keeps an O_PATH descriptor of every directory it handed
 * out (up to MAX_DIR_FDS), so that a handle is checked with one lstat per
 * path component relative to those descriptors instead of a walk from the
 * export root, and a name is looked up in a directory without walking to
 * it again. The answer is the walk's: the check proves that each component
 * still names the inode it named, and anything else falls back to the walk
 * (symbolic links are followed by neither). */
#ifndef VELTRA_ARRAY_HANDLES_H
#define VELTRA_ARRAY_HANDLES_H

#include <stdint.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

constexpr size_t HANDLE_LEN = 39;
constexpr uint8_t HANDLE_FORMAT = 0x01;
/* Directory descriptors the table keeps open at most. */
constexpr size_t MAX_DIR_FDS = 1024;

struct Export {
    std::string path; /* what clients mount, e.g. /ds1 */
    std::string dir;  /* the real directory */
    int rootFd = -1;  /* O_PATH descriptor of dir */
};

/* What the table knows of one handle; never changed or freed while the
 * table lives, so it is read without a lock. */
struct HandleNode {
    size_t exportIndex = 0;
    std::string rel;                    /* "" = the export root */
    std::string name;                   /* the last component of rel */
    const HandleNode *parent = nullptr; /* its directory's node, when known */
    uint64_t ino = 0, dev = 0;
    int dirFd = -1; /* O_PATH of the directory itself (directories only) */
};

/* A file as the simulator finds it: export and path below it ("" = root),
 * and its node when it came from a handle. */
struct FileRef {
    size_t exportIndex = 0;
    std::string rel;
    const HandleNode *node = nullptr;
};

enum class HandleCheck { Ok, BadHandle, Stale };

class HandleTable {
  public:
    HandleTable(uint64_t arrayId, std::vector<Export> exports);
    ~HandleTable();
    HandleTable(const HandleTable &) = delete;
    HandleTable &operator=(const HandleTable &) = delete;

    uint64_t arrayId() const { return arrayId_; }
    const std::vector<Export> &exports() const { return exports_; }
    /* Index of the export mounted as path, or -1. */
    int findExport(const std::string &path) const;

    /* The handle of ref (whose current attributes are st), remembered. */
    std::string make(const FileRef &ref, const struct stat &st);
    /* Finds the file of a handle; on Ok fills ref (with its node) and its
     * lstat in st. */
    HandleCheck resolve(const std::string &handle, FileRef &ref, struct stat &st);

    /* lstat of name in the directory dir (a resolved ref), as a walk to
     * dir's path and name would find it. -1 with errno. */
    int statIn(const FileRef &dir, const std::string &name, struct stat &st) const;
    /* Opens the file of a resolved ref with flags (the last component not
     * followed when it is a link), as openBeneath of its path would.
     * -1 with errno. */
    int open(const FileRef &ref, int flags) const;

  private:
    uint64_t arrayId_;
    std::vector<Export> exports_;
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, const HandleNode *> known_;
    /* Directory nodes by export and path, for the parent of a new node. */
    std::unordered_map<std::string, const HandleNode *> dirs_;
    std::deque<std::unique_ptr<HandleNode>> nodes_; /* every node ever made */
    size_t dirFds_ = 0;

    const HandleNode *addNode(const FileRef &ref, const struct stat &st);
    /* True when node's path still names node's inode, proved through the
     * kept descriptors; fills st with the node's lstat. False: unknown. */
    bool stillNamed(const HandleNode &node, struct stat &st) const;
};

#endif
