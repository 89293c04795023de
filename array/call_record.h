/* The record of received calls: one JSON object per line.
 *
 * Keys: "time" (seconds since the epoch, float), "conn" (connection number,
 * unique per TCP connection and per UDP datagram), "transport" ("tcp" or
 * "udp"), "xid", "prog", "vers", "proc", "cred" (credential flavour), "args"
 * (the decoded arguments, or null). When "args" is null an "error" key says
 * why: "garbage_args", "proc_unavail", "prog_unavail", "prog_mismatch" or
 * "rpc_mismatch".
 *
 * A call is recorded before it is answered, into a buffer of its own
 * connection (or of its service's datagrams), so that the request path
 * shares no lock and no write with other connections. flush() writes out
 * what every buffer holds, merged in the order the calls arrived (each
 * connection's calls always in their order): on the control command
 * "flush", which a test sends before it reads the record, every tenth of a
 * second, when a buffer grows large, and when the simulator stops. */
#ifndef VELTRA_ARRAY_CALL_RECORD_H
#define VELTRA_ARRAY_CALL_RECORD_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CallRecord {
    struct Line {
        uint64_t at; /* CLOCK_MONOTONIC, ns: the order of arrival */
        std::string text;
    };

  public:
    /* The lines of one connection not yet written; only a flush shares it
     * with the connection's thread. */
    class Buffer {
        friend class CallRecord;
        std::mutex lock_;
        std::vector<Line> lines_;
        size_t bytes_ = 0;
    };

    CallRecord() = default;
    ~CallRecord();
    CallRecord(const CallRecord &) = delete;
    CallRecord &operator=(const CallRecord &) = delete;

    /* Opens (appends to) path. False with errno when it cannot. */
    bool open(const std::string &path);
    bool enabled() const { return fd_ >= 0; }

    /* A buffer for one connection, kept by the record until detach (which
     * leaves its lines for the next flush); null when not recording. */
    std::shared_ptr<Buffer> attach();
    void detach(const std::shared_ptr<Buffer> &buffer);

    /* Keeps one line (a JSON object without the newline) in buffer, or in
     * a buffer shared by the callers that have none. */
    void add(Buffer *buffer, std::string jsonLine);
    /* Writes every line kept so far; returns once they are in the file. */
    void flush();

  private:
    int fd_ = -1;
    std::mutex flushLock_; /* one flush at a time, in file order */
    std::mutex listLock_;  /* buffers_ and retired_ */
    std::vector<std::shared_ptr<Buffer>> buffers_;
    std::vector<Line> retired_; /* of connections that ended */
    Buffer shared_;

    void writeOut(std::vector<Line> &lines);
};

#endif
