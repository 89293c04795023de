/* The floor of a round trip: a server thread that answers every call on
 * one TCP connection with a prebuilt success reply carrying the call's
 * xid and no results, without decoding anything else. A libtirpc NULL
 * call against it costs what the library and the kernel cost, and no
 * server work. */
#ifndef VELTRA_BENCH_CANNED_SERVER_H
#define VELTRA_BENCH_CANNED_SERVER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <rpc/rpc.h>

class CannedServer {
  public:
    CannedServer() = default;
    ~CannedServer() { stop(); }
    CannedServer(const CannedServer &) = delete;
    CannedServer &operator=(const CannedServer &) = delete;

    /* Listens on addr (an ephemeral port) and serves one connection in a
     * thread pinned to cpus. False with *error. */
    bool start(const char *addr, const std::vector<int> &cpus, std::string *error);
    void stop();

    /* A TCP client with AUTH_UNIX to the server, like the others'. */
    CLIENT *connect(std::string *error);
    /* The serving thread's CPU time, microseconds. */
    double cpuUs() const;

  private:
    std::string addr_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    std::atomic<int> connFd_{-1};
    std::thread thread_;
    pthread_t handle_{};
    std::atomic<bool> running_{false};

    void serve(std::vector<int> cpus);
};

#endif
