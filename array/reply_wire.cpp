#include "reply_wire.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "xdr_io.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t LAST_FRAGMENT = 0x80000000u;
constexpr int SEND_STALL_MS = 10000;
/* How long a reset waits for the reply before it to leave. */
constexpr unsigned DRAIN_MS = 1000;

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (int)std::min<long long>(left, 1 << 30) : 0;
}

/* Sends n bytes; false when the peer is gone, no byte leaves for
 * SEND_STALL_MS, or the simulator stops. */
bool sendAll(const Simulator &sim, int fd, const char *p, size_t n) {
    Clock::time_point stall = Clock::now() + std::chrono::milliseconds(SEND_STALL_MS);
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            stall = Clock::now() + std::chrono::milliseconds(SEND_STALL_MS);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        int left = msLeft(stall);
        if (left == 0)
            return false;
        struct pollfd pf[2] = {{fd, POLLOUT, 0}, {sim.stopFd, POLLIN, 0}};
        int rc = poll(pf, 2, left);
        if ((rc < 0 && errno != EINTR) || (rc > 0 && (pf[1].revents & POLLIN)))
            return false;
    }
    return true;
}

bool sendAll(const Simulator &sim, int fd, const std::string &bytes) {
    return sendAll(sim, fd, bytes.data(), bytes.size());
}

/* Waits ms milliseconds (0: only looks); false when the simulator stops or
 * the peer closes or resets its end first. */
bool pause(const Simulator &sim, int fd, unsigned ms) {
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = msLeft(end);
        struct pollfd pf[2] = {{sim.stopFd, POLLIN, 0}, {fd, POLLRDHUP, 0}};
        int rc = poll(pf, 2, left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc != 0)
            return false;
        if (left == 0)
            return true;
    }
}

/* Each small send its own segment, as a byte-by-byte peer would see it. */
void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

std::string framed(const ReplyAction &act) {
    uint32_t len = (uint32_t)act.bytes.size();
    std::string out;
    switch (act.mark) {
    case ReplyAction::Mark::Exact:
        put32(out, LAST_FRAGMENT | len);
        break;
    case ReplyAction::Mark::Half:
        put32(out, LAST_FRAGMENT | ((len / 2) & ~3u));
        break;
    case ReplyAction::Mark::Long:
        put32(out, LAST_FRAGMENT | (len + 64));
        break;
    case ReplyAction::Mark::Short:
        put32(out, LAST_FRAGMENT | (len >= 12 ? len - 12 : 0));
        break;
    case ReplyAction::Mark::ZeroFragFirst:
        put32(out, 0); /* empty, not last */
        put32(out, LAST_FRAGMENT | len);
        break;
    }
    return out + act.bytes;
}

namespace {

/* The framed reply one byte every ms milliseconds, within MAX_STREAM_MS. */
bool trickle(const Simulator &sim, int fd, const std::string &out, unsigned ms) {
    noDelay(fd);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(MAX_STREAM_MS);
    for (size_t i = 0; i < out.size(); i++) {
        if (i > 0 && (!pause(sim, fd, ms) || Clock::now() >= deadline))
            return false;
        if (!sendAll(sim, fd, out.data() + i, 1))
            return false;
    }
    return true;
}

/* Records instead of the reply, one every ms milliseconds: the reply under
 * the XIDs that follow the call's (stray), or non-last fragments of four
 * zero bytes (endless). */
bool stream(const Simulator &sim, int fd, const ReplyAction &act) {
    noDelay(fd);
    std::string record;
    uint32_t xid = 0;
    if (act.stream == ReplyAction::Stream::Stray) {
        ReplyAction exact = act;
        exact.mark = ReplyAction::Mark::Exact;
        record = framed(exact);
        WireReader r{(const uint8_t *)act.bytes.data(), act.bytes.size()};
        if (!r.u32(xid))
            return false;
    } else {
        put32(record, 4);
        put32(record, 0);
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(MAX_STREAM_MS);
    for (unsigned k = 0; k < MAX_STREAM_SENDS && Clock::now() < deadline; k++) {
        if (act.stream == ReplyAction::Stream::Stray)
            set32(record, 4, xid + 1 + k);
        if (!sendAll(sim, fd, record) || !pause(sim, fd, act.streamMs))
            return false;
    }
    return false;
}

/* Waits (boundedly) until the peer has everything sent so far. */
void drain(const Simulator &sim, int fd) {
    for (unsigned i = 0; i < DRAIN_MS; i++) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0 || sim.waitStop(1))
            return;
    }
}

} // namespace

bool writeReply(const Simulator &sim, int fd, const ReplyAction &act) {
    if (act.stream != ReplyAction::Stream::None)
        return stream(sim, fd, act);
    std::string out = framed(act);
    if (act.trickleMs)
        return trickle(sim, fd, out, *act.trickleMs);
    for (unsigned i = 0; i < act.copies; i++) {
        if (!sendAll(sim, fd, out))
            return false;
    }
    return true;
}

bool plainReply(const ReplyAction &act) {
    return act.stream == ReplyAction::Stream::None && !act.trickleMs;
}

bool sendFramed(const Simulator &sim, int fd, const std::string &bytes) {
    return sendAll(sim, fd, bytes);
}

void endConnection(const Simulator &sim, int fd, bool reset) {
    if (reset) {
        drain(sim, fd);
        struct linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        shutdown(fd, SHUT_RDWR);
    }
    close(fd);
}
