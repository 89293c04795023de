#include "handles.h"

#include <string.h>
#include <unistd.h>

#include "fsops.h"

namespace {

void putLE(std::string &h, size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++)
        h[at + i] = (char)(v >> (8 * i));
}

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

constexpr size_t kChecksumAt = HANDLE_LEN - 4;

} // namespace

HandleTable::HandleTable(uint64_t arrayId, std::vector<Export> exports)
    : arrayId_(arrayId), exports_(std::move(exports)) {}

HandleTable::~HandleTable() {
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

std::string HandleTable::make(const FileRef &ref, const struct stat &st) {
    std::string h(HANDLE_LEN, '\0');
    h[0] = (char)HANDLE_FORMAT;
    putLE(h, 1, arrayId_, 8);
    h[9] = (char)ref.exportIndex;
    putLE(h, 10, (uint64_t)st.st_ino, 8);
    putLE(h, 18, (uint64_t)st.st_dev, 8);
    putLE(h, kChecksumAt, fnv1a(h, kChecksumAt), 4);
    std::lock_guard<std::mutex> g(lock_);
    known_[h] = ref;
    return h;
}

HandleCheck HandleTable::resolve(const std::string &h, FileRef &ref, struct stat &st) {
    if (h.size() != HANDLE_LEN || (uint8_t)h[0] != HANDLE_FORMAT ||
        getLE(h, kChecksumAt, 4) != fnv1a(h, kChecksumAt))
        return HandleCheck::BadHandle;
    if (getLE(h, 1, 8) != arrayId_)
        return HandleCheck::Stale;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = known_.find(h);
        if (it == known_.end())
            return HandleCheck::Stale;
        ref = it->second;
    }
    if (ref.exportIndex >= exports_.size())
        return HandleCheck::Stale;
    if (statBeneath(exports_[ref.exportIndex].rootFd, ref.rel, st) != 0)
        return HandleCheck::Stale;
    if ((uint64_t)st.st_ino != getLE(h, 10, 8) || (uint64_t)st.st_dev != getLE(h, 18, 8))
        return HandleCheck::Stale;
    return HandleCheck::Ok;
}
