// The plug-in's RPC transport against a scripted server on the loopback
// address: how reply headers map to call results, and the limits that keep
// a hostile server from holding a call, its memory or its session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../proto/heap_in_use.h"
#include "nfs_prot.h"
#include "rpc_records.h"
#include "rpc_reply.h"
#include "tcp_transport.h"

namespace {

using namespace rpc_records;

#define XDRPROC(routine) ((xdrproc_t)(void (*)(void))(routine))

std::string denied(uint32_t xid, uint32_t stat, const std::string &tail) {
    return word(xid) + word(REPLY) + word(MSG_DENIED) + word(stat) + tail;
}

TEST(RpcReply, HeadersMapToTheCallResultsTheLibraryGives) {
    struct Case {
        const char *what;
        std::string reply;
        ReplyVerdict verdict;
        enum clnt_stat status;
    };
    const uint32_t x = 77;
    const Case cases[] = {
        {"success", accepted(x, SUCCESS), ReplyVerdict::Answered, RPC_SUCCESS},
        {"prog_unavail", accepted(x, PROG_UNAVAIL), ReplyVerdict::Answered, RPC_PROGUNAVAIL},
        {"prog_mismatch", accepted(x, PROG_MISMATCH, word(2) + word(3)), ReplyVerdict::Answered,
         RPC_PROGVERSMISMATCH},
        {"proc_unavail", accepted(x, PROC_UNAVAIL), ReplyVerdict::Answered, RPC_PROCUNAVAIL},
        {"garbage_args", accepted(x, GARBAGE_ARGS), ReplyVerdict::Answered, RPC_CANTDECODEARGS},
        {"system_err", accepted(x, SYSTEM_ERR), ReplyVerdict::Answered, RPC_SYSTEMERROR},
        {"unknown accept status", accepted(x, 9), ReplyVerdict::Answered, RPC_FAILED},
        {"400-byte verifier", accepted(x, SUCCESS, "", AUTH_NULL, std::string(400, 'v')),
         ReplyVerdict::Answered, RPC_SUCCESS},
        {"rpc_mismatch", denied(x, RPC_MISMATCH, word(2) + word(2)), ReplyVerdict::Answered,
         RPC_VERSMISMATCH},
        {"auth_error", denied(x, AUTH_ERROR, word(AUTH_TOOWEAK)), ReplyVerdict::Answered,
         RPC_AUTHERROR},
        {"another call's reply", accepted(x + 1, SUCCESS), ReplyVerdict::Stray, RPC_SUCCESS},
        {"401-byte verifier", accepted(x, SUCCESS, "", AUTH_NULL, std::string(401, 'v')),
         ReplyVerdict::Broken, RPC_CANTDECODERES},
        {"message type CALL", word(x) + word(CALL) + word(MSG_ACCEPTED), ReplyVerdict::Broken,
         RPC_CANTDECODERES},
        {"reply status 2", word(x) + word(REPLY) + word(2), ReplyVerdict::Broken,
         RPC_CANTDECODERES},
        {"reject status 2", denied(x, 2, word(0)), ReplyVerdict::Broken, RPC_CANTDECODERES},
        {"cut in the verifier", accepted(x, SUCCESS).substr(0, 18), ReplyVerdict::Broken,
         RPC_CANTDECODERES},
        {"mismatch without versions", accepted(x, PROG_MISMATCH, word(2)), ReplyVerdict::Broken,
         RPC_CANTDECODERES},
        {"results that do not decode", accepted(x, SUCCESS, word(1)), ReplyVerdict::Answered,
         RPC_CANTDECODERES},
    };
    AUTH *auth = authnone_create();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct rpc_err err;
        // "results that do not decode": one word where a string needs two.
        char *text = nullptr;
        bool wantsText = std::string(c.what) == "results that do not decode";
        ReplyVerdict v = decode_rpc_reply(c.reply.data(), c.reply.size(), x, auth,
                                          wantsText ? XDRPROC(xdr_wrapstring) : XDRPROC(xdr_void),
                                          wantsText ? (void *)&text : nullptr, &err);
        EXPECT_EQ((int)v, (int)c.verdict);
        if (v != ReplyVerdict::Stray) {
            EXPECT_EQ(err.re_status, c.status);
        }
        EXPECT_EQ(text, nullptr);
    }
}

// A call as the scripted server saw it: its XID, procedure, credential
// flavour, first argument word (0 without arguments) and the connection it
// came on (from 0).
struct SeenCall {
    uint32_t xid;
    uint32_t proc;
    uint32_t cred;
    uint32_t arg;
    int connection;
};

// The server's end of one connection, as a script uses it.
class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    void send(const std::string &bytes) {
        if (!closed_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
            closed_ = true;
    }
    void close() { closed_ = true; } // once the script returns
    bool closed() const { return closed_; }

  private:
    int fd_;
    bool closed_ = false;
};

// A one-connection-at-a-time server on 127.0.0.1. After each call record it
// receives, the script is given the server's end of the connection and
// every call seen so far (on any connection), and sends what it likes.
// The simple form, answer(xid, credential flavour, call number), gives the
// bytes to send back for each call; an empty answer closes the connection.
class ScriptedServer {
  public:
    using Answer = std::function<std::string(uint32_t xid, uint32_t cred, int call)>;
    using Script = std::function<void(Peer &, const std::vector<SeenCall> &)>;

    explicit ScriptedServer(Answer answer)
        : ScriptedServer(Script([answer](Peer &peer, const std::vector<SeenCall> &calls) {
              std::string out = answer(calls.back().xid, calls.back().cred, (int)calls.size() - 1);
              if (out.empty())
                  peer.close();
              else
                  peer.send(out);
          })) {}
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        bind(listen_, (struct sockaddr *)&addr_, len);
        listen(listen_, 4);
        getsockname(listen_, (struct sockaddr *)&addr_, &len);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }

    const struct sockaddr_in &addr() const { return addr_; }
    std::vector<uint32_t> creds() const {
        std::lock_guard<std::mutex> g(lock_);
        return creds_;
    }
    std::vector<SeenCall> calls() const {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    int connections() const {
        std::lock_guard<std::mutex> g(lock_);
        return connections_;
    }
    // Refuses connections until resumed (the listening socket is closed).
    void pause() {
        std::lock_guard<std::mutex> g(lock_);
        shutdown(listen_, SHUT_RDWR); // stops listening even while polled
        close(listen_);
        listen_ = -1;
    }
    void resume() {
        std::lock_guard<std::mutex> g(lock_);
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(listen_, (struct sockaddr *)&addr_, sizeof addr_);
        listen(listen_, 4);
    }

  private:
    Script script_;
    int listen_ = -1;
    struct sockaddr_in addr_ = {};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<uint32_t> creds_;
    std::vector<SeenCall> seen_;
    int connections_ = 0;

    bool readAll(int fd, char *p, size_t n) {
        while (n > 0) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) {
                if (stop_)
                    return false;
                continue;
            }
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }

    void serveConnection(int fd, int connection) {
        Peer peer(fd);
        while (!peer.closed()) {
            uint32_t mark;
            if (!readAll(fd, (char *)&mark, 4))
                return;
            std::string call(ntohl(mark) & 0x7FFFFFFF, '\0');
            if (call.size() < 28 || !readAll(fd, call.data(), call.size()))
                return;
            // Header, credential and verifier, then the arguments.
            SeenCall seen = {wordAt(call, 0), wordAt(call, 20), wordAt(call, 24),
                             wordAt(call, argumentsAt(call)), connection};
            std::vector<SeenCall> calls;
            {
                std::lock_guard<std::mutex> g(lock_);
                creds_.push_back(seen.cred);
                seen_.push_back(seen);
                calls = seen_;
            }
            script_(peer, calls);
        }
    }

    void serve() {
        while (!stop_) {
            int lfd;
            {
                std::lock_guard<std::mutex> g(lock_);
                lfd = listen_;
            }
            /* While paused, a pause: no spinning. */
            struct pollfd pfd = {lfd, POLLIN, 0};
            if (poll(&pfd, lfd < 0 ? 0 : 1, 50) <= 0)
                continue;
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                continue;
            int n;
            {
                std::lock_guard<std::mutex> g(lock_);
                n = connections_++;
            }
            serveConnection(fd, n);
            close(fd);
        }
    }
};

// A transport client on a fresh connection to the server.
struct Client {
    int sock = -1;
    CLIENT *clnt = nullptr;

    explicit Client(const struct sockaddr_in &addr) {
        sock = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_TRUE(connect_within(sock, (const struct sockaddr *)&addr, sizeof addr, 2000));
        clnt =
            tcp_transport_create(sock, (const struct sockaddr *)&addr, sizeof addr, 0, 100003, 3);
        auth_destroy(clnt->cl_auth);
        clnt->cl_auth = authunix_create_default();
    }
    ~Client() {
        auth_destroy(clnt->cl_auth);
        clnt_destroy(clnt);
        close(sock);
    }
    enum clnt_stat null(int ms = 2000) { return call(0, ms); }
    // A procedure with no arguments and no results: NULL (0), GETATTR-like
    // (1) or the vendor procedure (48732), for what may be sent twice.
    enum clnt_stat call(rpcproc_t proc, int ms = 2000) {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        return clnt_call(clnt, proc, XDRPROC(xdr_void), nullptr, XDRPROC(xdr_void), nullptr, tv);
    }
    // A procedure with one number as argument and one as result.
    enum clnt_stat callWith(rpcproc_t proc, uint32_t arg, uint32_t *res, int ms = 2000) {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        return clnt_call(clnt, proc, XDRPROC(xdr_u_int), (caddr_t)&arg, XDRPROC(xdr_u_int),
                         (caddr_t)res, tv);
    }
    unsigned connection() {
        unsigned id = 0;
        EXPECT_TRUE(clnt_control(clnt, CLGET_CONNECTION_ID, (char *)&id));
        return id;
    }
};

// The receive time-out a client's connection carries, in milliseconds (the
// kernel keeps it in timer ticks: a few milliseconds more than was set).
long receiveSliceMs(CLIENT *clnt) {
    int fd = -1;
    EXPECT_TRUE(clnt_control(clnt, CLGET_FD, (char *)&fd));
    struct timeval tv = {};
    socklen_t len = sizeof tv;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

TEST(RpcTransport, StrayRepliesAreSkippedUpToALimit) {
    // Call 0: sixteen replies for other calls, then its own. Call 1: one
    // stray more than tolerated, then its own (never read). Call 2: its own.
    ScriptedServer server([](uint32_t xid, uint32_t, int call) {
        std::string out;
        int strays = call == 0 ? 16 : call == 1 ? 17 : 0;
        for (int i = 1; i <= strays; i++)
            out += record(accepted(xid + i, SUCCESS, "", AUTH_NULL, std::string(400, 's')));
        return out + record(accepted(xid, SUCCESS));
    });
    Client c(server.addr());
    EXPECT_EQ(c.null(), RPC_SUCCESS);
    EXPECT_EQ(c.null(), RPC_TIMEDOUT);
    int fd = -1;
    ASSERT_TRUE(clnt_control(c.clnt, CLGET_FD, (char *)&fd));
    EXPECT_EQ(c.null(), RPC_SUCCESS) << "a new connection";
    int after = -1;
    ASSERT_TRUE(clnt_control(c.clnt, CLGET_FD, (char *)&after));
    EXPECT_EQ(after, fd) << "the descriptor keeps its number";
}

TEST(RpcTransport, OversizedRecordMarkFailsAtOnceWithoutTheMemory) {
    ScriptedServer server([](uint32_t xid, uint32_t, int call) {
        if (call == 0)
            return word(0x80000000u | (16u << 20)) + accepted(xid, SUCCESS);
        return record(accepted(xid, SUCCESS));
    });
    Client c(server.addr());
    EXPECT_EQ(c.null(), RPC_CANTRECV);
    struct rpc_err err;
    clnt_geterr(c.clnt, &err);
    EXPECT_EQ(err.re_errno, EMSGSIZE);
    EXPECT_EQ(c.null(), RPC_SUCCESS);
}

TEST(RpcTransport, RecordMarkClaimingMoreThanComesHoldsLittleMemory) {
    // Call 1: a mark that claims a mebibyte, a hundred bytes, then nothing.
    ScriptedServer server([](uint32_t xid, uint32_t, int call) {
        if (call == 1)
            return word(0x80000000u | (1u << 20)) + std::string(100, 'r');
        return record(accepted(xid, SUCCESS));
    });
    Client c(server.addr());
    ASSERT_EQ(c.null(), RPC_SUCCESS) << "the client's buffers made";
    size_t before = heapInUse();
    EXPECT_EQ(c.null(300), RPC_TIMEDOUT);
    size_t after = heapInUse();
    // The record begun stays with the connection, in the buffer it had:
    // the mark's claim makes it no larger.
    EXPECT_LT((long)after - (long)before, 4L * 1024) << "held for a record of 100 bytes so far";
}

TEST(RpcTransport, ZeroTimeOutSendsAndGivesUp) {
    ScriptedServer server(
        [](uint32_t xid, uint32_t, int) { return record(accepted(xid, SUCCESS)); });
    Client c(server.addr());
    EXPECT_EQ(c.null(0), RPC_TIMEDOUT);
    EXPECT_EQ(c.null(), RPC_SUCCESS);
}

TEST(RpcTransport, RefusedReconnectionFailsTheCallAndTheNextOneRecovers) {
    ScriptedServer server([](uint32_t xid, uint32_t, int call) {
        return call < 2 ? std::string() : record(accepted(xid, SUCCESS));
    });
    Client c(server.addr());
    EXPECT_EQ(c.null(), RPC_CANTRECV) << "closed without an answer, twice";
    EXPECT_FALSE(transport_last_call_unsent(c.clnt)) << "it went out";
    server.pause();
    EXPECT_EQ(c.null(), RPC_CANTSEND) << "nothing listens";
    EXPECT_TRUE(transport_last_call_unsent(c.clnt)) << "no connection: the server never saw it";
    struct rpc_err err;
    clnt_geterr(c.clnt, &err);
    EXPECT_EQ(err.re_errno, ECONNREFUSED);
    server.resume();
    EXPECT_EQ(c.null(), RPC_SUCCESS);
    EXPECT_FALSE(transport_last_call_unsent(c.clnt));
    EXPECT_NEAR(receiveSliceMs(c.clnt), 250, 10) << "the new connection's receives are bounded too";
}

TEST(RpcTransport, ResultsThatDoNotDecodeEndTheCallWithoutARefresh) {
    // Call 0 gives a short credential. Call 1's results fail to decode in
    // the arm of a failed LOOKUP, after the attributes' first two words:
    // they lie where a found file's handle keeps its pointer. A refresh
    // would send the call again and decode its reply, a found file, into
    // that pointer.
    const std::string shortCred = word(AUTH_SHORT) + opaque("shrt");
    ScriptedServer server([&](uint32_t xid, uint32_t cred, int call) {
        if (call == 0)
            return record(accepted(xid, SUCCESS, "", AUTH_SHORT, shortCred));
        if (cred == AUTH_SHORT)
            return record(
                accepted(xid, SUCCESS,
                         word(NFS3ERR_NOENT) + word(TRUE) + word(0x41414141) + word(0x41414141)));
        return record(
            accepted(xid, SUCCESS, word(NFS3_OK) + opaque("handle") + word(FALSE) + word(FALSE)));
    });
    Client c(server.addr());
    ASSERT_EQ(c.null(), RPC_SUCCESS);
    lookup3res res;
    memset(&res, 0, sizeof res);
    struct timeval tv = {2, 0};
    EXPECT_EQ(clnt_call(c.clnt, 3, XDRPROC(xdr_void), nullptr, XDRPROC(xdr_lookup3res),
                        (caddr_t)&res, tv),
              RPC_CANTDECODERES);
    clnt_freeres(c.clnt, XDRPROC(xdr_lookup3res), (caddr_t)&res);
    EXPECT_EQ(server.creds(), (std::vector<uint32_t>{AUTH_UNIX, AUTH_SHORT})) << "sent once";
}

// A server that hands out a short credential and later forgets it: the
// refused call goes out again with the full credential, as with the
// library's own client.
TEST(RpcTransport, ForgottenShortCredentialIsRefreshed) {
    const std::string shortCred = word(AUTH_SHORT) + opaque("shrt");
    ScriptedServer server([&](uint32_t xid, uint32_t cred, int call) {
        if (call == 0)
            return record(accepted(xid, SUCCESS, "", AUTH_SHORT, shortCred));
        if (cred == AUTH_SHORT)
            return record(denied(xid, AUTH_ERROR, word(AUTH_REJECTEDCRED)));
        return record(accepted(xid, SUCCESS));
    });
    Client c(server.addr());
    EXPECT_EQ(c.null(), RPC_SUCCESS);
    EXPECT_EQ(c.null(), RPC_SUCCESS);
    EXPECT_EQ(c.null(), RPC_SUCCESS);
    EXPECT_EQ(server.creds(), (std::vector<uint32_t>{AUTH_UNIX, AUTH_SHORT, AUTH_UNIX, AUTH_UNIX}));
}

} // namespace

// A call whose connection ends before a byte of its reply came may never
// have reached the array (it had closed the connection just before): a
// call that may run twice goes once more on a new connection, with its
// XID; one that may not (the vendor procedure) fails.
TEST(RpcTransport, CallClosedBeforeItsReplyIsSentOnceMoreWhenItMayRunTwice) {
    struct Case {
        rpcproc_t proc;
        int closes; // calls the server closes without answering
        enum clnt_stat expected;
        int callsSeen;
    };
    const Case cases[] = {
        {0, 1, RPC_SUCCESS, 2},      // NULL
        {1, 1, RPC_SUCCESS, 2},      // GETATTR
        {0, 2, RPC_CANTRECV, 2},     // only once more
        {48732, 1, RPC_CANTRECV, 1}, // the vendor procedure is not repeated
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.proc);
        std::vector<uint32_t> xids;
        std::mutex m;
        ScriptedServer server([&](uint32_t xid, uint32_t, int call) {
            std::lock_guard<std::mutex> g(m);
            xids.push_back(xid);
            return call < k.closes ? std::string() : record(accepted(xid, SUCCESS));
        });
        Client c(server.addr());
        unsigned first = c.connection();
        EXPECT_EQ(c.call(k.proc), k.expected);
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ((int)xids.size(), k.callsSeen);
        if (k.callsSeen == 2) {
            EXPECT_EQ(xids[0], xids[1]) << "the same call again";
            EXPECT_NE(c.connection(), first);
        }
    }
}

// The connection number changes with every reconnection, and a ready
// connection is made before a call needs it.
TEST(RpcTransport, ReadyConnectionReplacesADeadOneBeforeTheCall) {
    ScriptedServer server(
        [](uint32_t xid, uint32_t, int) { return record(accepted(xid, SUCCESS)); });
    Client c(server.addr());
    const unsigned first = c.connection();
    transport_ready ready = {2000, 0};
    ASSERT_TRUE(clnt_control(c.clnt, CLSET_READY_CONNECTION, (char *)&ready));
    EXPECT_EQ(ready.connection, first) << "the idle connection is fine";
    EXPECT_EQ(c.null(), RPC_SUCCESS);
    EXPECT_EQ(c.connection(), first);

    shutdown(c.sock, SHUT_RDWR); // the connection is gone while idle
    ready = {2000, 0};
    ASSERT_TRUE(clnt_control(c.clnt, CLSET_READY_CONNECTION, (char *)&ready));
    EXPECT_NE(ready.connection, first);
    EXPECT_EQ(ready.connection, c.connection());
    EXPECT_EQ(c.null(), RPC_SUCCESS);
    EXPECT_EQ(c.connection(), ready.connection) << "the call used the ready connection";
}

// A call whose connection ends late in its time and whose reconnection is
// refused: the array's portmapper, asked for the service's new port, is
// silent. The reconnection and that query get what is left of the call's
// deadline, so the call ends with its own time-out, not a fresh one.
TEST(RpcTransport, ReconnectionLateInACallGetsWhatIsLeftOfItsDeadline) {
    int portmapper = socket(AF_INET, SOCK_DGRAM, 0); /* the query goes over UDP */
    struct sockaddr_in pm = {};
    pm.sin_family = AF_INET;
    pm.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pm.sin_port = htons(111);
    if (bind(portmapper, (struct sockaddr *)&pm, sizeof pm) != 0) {
        close(portmapper);
        GTEST_SKIP() << "port 111 is taken: this test runs in a network namespace of its own";
    }
    ScriptedServer *self = nullptr;
    ScriptedServer server([&self](uint32_t xid, uint32_t, int call) {
        if (call > 0)
            return record(accepted(xid, SUCCESS));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        self->pause(); /* then closes without an answer */
        return std::string();
    });
    self = &server;
    Client c(server.addr());
    auto start = std::chrono::steady_clock::now();
    enum clnt_stat st = c.null(1000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    EXPECT_NE(st, RPC_SUCCESS);
    EXPECT_GE(took, 900) << "the portmapper was waited for until the call's deadline";
    EXPECT_LT(took, 3000) << "a 1 s call waited " << took << " ms";
    close(portmapper);
}

namespace {

// The result a scripted server gives a call with one number, so that each
// caller can tell its own result from another call's.
uint32_t resultFor(uint32_t arg) {
    return arg * 10 + 7;
}

std::string replyTo(const SeenCall &c) {
    return record(accepted(c.xid, SUCCESS, word(resultFor(c.arg))));
}

// The calls seen on one connection.
std::vector<SeenCall> onConnection(const std::vector<SeenCall> &calls, int connection) {
    std::vector<SeenCall> out;
    for (const SeenCall &c : calls)
        if (c.connection == connection)
            out.push_back(c);
    return out;
}

struct Planned {
    uint32_t arg;
    int ms = 3000;      // the call's time-out
    int startAfter = 0; // ms after the others start
    rpcproc_t proc = 1; // GETATTR-like: may go out twice
};

struct Outcome {
    enum clnt_stat status = RPC_FAILED;
    uint32_t result = 0;
    int64_t tookMs = 0;
    bool unsent = false; // transport_last_call_unsent afterwards
};

// Makes the planned calls at once, each from a thread of its own, on one
// client.
std::vector<Outcome> concurrently(Client &c, const std::vector<Planned> &plan) {
    std::vector<Outcome> out(plan.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < plan.size(); i++)
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(plan[i].startAfter));
            auto start = std::chrono::steady_clock::now();
            out[i].status = c.callWith(plan[i].proc, plan[i].arg, &out[i].result, plan[i].ms);
            out[i].unsent = transport_last_call_unsent(c.clnt);
            out[i].tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        });
    for (std::thread &t : threads)
        t.join();
    return out;
}

std::vector<Planned> numbered(int n, int ms = 3000) {
    std::vector<Planned> plan;
    for (int i = 0; i < n; i++)
        plan.push_back({(uint32_t)(i + 1), ms});
    return plan;
}

// Reply records split in two fragments.
std::string fragmented(const SeenCall &c) {
    std::string body = accepted(c.xid, SUCCESS, word(resultFor(c.arg)));
    size_t half = body.size() / 2;
    return word((uint32_t)half) + body.substr(0, half) +
           word(0x80000000u | (uint32_t)(body.size() - half)) + body.substr(half);
}

} // namespace

// Several threads' calls on one client are in flight together on its one
// connection: the server answers only once it holds all of them, in an
// order of its own, and every caller gets its own result.
TEST(RpcTransportMultiplexing, RepliesInAnyOrderReachTheirOwnCalls) {
    struct Case {
        const char *what;
        std::function<std::vector<int>(int n)> order; // indexes into the calls
        bool oneWrite;  // every reply in one send: read ahead together
        bool fragments; // each reply in two fragments
        bool shortCred; // each reply hands out a short credential (the
                        // authenticator changes while others decode)
    };
    auto reversed = [](int n) {
        std::vector<int> o;
        for (int i = n - 1; i >= 0; i--)
            o.push_back(i);
        return o;
    };
    auto oddsFirst = [](int n) {
        std::vector<int> o;
        for (int i = 1; i < n; i += 2)
            o.push_back(i);
        for (int i = 0; i < n; i += 2)
            o.push_back(i);
        return o;
    };
    const Case cases[] = {
        {"reversed, one write each", reversed, false, false, false},
        {"odd ones first, one write each", oddsFirst, false, false, false},
        {"reversed, all in one write", reversed, true, false, false},
        {"odd ones first, fragmented, all in one write", oddsFirst, true, true, false},
        {"reversed, all in one write, short credentials", reversed, true, false, true},
    };
    const std::string shortCred = word(AUTH_SHORT) + opaque("shrt");
    const int n = 6;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedServer server([&](Peer &peer, const std::vector<SeenCall> &calls) {
            if (calls.size() != (size_t)n)
                return;
            std::string all;
            for (int i : k.order(n)) {
                std::string r =
                    k.fragments ? fragmented(calls[i])
                    : k.shortCred
                        ? record(accepted(calls[i].xid, SUCCESS, word(resultFor(calls[i].arg)),
                                          AUTH_SHORT, shortCred))
                        : replyTo(calls[i]);
                if (k.oneWrite)
                    all += r;
                else
                    peer.send(r);
            }
            peer.send(all);
        });
        Client c(server.addr());
        const unsigned first = c.connection();
        std::vector<Planned> plan = numbered(n);
        std::vector<Outcome> got = concurrently(c, plan);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(got[i].status, RPC_SUCCESS) << "call " << i;
            EXPECT_EQ(got[i].result, resultFor(plan[i].arg)) << "call " << i;
        }
        EXPECT_EQ(c.connection(), first);
        EXPECT_EQ(server.connections(), 1);
    }
}

// A reply that comes twice: the second copy is a stray, skipped by whoever
// reads then, also by a later call on the connection.
TEST(RpcTransportMultiplexing, SecondCopyOfAReplyIsAStray) {
    struct Case {
        const char *what;
        int doubled;         // which of the two calls' replies comes twice
        bool sameConnection; // for the later call: an idle connection with a
                             // stray waiting on it is replaced
    };
    const Case cases[] = {{"the first reply doubled before the second", 0, true},
                          {"the last reply doubled after it", 1, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedServer server([&](Peer &peer, const std::vector<SeenCall> &calls) {
            if (calls.size() == 2) {
                std::string a = replyTo(calls[0]), b = replyTo(calls[1]);
                peer.send(k.doubled == 0 ? a + a + b : a + b + b);
            } else if (calls.size() > 2) {
                peer.send(replyTo(calls.back()));
            }
        });
        Client c(server.addr());
        const unsigned first = c.connection();
        std::vector<Outcome> got = concurrently(c, numbered(2));
        EXPECT_EQ(got[0].status, RPC_SUCCESS);
        EXPECT_EQ(got[0].result, resultFor(1));
        EXPECT_EQ(got[1].status, RPC_SUCCESS);
        EXPECT_EQ(got[1].result, resultFor(2));
        uint32_t res = 0;
        EXPECT_EQ(c.callWith(1, 9, &res), RPC_SUCCESS) << "after the copy";
        EXPECT_EQ(res, resultFor(9));
        EXPECT_EQ(c.connection() == first, k.sameConnection);
    }
}

// Replies for nobody count against the call reading at the time: each
// reader takes up to the limit, then gives up and hands the reading on,
// so a flood ends every call in flight long before its time-out.
TEST(RpcTransportMultiplexing, StrayFloodEndsEveryCallInFlight) {
    struct Case {
        const char *what;
        int strays; // sent before the three replies
        enum clnt_stat expected;
    };
    const Case cases[] = {
        {"as many strays as one call tolerates", 16, RPC_SUCCESS},
        {"as many as the three calls tolerate together, and one more each", 51, RPC_TIMEDOUT},
    };
    const int n = 3;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedServer server([&](Peer &peer, const std::vector<SeenCall> &calls) {
            if (calls.size() == n) {
                std::string out;
                for (int i = 1; i <= k.strays; i++)
                    out += record(accepted(calls[0].xid + 1000 + i, SUCCESS));
                for (const SeenCall &call : calls)
                    out += replyTo(call);
                peer.send(out);
            } else if (calls.size() > n) {
                peer.send(replyTo(calls.back()));
            }
        });
        Client c(server.addr());
        std::vector<Outcome> got = concurrently(c, numbered(n, 10000));
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(got[i].status, k.expected) << "call " << i;
            EXPECT_LT(got[i].tookMs, 5000) << "call " << i << " waited for its time-out";
        }
        uint32_t res = 0;
        EXPECT_EQ(c.callWith(1, 4, &res), RPC_SUCCESS) << "the next call";
        EXPECT_EQ(res, resultFor(4));
    }
}

// A reply's first wait is a receive bounded by the socket's time-out (a
// slice), the rest a poll: a call ends by its own deadline whether that
// is shorter or longer than the slices, and a reply that comes after the
// slice still reaches its call.
TEST(RpcTransport, EveryWaitForAReplyEndsByTheCallsDeadline) {
    struct Case {
        const char *what;
        int callMs;
        int replyAfterMs; // -1: never
    };
    const Case cases[] = {
        {"shorter than a slice, unanswered", 100, -1},
        {"a slice and a poll, unanswered", 600, -1},
        {"answered after the slice", 3000, 400},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedServer server([&](Peer &peer, const std::vector<SeenCall> &calls) {
            if (k.replyAfterMs < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(k.replyAfterMs));
            peer.send(replyTo(calls.back()));
        });
        Client c(server.addr());
        EXPECT_NEAR(receiveSliceMs(c.clnt), 250, 10);
        auto start = std::chrono::steady_clock::now();
        uint32_t res = 0;
        enum clnt_stat st = c.callWith(1, 5, &res, k.callMs);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
        if (k.replyAfterMs < 0) {
            EXPECT_EQ(st, RPC_TIMEDOUT);
            EXPECT_GE(took, k.callMs - 1);
            // A slice (about 250 ms) past the deadline would show here.
            EXPECT_LT(took, k.callMs + 120) << "a " << k.callMs << " ms call waited " << took;
        } else {
            EXPECT_EQ(st, RPC_SUCCESS);
            EXPECT_EQ(res, resultFor(5));
            EXPECT_GE(took, k.replyAfterMs - 1);
        }
    }
}

// One call's reply never comes: it times out on its own, the others' replies
// come after that on the same connection, and its late reply is a stray
// for the next call.
TEST(RpcTransportMultiplexing, UnansweredCallTimesOutAndLeavesTheConnection) {
    ScriptedServer server([&](Peer &peer, const std::vector<SeenCall> &calls) {
        if (calls.size() == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            for (const SeenCall &call : calls)
                if (call.arg != 1)
                    peer.send(replyTo(call));
        } else if (calls.size() > 3) {
            for (const SeenCall &call : calls)
                if (call.arg == 1)
                    peer.send(replyTo(call)); // late
            peer.send(replyTo(calls.back()));
        }
    });
    Client c(server.addr());
    const unsigned first = c.connection();
    std::vector<Planned> plan = {{1, 300}, {2, 3000}, {3, 3000}};
    std::vector<Outcome> got = concurrently(c, plan);
    EXPECT_EQ(got[0].status, RPC_TIMEDOUT);
    EXPECT_FALSE(got[0].unsent) << "it went out before its time ran out";
    for (int i = 1; i < 3; i++) {
        EXPECT_EQ(got[i].status, RPC_SUCCESS) << "call " << i;
        EXPECT_EQ(got[i].result, resultFor(plan[i].arg)) << "call " << i;
    }
    EXPECT_EQ(c.connection(), first) << "the connection stayed with the others";
    uint32_t res = 0;
    EXPECT_EQ(c.callWith(1, 5, &res), RPC_SUCCESS);
    EXPECT_EQ(res, resultFor(5));
    EXPECT_EQ(c.connection(), first);
    EXPECT_EQ(server.connections(), 1);
}

// A reply that trickles in while its call waits behind a reader whose own
// time is up in the middle of that reply: the part read stays with the
// connection, and the next reader goes on from there.
TEST(RpcTransportMultiplexing, RecordBegunByATimedOutReaderIsFinishedByTheNext) {
    struct Case {
        const char *what;
        size_t firstPart; // bytes of the second call's reply sent at first
    };
    const Case cases[] = {
        {"cut in the record mark", 2},
        {"cut in the reply header", 10},
        {"cut in the results", 30},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedServer server([&](Peer &peer, const std::vector<SeenCall> &calls) {
            if (calls.size() != 2)
                return;
            std::string r = replyTo(calls[1]);
            ASSERT_LT(k.firstPart, r.size());
            peer.send(r.substr(0, k.firstPart));
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            peer.send(r.substr(k.firstPart));
        });
        Client c(server.addr());
        const unsigned first = c.connection();
        // The first call starts reading before the second one waits.
        std::vector<Planned> plan = {{1, 400, 0}, {2, 3000, 100}};
        std::vector<Outcome> got = concurrently(c, plan);
        EXPECT_EQ(got[0].status, RPC_TIMEDOUT);
        EXPECT_EQ(got[1].status, RPC_SUCCESS);
        EXPECT_EQ(got[1].result, resultFor(2));
        EXPECT_EQ(c.connection(), first);
    }
}

// The connection closes with several calls in flight: every one fails,
// those that may run twice go out again (with their XIDs) on one new
// connection, made once for all of them.
TEST(RpcTransportMultiplexing, ConnectionClosedUnderSeveralCallsResendsThemOnOneNew) {
    struct Case {
        const char *what;
        rpcproc_t proc;
        enum clnt_stat expected;
        int sendsEach;
    };
    const Case cases[] = {
        {"GETATTR goes out once more", 1, RPC_SUCCESS, 2},
        {"the vendor procedure is not repeated", 48732, RPC_CANTRECV, 1},
    };
    const int n = 4;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedServer server([&](Peer &peer, const std::vector<SeenCall> &calls) {
            if (calls.back().connection == 0) {
                if (onConnection(calls, 0).size() == (size_t)n)
                    peer.close();
            } else {
                peer.send(replyTo(calls.back()));
            }
        });
        Client c(server.addr());
        const unsigned first = c.connection();
        std::vector<Planned> plan = numbered(n);
        for (Planned &p : plan)
            p.proc = k.proc;
        std::vector<Outcome> got = concurrently(c, plan);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(got[i].status, k.expected) << "call " << i;
            if (k.expected == RPC_SUCCESS) {
                EXPECT_EQ(got[i].result, resultFor(plan[i].arg)) << "call " << i;
            }
        }
        std::vector<SeenCall> calls = server.calls();
        ASSERT_EQ(calls.size(), (size_t)(n * k.sendsEach));
        for (int i = 0; i < n; i++) {
            int sends = 0;
            for (const SeenCall &seen : calls)
                sends += seen.xid == calls[i].xid;
            EXPECT_EQ(sends, k.sendsEach) << "call " << i << " and its XID";
        }
        if (k.sendsEach == 2) {
            EXPECT_EQ(c.connection(), first + 1) << "one reconnection for all";
            EXPECT_EQ(server.connections(), 2);
        }
    }
}

// An argument of any length: opaque bytes.
struct LongArg {
    std::string bytes;
};
bool_t xdr_long_arg(XDR *xdrs, LongArg *arg) {
    char *p = arg->bytes.data();
    u_int len = (u_int)arg->bytes.size();
    return xdr_bytes(xdrs, &p, &len, ~0u);
}

// The connection fails (a broken reply to the call reading it) while
// another call is still sending its long record: that call fails once,
// and the error it reports is the one it returned, whichever of the two
// saw the failure first.
TEST(RpcTransportMultiplexing, ConnectionFailingUnderACallStillSendingFailsItOnce) {
    ScriptedServer server([](Peer &peer, const std::vector<SeenCall> &calls) {
        // Reads nothing meanwhile: the long record stops in the buffers.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer.send(
            record(accepted(calls.back().xid, SUCCESS, "", AUTH_NULL, std::string(401, 'v'))));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.close();
    });
    Client c(server.addr());
    int small = 4096;
    ASSERT_EQ(setsockopt(c.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    enum clnt_stat reading = RPC_FAILED;
    std::thread reader([&] { reading = c.call(1, 5000); });
    for (int i = 0; i < 500 && server.calls().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(server.calls().size(), 1u);
    LongArg arg{std::string(900 * 1024, 'x')};
    struct timeval tv = {5, 0};
    enum clnt_stat sending = clnt_call(c.clnt, 48732, XDRPROC(xdr_long_arg), (caddr_t)&arg,
                                       XDRPROC(xdr_void), nullptr, tv);
    struct rpc_err err;
    clnt_geterr(c.clnt, &err);
    reader.join();
    EXPECT_TRUE(sending == RPC_CANTSEND || sending == RPC_CANTRECV) << sending;
    EXPECT_EQ(err.re_status, sending) << "the error reported is the one returned";
    EXPECT_EQ(reading, RPC_CANTDECODERES);
    size_t vendorCalls = 0;
    for (const SeenCall &seen : server.calls())
        vendorCalls += seen.proc == 48732;
    EXPECT_EQ(vendorCalls, 0u) << "the long record never arrived whole";
}

// A request deadline bounds the calls of the thread that set it, not those
// of another thread on the same client, nor that thread's calls on another
// client.
TEST(RpcTransportMultiplexing, RequestDeadlineBoundsOnlyItsOwnThread) {
    auto slowly = [](Peer &peer, const std::vector<SeenCall> &calls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        peer.send(replyTo(calls.back()));
    };
    ScriptedServer server{ScriptedServer::Script(slowly)};
    ScriptedServer otherServer{ScriptedServer::Script(slowly)};
    Client c(server.addr());
    Client other(otherServer.addr());
    std::mutex m;
    std::condition_variable cv;
    bool bounded = false, checked = false;
    Outcome a, b, aOther;
    int64_t seenByB = -1;
    std::thread ta([&] {
        RequestDeadlineScope scope(c.clnt, monotonic_ms() + 200);
        {
            std::unique_lock<std::mutex> g(m);
            bounded = true;
            cv.notify_all();
            cv.wait(g, [&] { return checked; });
        }
        EXPECT_NE(client_request_deadline(c.clnt), 0);
        EXPECT_EQ(client_request_deadline(other.clnt), 0);
        a.status = c.callWith(1, 1, &a.result, 3000);
        aOther.status = other.callWith(1, 3, &aOther.result, 3000);
    });
    std::thread tb([&] {
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return bounded; });
            seenByB = client_request_deadline(c.clnt);
            checked = true;
            cv.notify_all();
        }
        b.status = c.callWith(1, 2, &b.result, 3000);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(seenByB, 0) << "another thread's deadline";
    EXPECT_EQ(a.status, RPC_TIMEDOUT) << "bounded by its request";
    EXPECT_EQ(b.status, RPC_SUCCESS) << "not bounded by the other thread's request";
    EXPECT_EQ(b.result, resultFor(2));
    EXPECT_EQ(aOther.status, RPC_SUCCESS) << "the deadline was for the other client";
    EXPECT_EQ(client_request_deadline(c.clnt), 0);
}

// Asked for a ready connection while calls are in flight, the transport
// answers at once with the connection they use (it is in use, so usable),
// and the calls go on on it.
TEST(RpcTransportMultiplexing, ReadyConnectionWithCallsInFlightIsTheirs) {
    ScriptedServer server([&](Peer &peer, const std::vector<SeenCall> &calls) {
        if (calls.size() != 2)
            return;
        std::string a = replyTo(calls[0]);
        peer.send(a.substr(0, 10)); // a reply under way
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        peer.send(a.substr(10) + replyTo(calls[1]));
    });
    Client c(server.addr());
    const unsigned first = c.connection();
    transport_ready ready = {0, 0};
    bool readyOk = false;
    std::thread asker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ready.timeoutMs = 100;
        readyOk = clnt_control(c.clnt, CLSET_READY_CONNECTION, (char *)&ready);
    });
    std::vector<Outcome> got = concurrently(c, numbered(2));
    asker.join();
    EXPECT_TRUE(readyOk) << "within its 100 ms while the calls wait";
    EXPECT_EQ(ready.connection, first);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(got[i].status, RPC_SUCCESS) << "call " << i;
        EXPECT_EQ(got[i].result, resultFor((uint32_t)i + 1)) << "call " << i;
    }
    EXPECT_EQ(c.connection(), first);
}
