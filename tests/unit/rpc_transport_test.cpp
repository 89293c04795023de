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
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc_reply.h"
#include "tcp_transport.h"

namespace {

#define XDRPROC(routine) ((xdrproc_t)(void (*)(void))(routine))

std::string word(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string((const char *)&n, 4);
}

std::string opaque(const std::string &body) {
    std::string out = word((uint32_t)body.size()) + body;
    out.append((4 - body.size() % 4) % 4, '\0');
    return out;
}

std::string record(const std::string &msg) {
    return word(0x80000000u | (uint32_t)msg.size()) + msg;
}

// An accepted reply: verifier, accept status, then whatever follows.
std::string accepted(uint32_t xid, uint32_t stat, const std::string &tail = "",
                     uint32_t verfFlavor = AUTH_NULL, const std::string &verf = "") {
    return word(xid) + word(REPLY) + word(MSG_ACCEPTED) + word(verfFlavor) + opaque(verf) +
           word(stat) + tail;
}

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

// A one-connection-at-a-time server on 127.0.0.1: for each call record it
// receives, answer(xid, credential flavour, call number) gives the bytes to
// send back; an empty answer closes the connection.
class ScriptedServer {
  public:
    using Answer = std::function<std::string(uint32_t xid, uint32_t cred, int call)>;

    explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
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
    Answer answer_;
    int listen_ = -1;
    struct sockaddr_in addr_ = {};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<uint32_t> creds_;
    int calls_ = 0;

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

    void serveConnection(int fd) {
        for (;;) {
            uint32_t mark;
            if (!readAll(fd, (char *)&mark, 4))
                return;
            std::string call(ntohl(mark) & 0x7FFFFFFF, '\0');
            if (call.size() < 28 || !readAll(fd, call.data(), call.size()))
                return;
            uint32_t xid, cred;
            memcpy(&xid, call.data(), 4);
            memcpy(&cred, call.data() + 24, 4);
            int n;
            {
                std::lock_guard<std::mutex> g(lock_);
                creds_.push_back(ntohl(cred));
                n = calls_++;
            }
            std::string out = answer_(ntohl(xid), ntohl(cred), n);
            if (out.empty() || send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
                return;
        }
    }

    void serve() {
        while (!stop_) {
            int lfd;
            {
                std::lock_guard<std::mutex> g(lock_);
                lfd = listen_;
            }
            struct pollfd pfd = {lfd, POLLIN, 0};
            if (lfd < 0 || poll(&pfd, 1, 50) <= 0)
                continue;
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                continue;
            serveConnection(fd);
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
    unsigned connection() {
        unsigned id = 0;
        EXPECT_TRUE(clnt_control(clnt, CLGET_CONNECTION_ID, (char *)&id));
        return id;
    }
};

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
    server.pause();
    EXPECT_EQ(c.null(), RPC_CANTSEND) << "nothing listens";
    struct rpc_err err;
    clnt_geterr(c.clnt, &err);
    EXPECT_EQ(err.re_errno, ECONNREFUSED);
    server.resume();
    EXPECT_EQ(c.null(), RPC_SUCCESS);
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
