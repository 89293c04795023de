/* A temporary directory to export from the simulator, filled by the test:
 * ordinary files, directories, sparse files and symbolic links. Removed,
 * with everything in it, by the destructor. Failures throw
 * std::runtime_error (GoogleTest reports them as test failures). */
#ifndef VELTRA_TEST_EXPORT_DIR_H
#define VELTRA_TEST_EXPORT_DIR_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

/* mkdtemp under $TMPDIR (or /tmp) with the given name prefix. */
std::string makeTempDir(const std::string &prefix);
/* rm -rf without following symbolic links. */
void removeTree(const std::string &path);

class ExportDir {
  public:
    ExportDir();
    ~ExportDir();
    ExportDir(const ExportDir &) = delete;
    ExportDir &operator=(const ExportDir &) = delete;

    const std::string &path() const { return path_; }
    /* Absolute path of rel inside the directory. */
    std::string at(const std::string &rel) const;

    /* Creates rel and its missing parents. */
    void mkdirs(const std::string &rel) const;
    /* Writes a file (parents created) with the given content. */
    void writeFile(const std::string &rel, const std::string &content) const;
    /* A sparse file of size bytes: only the chunks {offset, bytes} are
     * written, the rest are holes. */
    void writeSparseFile(const std::string &rel, off_t size,
                         const std::vector<std::pair<off_t, std::string>> &chunks) const;
    void symlink(const std::string &target, const std::string &rel) const;

    std::string readFile(const std::string &rel) const;
    struct stat lstat(const std::string &rel) const;
    bool exists(const std::string &rel) const;

  private:
    std::string path_;
};

#endif
