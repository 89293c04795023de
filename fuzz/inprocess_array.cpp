/*
 * Builds a small directory tree, or takes one already there, and serves it as one export of a
 * Simulator whose calls come from memory. start_inprocess_array must come first: it fills the
 * handle table, the recording and the combined service that the other functions use.
 * know_every_file can then enter the tree's files in that table, and call_array passes a message
 * to the simulator. stop_inprocess_array drops the table, so neither may follow it; failed starts
 * use it too once there is a tree to undo.
 */
#include "inprocess_array.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "rpc_codes.h"

namespace {

// Writes dataBytes bytes of 'v', then sets the length with ftruncate. With 0 and 1 << 20 nothing
// is written, so the file is a 1 MiB hole; with 8192 and 8192 the length is already right.
bool write_file(const std::string &path, size_t dataBytes, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::string data(dataBytes, 'v');
    bool ok =
        write(fd, data.data(), data.size()) == (ssize_t)data.size() && ftruncate(fd, size) == 0;
    close(fd);
    return ok;
}

// Parents are listed before their children, since mkdir makes one level only. A directory that
// exists already counts as failure, so this suits only a new, empty root.
bool make_tree(const std::string &root) {
    for (const char *d : {"/vm", "/vm/sub", "/vm/sub/deep"}) {
        if (mkdir((root + d).c_str(), 0755) != 0)
            return false;
    }
    return write_file(root + "/vm/disk.vmdk", 8192, 8192) &&
           write_file(root + "/vm/sparse.vmdk", 0, 1 << 20) &&
           write_file(root + "/vm/sub/disk.vmdk", 4096, 4096) &&
           write_file(root + "/vm/sub/deep/disk.vmdk", 4096, 4096);
}

void set_address(Simulator &sim, bool ipv6) {
    sim.addrText = ipv6 ? "fd00::2" : "127.0.0.2";
    sim.uaddrHost = sim.addrText;
    sim.family = ipv6 ? AF_INET6 : AF_INET;
    if (ipv6) {
        auto *sin6 = (struct sockaddr_in6 *)&sim.addr;
        sin6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, "fd00::2", &sin6->sin6_addr);
        sim.addrLen = sizeof *sin6;
    } else {
        auto *sin = (struct sockaddr_in *)&sim.addr;
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &sin->sin_addr);
        sim.addrLen = sizeof *sin;
    }
}

} // namespace

std::unique_ptr<InProcessArray> start_inprocess_array(bool ipv6, const std::string &dir) {
    auto array = std::make_unique<InProcessArray>();
    if (dir.empty()) {
        char tmpl[] = "/tmp/veltra-fuzz-array.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return nullptr;
        array->dir = tmpl;
        array->temporary = true;
    } else {
        array->dir = dir;
    }
    struct stat st;
    bool made = stat(array->dir.c_str(), &st) == 0;
    if (!made && mkdir(array->dir.c_str(), 0755) != 0)
        return nullptr;
    // mkdtemp has already made a temporary directory, so made is true for it and the flag has to
    // ask for the tree. A given directory that was there before is left untouched.
    if ((array->temporary || !made) && !make_tree(array->dir)) {
        stop_inprocess_array(*array);
        return nullptr;
    }
    Export e;
    e.path = "/ds1";
    e.dir = array->dir;
    e.rootFd = open(e.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (e.rootFd < 0) {
        stop_inprocess_array(*array);
        return nullptr;
    }
    Simulator &sim = array->sim;
    set_address(sim, ipv6);
    std::vector<Export> exports;
    exports.push_back(std::move(e));
    sim.handles = std::make_unique<HandleTable>(kFuzzArrayId, std::move(exports));
    /* A record to nowhere: the array makes the record's text of a call
     * only while it records. */
    if (!sim.record.open("/dev/null")) {
        stop_inprocess_array(*array);
        return nullptr;
    }
    /* The ports the portmapper and RPCBIND answer with. */
    addStandardServices(sim);
    // Indices 1 and 2 rest on the order in which addStandardServices adds the services.
    sim.services[1]->port = 20048;
    sim.services[2]->port = 2049;
    std::vector<const ProgramDef *> programs;
    for (const auto &svc : sim.services)
        programs.insert(programs.end(), svc->programs.begin(), svc->programs.end());
    array->all = makeService("all", PMAP_PROGRAM, 2, 4, std::move(programs), 0, false);
    return array;
}

void know_every_file(InProcessArray &array) {
    HandleTable &handles = *array.sim.handles;
    /* Directories before what is in them, the root first, as clients
     * come to them. */
    struct stat root;
    if (lstat(array.dir.c_str(), &root) == 0)
        handles.make(FileRef{0, ""}, root);
    std::error_code ec;
    // The iterator yields a directory before it descends into it, so "vm" gets its handle before
    // "vm/sub". Names are relative to the export, the root being the empty string.
    std::filesystem::recursive_directory_iterator it(array.dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string rel = std::filesystem::relative(it->path(), array.dir, ec).string();
        struct stat st;
        if (!ec && lstat(it->path().c_str(), &st) == 0)
            handles.make(FileRef{0, rel}, st);
    }
}

void stop_inprocess_array(InProcessArray &array) {
    array.sim.handles.reset();
    // A given directory stays on disk, whether or not the start created it.
    if (array.temporary) {
        std::error_code ignored;
        std::filesystem::remove_all(array.dir, ignored);
        array.dir.clear();
    }
}

ReplyAction call_array(InProcessArray &array, const uint8_t *msg, size_t len) {
    ReplyAction act = handleMessage(array.sim, *array.all, msg, len, true, 1);
    /* Nothing of one input kept for the next (the fuzzer counts what stays
     * allocated as a possible leak). */
    array.sim.record.flush();
    return act;
}
