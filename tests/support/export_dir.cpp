/*
 * Makes a uniquely named directory and fills it with files, sparse files, directories and links
 * for a test, then deletes the tree when the ExportDir goes away. The creating methods first pass
 * the parent of their relative path to mkdirs, so a test may create entries in any order.
 * writeFile is a sparse write with one chunk at offset 0. Failing system calls turn into
 * exceptions through fail, except in removal, which goes on past errors, and in exists, which
 * answers false.
 */
#include "export_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace {

// Takes the reason from errno, so it belongs after a failed system call.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Returning 0 keeps nftw walking, so one entry that cannot be removed does not stop the removal of
// the others.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// "a/b/c" gives "a/b"; a name without a slash gives "", for which mkdirs creates nothing.
std::string parentOf(const std::string &rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// pwrite may take fewer bytes than asked, so the loop goes on from what was written. Closes fd
// before throwing, since the caller has no cleanup of its own.
void writeAt(int fd, const std::string &data, off_t off, const std::string &name) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = pwrite(fd, data.data() + done, data.size() - done, off + (off_t)done);
        if (w < 0) {
            close(fd);
            fail("write " + name);
        }
        done += (size_t)w;
    }
}

} // namespace

std::string makeTempDir(const std::string &prefix) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer with its own
    // terminating NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        fail("mkdtemp " + tmpl);
    return buf.data();
}

void removeTree(const std::string &path) {
    // FTW_DEPTH visits a directory after its contents, when remove can delete it because it is
    // empty. FTW_PHYS reports a symbolic link itself, so what it points to stays.
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

ExportDir::ExportDir() : path_(makeTempDir("veltra-export-")) {}

ExportDir::~ExportDir() {
    removeTree(path_);
}

std::string ExportDir::at(const std::string &rel) const {
    return path_ + "/" + rel;
}

void ExportDir::mkdirs(const std::string &rel) const {
    std::string cur = path_;
    size_t start = 0;
    while (start < rel.size()) {
        size_t slash = rel.find('/', start);
        // With no further slash the count is npos, which takes the rest of rel. "a//b/" gives "a",
        // "" and "b"; the empty component is skipped below.
        std::string comp = rel.substr(start, slash == std::string::npos ? slash : slash - start);
        start = slash == std::string::npos ? rel.size() : slash + 1;
        if (comp.empty())
            continue;
        cur += "/" + comp;
        // A component that exists already is accepted, which lets several files share their
        // parents.
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir " + cur);
    }
}

void ExportDir::writeFile(const std::string &rel, const std::string &content) const {
    writeSparseFile(rel, (off_t)content.size(), {{0, content}});
}

void ExportDir::writeSparseFile(const std::string &rel, off_t size,
                                const std::vector<std::pair<off_t, std::string>> &chunks) const {
    mkdirs(parentOf(rel));
    std::string p = at(rel);
    // O_TRUNC drops the content of an earlier file of that name, so ranges outside the chunks read
    // as zeros and not as old data.
    int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("create " + p);
    for (const auto &[off, data] : chunks)
        writeAt(fd, data, off, p);
    // Sets the final length after the chunks: a size past the last chunk leaves a hole at the end,
    // a smaller one cuts the data off.
    if (ftruncate(fd, size) != 0) {
        close(fd);
        fail("truncate " + p);
    }
    if (fsync(fd) != 0) {
        close(fd);
        fail("fsync " + p);
    }
    close(fd);
}

void ExportDir::symlink(const std::string &target, const std::string &rel) const {
    mkdirs(parentOf(rel));
    if (::symlink(target.c_str(), at(rel).c_str()) != 0)
        fail("symlink " + at(rel));
}

std::string ExportDir::readFile(const std::string &rel) const {
    std::string p = at(rel);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + p);
    std::string out;
    char buf[65536];
    ssize_t n;
    // Ends with n at 0 for end of file or negative for an error, which is told apart after the
    // close.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    if (n < 0)
        fail("read " + p);
    return out;
}

struct stat ExportDir::lstat(const std::string &rel) const {
    struct stat st;
    if (::lstat(at(rel).c_str(), &st) != 0)
        fail("lstat " + at(rel));
    return st;
}

bool ExportDir::exists(const std::string &rel) const {
    struct stat st;
    // Looks at the link itself, so a symbolic link with a missing target exists too.
    return ::lstat(at(rel).c_str(), &st) == 0;
}
