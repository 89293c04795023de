// A transport client's further connections, against a server on the
// loopback address that serves every connection at once: calls side by
// side each take a connection of their own up to the client's limit and
// share beyond it, calls one after another keep to the first, a connection
// that ends fails only its own calls, a peer that takes no more
// connections leaves the calls on the first, and the client's end closes
// them all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc_records.h"
#include "tcp_transport.h"

namespace {

using namespace rpc_records;

#define XDRPROC(routine) ((xdrproc_t)(void (*)(void))(routine))

constexpr int kCallMs = 5000;

// The reply to a call with one number: that number times ten, plus seven.
std::string replyTo(uint32_t xid, uint32_t arg) {
    return record(accepted(xid, SUCCESS, word(arg * 10 + 7)));
}

// Serves every connection on a thread of its own. A call is answered once
// the server holds `holdUntil` calls in all (0: at once), or at once after
// that; the first call whose argument is `closeOn` ends its connection
// instead.
class ParallelServer {
  public:
    ParallelServer(size_t holdUntil, uint32_t closeOn = 0)
        : holdUntil_(holdUntil), closeOn_(closeOn) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        bind(listen_, (struct sockaddr *)&addr_, len);
        listen(listen_, 64);
        getsockname(listen_, (struct sockaddr *)&addr_, &len);
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    ~ParallelServer() {
        stop_ = true;
        acceptor_.join();
        for (std::thread &t : connections_)
            t.join();
        if (listen_ >= 0)
            close(listen_);
    }
    const struct sockaddr_in &addr() const { return addr_; }
    // No more connections accepted: the listening socket goes.
    void refuseMore() {
        std::lock_guard<std::mutex> g(lock_);
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        listen_ = -1;
    }
    size_t accepted() {
        std::lock_guard<std::mutex> g(lock_);
        return connections_.size();
    }
    // The connection (by accept order) each call with argument arg came on.
    std::vector<int> connectionsOf(uint32_t arg) {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<int> out;
        for (const auto &[a, conn] : seen_)
            if (a == arg)
                out.push_back(conn);
        return out;
    }
    // Waits until every accepted connection has been closed by the client.
    bool allClosedWithin(int ms) {
        std::unique_lock<std::mutex> l(lock_);
        return changed_.wait_for(l, std::chrono::milliseconds(ms),
                                 [this] { return closed_ == connections_.size(); });
    }

  private:
    size_t holdUntil_;
    uint32_t closeOn_;
    int listen_ = -1;
    struct sockaddr_in addr_ = {};
    std::atomic<bool> stop_{false};
    std::atomic<bool> closedOnce_{false}; // the call to close on came once
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::thread> connections_;
    std::vector<std::pair<uint32_t, int>> seen_; // argument, connection
    size_t closed_ = 0;

    void acceptAll() {
        while (!stop_) {
            int lfd;
            {
                std::lock_guard<std::mutex> g(lock_);
                lfd = listen_;
            }
            /* Without a listening socket, a pause: no spinning. */
            struct pollfd p = {lfd, POLLIN, 0};
            if (poll(&p, lfd < 0 ? 0 : 1, 20) <= 0)
                continue;
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> g(lock_);
            int n = (int)connections_.size();
            connections_.emplace_back([this, fd, n] { serve(fd, n); });
        }
    }

    bool released() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_.size() >= holdUntil_;
    }

    // Reads calls as they come and answers those held once the server
    // holds enough; a call to close on ends the connection then.
    void serve(int fd, int conn) {
        std::string in;
        std::vector<std::pair<uint32_t, uint32_t>> held; // xid, argument
        bool open = true;
        while (open && !stop_) {
            if (!held.empty() && released()) {
                for (const auto &[xid, arg] : held) {
                    std::string reply = replyTo(xid, arg);
                    if ((closeOn_ != 0 && arg == closeOn_ && !closedOnce_.exchange(true)) ||
                        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
                        open = false;
                        break;
                    }
                }
                held.clear();
                continue;
            }
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 10) <= 0)
                continue;
            char buf[4096];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0)
                break; // the client closed
            in.append(buf, (size_t)r);
            while (in.size() >= 4 && in.size() >= 4 + (wordAt(in, 0) & 0x7FFFFFFF)) {
                std::string call = in.substr(4, wordAt(in, 0) & 0x7FFFFFFF);
                in.erase(0, 4 + call.size());
                held.emplace_back(wordAt(call, 0), wordAt(call, argumentsAt(call)));
                std::lock_guard<std::mutex> g(lock_);
                seen_.emplace_back(held.back().second, conn);
            }
        }
        close(fd);
        std::lock_guard<std::mutex> g(lock_);
        closed_++;
        changed_.notify_all();
    }
};

struct Client {
    int sock = -1;
    CLIENT *clnt = nullptr;
    Client(const struct sockaddr_in &addr, unsigned limit) {
        sock = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_TRUE(connect_within(sock, (const struct sockaddr *)&addr, sizeof addr, 2000));
        clnt =
            tcp_transport_create(sock, (const struct sockaddr *)&addr, sizeof addr, 0, 100003, 3);
        EXPECT_TRUE(clnt_control(clnt, CLSET_CONNECTION_LIMIT, (char *)&limit));
    }
    ~Client() { end(); }
    void end() {
        if (clnt != nullptr) {
            auth_destroy(clnt->cl_auth);
            clnt_destroy(clnt);
            close(sock);
        }
        clnt = nullptr;
    }
    enum clnt_stat call(uint32_t arg, uint32_t *res, rpcproc_t proc = 1) {
        struct timeval tv = {kCallMs / 1000, 0};
        return clnt_call(clnt, proc, XDRPROC(xdr_u_int), (caddr_t)&arg, XDRPROC(xdr_u_int),
                         (caddr_t)res, tv);
    }
    unsigned connections() {
        unsigned n = 0;
        EXPECT_TRUE(clnt_control(clnt, CLGET_CONNECTIONS, (char *)&n));
        return n;
    }
};

// Calls 1..n at once, each from a thread of its own; their results.
std::vector<std::pair<enum clnt_stat, uint32_t>> sideBySide(Client &c, uint32_t n,
                                                            rpcproc_t proc = 1) {
    std::vector<std::pair<enum clnt_stat, uint32_t>> out(n, {RPC_FAILED, 0});
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < n; i++)
        threads.emplace_back([&, i] { out[i].first = c.call(i + 1, &out[i].second, proc); });
    for (std::thread &t : threads)
        t.join();
    return out;
}

TEST(RpcConnections, CallsSideBySideTakeAConnectionEachUpToTheLimit) {
    struct Case {
        const char *what;
        unsigned limit;
        uint32_t calls;
        size_t connections;
    };
    const Case cases[] = {
        {"one connection each", 16, 6, 6},
        {"beyond the limit they share", 3, 8, 3},
        {"a limit of one: all on the first", 1, 5, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ParallelServer server(k.calls); // answers once it holds them all
        Client c(server.addr(), k.limit);
        auto got = sideBySide(c, k.calls);
        for (uint32_t i = 0; i < k.calls; i++) {
            EXPECT_EQ(got[i].first, RPC_SUCCESS) << "call " << i + 1;
            EXPECT_EQ(got[i].second, (i + 1) * 10 + 7) << "its own result";
        }
        EXPECT_EQ(server.accepted(), k.connections);
        EXPECT_EQ(c.connections(), k.connections);
        // Afterwards, one call at a time: always the first connection.
        for (uint32_t arg = 100; arg < 105; arg++) {
            uint32_t res = 0;
            EXPECT_EQ(c.call(arg, &res), RPC_SUCCESS);
            EXPECT_EQ(server.connectionsOf(arg), std::vector<int>{0});
        }
        c.end();
        EXPECT_TRUE(server.allClosedWithin(kCallMs)) << "every connection closed with the client";
    }
}

// The connection of one call ends under it: that call fails or goes out
// again by its own rules; the calls on the other connections do not notice.
TEST(RpcConnections, AConnectionThatEndsFailsOnlyItsOwnCalls) {
    struct Case {
        const char *what;
        rpcproc_t proc;
        enum clnt_stat closedOne;
    };
    const Case cases[] = {
        {"a call that may go out twice is sent again", 1, RPC_SUCCESS},
        {"the vendor procedure is not repeated", 48732, RPC_CANTRECV},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const uint32_t n = 4, closed = 3;
        ParallelServer server(n, closed);
        Client c(server.addr(), 16);
        auto got = sideBySide(c, n, k.proc);
        for (uint32_t i = 0; i < n; i++) {
            if (i + 1 == closed) {
                EXPECT_EQ(got[i].first, k.closedOne) << "the call whose connection ended";
            } else {
                EXPECT_EQ(got[i].first, RPC_SUCCESS) << "call " << i + 1;
                EXPECT_EQ(got[i].second, (i + 1) * 10 + 7);
            }
        }
        std::vector<int> conns = server.connectionsOf(closed);
        ASSERT_FALSE(conns.empty());
        for (uint32_t i = 1; i <= n; i++) {
            if (i == closed)
                continue;
            std::vector<int> others = server.connectionsOf(i);
            EXPECT_EQ(others.size(), 1u) << "call " << i << " went out once";
            if (!others.empty()) {
                EXPECT_NE(others[0], conns[0]) << "on a connection of its own";
            }
        }
    }
}

// A peer that takes no more connections: the calls side by side share the
// first one, without waiting for a connection that does not come, and no
// further one is tried again at once.
TEST(RpcConnections, APeerThatTakesNoMoreConnectionsLeavesTheCallsOnTheFirst) {
    const uint32_t n = 5;
    ParallelServer server(n);
    Client c(server.addr(), 16);
    for (int i = 0; i < 500 && server.accepted() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(server.accepted(), 1u);
    server.refuseMore();
    auto start = std::chrono::steady_clock::now();
    auto got = sideBySide(c, n);
    auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(got[i].first, RPC_SUCCESS) << "call " << i + 1;
        EXPECT_EQ(got[i].second, (i + 1) * 10 + 7);
    }
    EXPECT_EQ(c.connections(), 1u);
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_LT(tookMs, kCallMs) << "no call waited out its time for a connection";
}

} // namespace
