#include "tcp_conn.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "reply_wire.h"
#include "rpc_server.h"

namespace {

constexpr size_t MAX_FRAGMENTS = 4096;

/* What has arrived on a connection and is not yet taken. A call and its
 * record mark usually come in one read; calls sent back to back wait here
 * for their turn. */
struct Input {
    static constexpr size_t SIZE = 64 << 10;
    /* Not cleared: a connection touches only the pages its calls fill. */
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[SIZE]};
    size_t start = 0, end = 0;
};

/* n bytes into out. The reads block: a stop shuts the socket down, which
 * ends them (see stopConnections). */
bool readFull(int fd, Input &in, uint8_t *out, size_t n) {
    while (n > 0) {
        if (in.start == in.end) {
            in.start = in.end = 0;
            /* What does not fit the buffer goes straight to its place. */
            bool direct = n >= Input::SIZE;
            ssize_t r = direct ? recv(fd, out, n, 0) : recv(fd, in.bytes.get(), Input::SIZE, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            if (direct) {
                out += r;
                n -= (size_t)r;
                continue;
            }
            in.end = (size_t)r;
        }
        size_t take = std::min(n, in.end - in.start);
        memcpy(out, in.bytes.get() + in.start, take);
        in.start += take;
        out += take;
        n -= take;
    }
    return true;
}

/* One record: fragments up to the last one, at most MAX_RECORD bytes. */
bool readRecord(int fd, Input &in, std::vector<uint8_t> &msg) {
    msg.clear();
    for (size_t frags = 0; frags < MAX_FRAGMENTS; frags++) {
        uint8_t word[4];
        if (!readFull(fd, in, word, 4))
            return false;
        uint32_t mark =
            (uint32_t)word[0] << 24 | (uint32_t)word[1] << 16 | (uint32_t)word[2] << 8 | word[3];
        size_t len = mark & 0x7FFFFFFFu;
        if (msg.size() + len > MAX_RECORD) {
            fprintf(stderr, "veltra-array: record larger than %zu bytes, closing connection\n",
                    MAX_RECORD);
            return false;
        }
        size_t old = msg.size();
        msg.resize(old + len);
        if (!readFull(fd, in, msg.data() + old, len))
            return false;
        if (mark & 0x80000000u)
            return true;
    }
    fprintf(stderr, "veltra-array: too many record fragments, closing connection\n");
    return false;
}

/* The calls of one connection between their reading and their reply. */
class ConnectionCalls {
  public:
    ConnectionCalls(Simulator &sim, int fd)
        : sim_(sim), fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ConnectionCalls() {
        finish();
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }
    ConnectionCalls(const ConnectionCalls &) = delete;
    ConnectionCalls &operator=(const ConnectionCalls &) = delete;

    bool ending() const { return ending_.load(); }
    bool reset() const { return reset_.load(); }

    /* Hands a call to a worker, once fewer than MAX_CALLS_IN_FLIGHT are;
     * false when the connection ends first. Where no worker can be
     * started, the call runs here. */
    bool submit(CallJobPtr job) {
        std::unique_lock<std::mutex> l(lock_);
        room_.wait(l, [this] { return ending_ || inFlight_ < MAX_CALLS_IN_FLIGHT; });
        if (ending_)
            return false;
        queue_.push_back(std::move(job));
        inFlight_++;
        if (queue_.size() > idle_ && workers_.size() < MAX_CALLS_IN_FLIGHT) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                if (workers_.empty()) {
                    CallJobPtr mine = std::move(queue_.back());
                    queue_.pop_back();
                    l.unlock();
                    serve(std::move(mine));
                    std::lock_guard<std::mutex> g(lock_);
                    inFlight_--;
                    return !ending_;
                }
            }
        }
        work_.notify_one();
        return true;
    }

    /* Sends a reply, whole, and does what it asks for after it. Replies
     * queue here in the order their calls finish; the first thread to find
     * nobody writing writes every queued one, plain replies together in
     * one send, so that no worker sleeps waiting for another's write. */
    void deliver(ReplyAction act) {
        switch (act.kind) {
        case ReplyAction::None:
            return;
        case ReplyAction::Close:
            end(false);
            return;
        case ReplyAction::Reset:
            end(true);
            return;
        case ReplyAction::Send:
            break;
        }
        std::unique_lock<std::mutex> l(outLock_);
        outbox_.push_back(std::move(act));
        if (writing_)
            return;
        writing_ = true;
        while (!outbox_.empty()) {
            std::vector<ReplyAction> batch;
            batch.swap(outbox_);
            l.unlock();
            writeAll(batch);
            l.lock();
        }
        writing_ = false;
    }

    /* Ends the connection now: no reply is written from here on, calls
     * not yet started are dropped, delays are cut short, and the reader
     * stops. A close sends its FIN at once; a reset is left to the end of
     * the connection, once every worker has stopped. */
    void end(bool reset) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (ending_)
                return;
            reset_ = reset;
            ending_ = true;
        }
        uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) {
            /* the eventfd cannot be full: a wait ends at its time anyway */
        }
        shutdown(fd_, reset ? SHUT_RD : SHUT_RDWR);
        work_.notify_all();
        room_.notify_all();
    }

    /* No more calls come: the workers finish what was handed to them
     * (unless the connection ends) and stop. True for a reset. */
    bool finish() {
        {
            std::lock_guard<std::mutex> g(lock_);
            readerDone_ = true;
        }
        work_.notify_all();
        for (std::thread &t : workers_)
            t.join();
        workers_.clear();
        std::lock_guard<std::mutex> g(lock_);
        queue_.clear(); /* dropped calls are recorded as they go */
        return reset_;
    }

  private:
    /* As the only writer: the replies in order, until the connection ends
     * or a reply mutes it. */
    void writeAll(std::vector<ReplyAction> &batch) {
        std::string together; /* plain replies not yet sent */
        for (ReplyAction &act : batch) {
            if (ending_ || muted_)
                return;
            bool plain = plainReply(act);
            if (plain) {
                std::string out = framed(act);
                for (unsigned i = 0; i < act.copies; i++)
                    together += out;
                if (act.after == ReplyAction::After::Serve && together.size() < Input::SIZE)
                    continue;
            }
            if (!together.empty() && !sendFramed(sim_, fd_, together)) {
                end(false);
                return;
            }
            together.clear();
            if (!plain && !writeReply(sim_, fd_, act)) {
                end(false);
                return;
            }
            switch (act.after) {
            case ReplyAction::After::Serve:
                break;
            case ReplyAction::After::Close:
                end(false);
                break;
            case ReplyAction::After::Reset:
                end(true);
                break;
            case ReplyAction::After::Mute:
                muted_ = true; /* read and recorded, never answered */
                break;
            }
        }
        if (!together.empty() && !ending_ && !sendFramed(sim_, fd_, together))
            end(false);
    }

    void work() {
        for (;;) {
            CallJobPtr job;
            {
                std::unique_lock<std::mutex> l(lock_);
                idle_++;
                work_.wait(l, [this] { return ending_ || readerDone_ || !queue_.empty(); });
                idle_--;
                if (ending_ || queue_.empty())
                    return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            serve(std::move(job));
            {
                std::lock_guard<std::mutex> g(lock_);
                inFlight_--;
            }
            room_.notify_one(); /* only the reader waits for room */
        }
    }

    void serve(CallJobPtr job) {
        const CallWait wait = [this](unsigned ms) { return cutShort(ms); };
        ReplyAction act = runJob(*job, wait);
        job.reset(); /* a call recorded once it ran: before its reply */
        deliver(std::move(act));
    }

    /* Waits ms milliseconds; true when the simulator stops or the
     * connection ends first. */
    bool cutShort(unsigned ms) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long spent =
                (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            long long left = (long long)ms - spent;
            struct pollfd p[2] = {{sim_.stopFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int n = poll(p, wakeFd_ >= 0 ? 2 : 1, left > 0 ? (int)left : 0);
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return sim_.waitStop(left > 0 ? (unsigned)left : 0);
            if (n == 0 && left <= 0)
                return false;
        }
    }

    Simulator &sim_;
    const int fd_;
    const int wakeFd_; /* readable once the connection ends */

    std::mutex lock_; /* the queue and the counts */
    /* Apart, so that a call handed over wakes one worker and a call ended
     * wakes the reader, not every thread of the connection. */
    std::condition_variable work_; /* a call queued, or the connection ends */
    std::condition_variable room_; /* fewer calls in flight, or the connection ends */
    std::deque<CallJobPtr> queue_;
    size_t inFlight_ = 0; /* queued or running */
    size_t idle_ = 0;     /* workers waiting for a call */
    bool readerDone_ = false;
    std::atomic<bool> ending_{false};
    std::atomic<bool> reset_{false};
    std::vector<std::thread> workers_; /* the reader's thread alone */

    std::mutex outLock_;              /* the outbox and who writes it */
    std::vector<ReplyAction> outbox_; /* replies waiting for the writer */
    bool writing_ = false;            /* a thread is writing the outbox */
    bool muted_ = false;              /* the writer's own */
};

} // namespace

bool serveConnection(Simulator &sim, Service &svc, int fd, uint64_t conn,
                     CallRecord::Buffer *record) {
    /* Replies of calls served side by side go out as they are written:
     * with Nagle's rule a reply written while the one before is not yet
     * acknowledged waits for the client's delayed acknowledgement. */
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnectionCalls calls(sim, fd);
    std::vector<uint8_t> msg;
    Input in;
    while (!calls.ending() && readRecord(fd, in, msg)) {
        ReplyAction act;
        CallJobPtr job = acceptCall(sim, svc, msg.data(), msg.size(), true, conn, record, act);
        if (!job) {
            calls.deliver(std::move(act));
            continue;
        }
        if (!calls.submit(std::move(job)))
            break;
    }
    return calls.finish();
}
