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
 * table, carries another array ID, or its path now names another inode. */
#ifndef VELTRA_ARRAY_HANDLES_H
#define VELTRA_ARRAY_HANDLES_H

#include <stdint.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

constexpr size_t HANDLE_LEN = 39;
constexpr uint8_t HANDLE_FORMAT = 0x01;

struct Export {
    std::string path; /* what clients mount, e.g. /ds1 */
    std::string dir;  /* the real directory */
    int rootFd = -1;  /* O_PATH descriptor of dir */
};

/* A file as the simulator finds it: export and path below it ("" = root). */
struct FileRef {
    size_t exportIndex = 0;
    std::string rel;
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
    /* Finds the file of a handle; on Ok fills ref and its lstat in st. */
    HandleCheck resolve(const std::string &handle, FileRef &ref, struct stat &st);

  private:
    uint64_t arrayId_;
    std::vector<Export> exports_;
    std::mutex lock_;
    std::unordered_map<std::string, FileRef> known_;
};

#endif
