/*
 * Hands out file handles and turns them back into files. make packs the array ID, export, inode
 * and device into bytes and records a node with the path; resolve checks the bytes, looks the node
 * up and proves that its path still names the same inode, giving a FileRef that statIn and open
 * then use. Nodes are linked to their directory's node, so directories must be handed out before
 * their contents for the descriptor shortcut to work; otherwise the walk from the export root
 * answers. lock_ guards the maps, while nodes are read without it once published.
 */
#include "handles.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "fsops.h"

namespace {

void putLE(std::string &h, size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++)
        h[at + i] = (char)(v >> (8 * i));
}

// The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher bytes
// of v.
uint64_t getLE(const std::string &h, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= (uint64_t)(uint8_t)h[at + i] << (8 * i);
    return v;
}

uint32_t fnv1a(const std::string &h, size_t n) {
    uint32_t x = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        x ^= (uint8_t)h[i];
        x *= 16777619u;
    }
    return x;
}

// 39 - 4 = 35: the checksum fills the last four bytes and covers the 35 before it.
constexpr size_t kChecksumAt = HANDLE_LEN - 4;

/* The key of a directory in the table's index of directories. */
std::string dirKey(size_t exportIndex, const std::string &rel) {
    // The leading export byte keeps equal paths in two exports apart; an export root's key is that
    // byte alone.
    return std::string(1, (char)exportIndex) + rel;
}

bool sameInode(const struct stat &st, const HandleNode &node) {
    return (uint64_t)st.st_ino == node.ino && (uint64_t)st.st_dev == node.dev;
}

} // namespace

// The table takes over the root descriptors in exports; its destructor closes them.
HandleTable::HandleTable(uint64_t arrayId, std::vector<Export> exports)
    : arrayId_(arrayId), exports_(std::move(exports)) {}

HandleTable::~HandleTable() {
    for (const auto &n : nodes_) {
        // A root node borrows its export's rootFd, which the next loop closes, so it is skipped
        // here to avoid closing it twice.
        if (!n->rel.empty() && n->dirFd >= 0)
            close(n->dirFd);
    }
    for (Export &e : exports_) {
        if (e.rootFd >= 0)
            close(e.rootFd);
    }
}

int HandleTable::findExport(const std::string &path) const {
    for (size_t i = 0; i < exports_.size(); i++) {
        if (exports_[i].path == path)
            return (int)i;
    }
    return -1;
}

/* Called with lock_ held exclusively. */
const HandleNode *HandleTable::addNode(const FileRef &ref, const struct stat &st) {
    auto node = std::make_unique<HandleNode>();
    node->exportIndex = ref.exportIndex;
    node->rel = ref.rel;
    node->ino = (uint64_t)st.st_ino;
    node->dev = (uint64_t)st.st_dev;
    if (ref.rel.empty()) {
        node->dirFd = exports_[ref.exportIndex].rootFd; /* owned by the export */
    } else {
        size_t slash = ref.rel.rfind('/');
        std::string parentRel = slash == std::string::npos ? "" : ref.rel.substr(0, slash);
        node->name = slash == std::string::npos ? ref.rel : ref.rel.substr(slash + 1);
        // The parent is known only if its own handle was made earlier. Without it parent stays
        // null, no descriptor is opened, and resolve relies on the walk.
        auto p = dirs_.find(dirKey(ref.exportIndex, parentRel));
        if (p != dirs_.end())
            node->parent = p->second;
        if (S_ISDIR(st.st_mode) && node->parent != nullptr && node->parent->dirFd >= 0 &&
            dirFds_ < MAX_DIR_FDS) {
            int fd = openat(node->parent->dirFd, node->name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat now;
            // The name may have come to mean another directory since st was taken, so the
            // descriptor is kept only if it holds the node's inode.
            if (fd >= 0 && fstat(fd, &now) == 0 && sameInode(now, *node)) {
                node->dirFd = fd;
                dirFds_++;
            } else if (fd >= 0) {
                close(fd); /* replaced meanwhile: this one is found by walking */
            }
        }
    }
    // This needs node.get() before the move below empties node. The nodes are held by pointer, so
    // their addresses stay valid as the deque grows.
    if (S_ISDIR(st.st_mode))
        dirs_[dirKey(ref.exportIndex, ref.rel)] = node.get();
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
}

std::string HandleTable::make(const FileRef &ref, const struct stat &st) {
    std::string h(HANDLE_LEN, '\0');
    h[0] = (char)HANDLE_FORMAT;
    putLE(h, 1, arrayId_, 8);
    h[9] = (char)ref.exportIndex;
    putLE(h, 10, (uint64_t)st.st_ino, 8);
    putLE(h, 18, (uint64_t)st.st_dev, 8);
    // Must come last, as it covers the bytes set above and the zeros at 26..34.
    putLE(h, kChecksumAt, fnv1a(h, kChecksumAt), 4);
    // The path is compared too, because a renamed or hard-linked file gives the same bytes. If
    // inode 12 was handed out as "a/x" and now comes as "b/x", the handle is unchanged but known_
    // moves to a new node; the old one stays in nodes_ for those still pointing to it.
    auto known = [&] {
        auto it = known_.find(h);
        return it != known_.end() && it->second->exportIndex == ref.exportIndex &&
               it->second->rel == ref.rel;
    };
    {
        std::shared_lock<std::shared_mutex> g(lock_);
        if (known())
            return h; /* the usual case: handed out before, same path */
    }
    std::unique_lock<std::shared_mutex> g(lock_);
    // Asked again because another thread may have added the handle between the two locks.
    if (!known())
        known_[h] = addNode(ref, st);
    return h;
}

bool HandleTable::stillNamed(const HandleNode &node, struct stat &st) const {
    if (node.rel.empty())
        return fstat(exports_[node.exportIndex].rootFd, &st) == 0 && sameInode(st, node);
    /* The file by its name in its directory, then every directory up to
     * the export root by its name in the one above: each descriptor holds
     * its inode, so matching numbers mean the walk reaches the same ones. */
    const HandleNode *dir = node.parent;
    if (dir == nullptr || dir->dirFd < 0 ||
        fstatat(dir->dirFd, node.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameInode(st, node))
        return false;
    // For "a/b/f" the test above finds f in b; this loop then finds b in a and a in the root,
    // whose empty rel ends it.
    for (; !dir->rel.empty(); dir = dir->parent) {
        const HandleNode *up = dir->parent;
        struct stat dirSt;
        if (up == nullptr || up->dirFd < 0 ||
            fstatat(up->dirFd, dir->name.c_str(), &dirSt, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameInode(dirSt, *dir))
            return false;
    }
    return true;
}

HandleCheck HandleTable::resolve(const std::string &h, FileRef &ref, struct stat &st) {
    // Damaged bytes are sorted out before the array ID is read, so an intact handle of another
    // array is Stale, not BadHandle.
    if (h.size() != HANDLE_LEN || (uint8_t)h[0] != HANDLE_FORMAT ||
        getLE(h, kChecksumAt, 4) != fnv1a(h, kChecksumAt))
        return HandleCheck::BadHandle;
    if (getLE(h, 1, 8) != arrayId_)
        return HandleCheck::Stale;
    const HandleNode *node;
    {
        std::shared_lock<std::shared_mutex> g(lock_);
        auto it = known_.find(h);
        if (it == known_.end())
            return HandleCheck::Stale;
        node = it->second;
    }
    if (node->exportIndex >= exports_.size())
        return HandleCheck::Stale;
    // node stays null unless stillNamed succeeds, so after a walk statIn and open go by the path
    // and not by unproven descriptors.
    ref = FileRef{node->exportIndex, node->rel, nullptr};
    if (stillNamed(*node, st)) {
        ref.node = node;
        return HandleCheck::Ok;
    }
    /* Not proven through the descriptors: the walk decides. */
    if (statBeneath(exports_[node->exportIndex].rootFd, node->rel, st) != 0 ||
        !sameInode(st, *node))
        return HandleCheck::Stale;
    return HandleCheck::Ok;
}

int HandleTable::statIn(const FileRef &dir, const std::string &name, struct stat &st) const {
    if (name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // "." and ".." go through joinRel instead, which stops at the export root; fstatat with ".."
    // on the root's descriptor would leave the export.
    if (dir.node != nullptr && dir.node->dirFd >= 0 && name != "." && name != "..")
        return fstatat(dir.node->dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    return statBeneath(exports_[dir.exportIndex].rootFd, joinRel(dir.rel, name), st);
}

int HandleTable::open(const FileRef &ref, int flags) const {
    const HandleNode *n = ref.node;
    // An O_PATH descriptor cannot be read from, so "." is opened anew through it with the wanted
    // flags. A root node has no parent either and ends up in openBeneath.
    if (n != nullptr && !n->rel.empty() && n->dirFd >= 0)
        return openat(n->dirFd, ".", flags | O_CLOEXEC);
    if (n != nullptr && n->parent != nullptr && n->parent->dirFd >= 0)
        return openat(n->parent->dirFd, n->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    return openBeneath(exports_[ref.exportIndex].rootFd, ref.rel, flags);
}
