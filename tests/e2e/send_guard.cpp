/*
 * Exports a send() that counts calls on stream sockets without MSG_NOSIGNAL in an atomic counter,
 * then hands each call unchanged to the next send() found by dlsym.
 */
#include "send_guard.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>

namespace {

using SendFn = ssize_t (*)(int, const void *, size_t, int);
std::atomic<size_t> gUnguarded{0};

SendFn realSend() {
    static SendFn fn = (SendFn)dlsym(RTLD_NEXT, "send");
    return fn;
}

bool isStreamSocket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    // A failed getsockopt counts as not a stream socket.
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

} // namespace

extern "C" ssize_t send(int fd, const void *buf, size_t n, int flags) {
    if (!(flags & MSG_NOSIGNAL) && isStreamSocket(fd))
        gUnguarded++;
    return realSend()(fd, buf, n, flags);
}

size_t send_guard::unguardedStreamSends() {
    return gUnguarded.load();
}
