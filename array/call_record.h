/* The record of received calls: one JSON object per line, appended and
 * flushed before the call is answered.
 *
 * Keys: "time" (seconds since the epoch, float), "conn" (connection number,
 * unique per TCP connection and per UDP datagram), "transport" ("tcp" or
 * "udp"), "xid", "prog", "vers", "proc", "cred" (credential flavour), "args"
 * (the decoded arguments, or null). When "args" is null an "error" key says
 * why: "garbage_args", "proc_unavail", "prog_unavail", "prog_mismatch" or
 * "rpc_mismatch". */
#ifndef VELTRA_ARRAY_CALL_RECORD_H
#define VELTRA_ARRAY_CALL_RECORD_H

#include <mutex>
#include <string>

class CallRecord {
  public:
    CallRecord() = default;
    ~CallRecord();
    CallRecord(const CallRecord &) = delete;
    CallRecord &operator=(const CallRecord &) = delete;

    /* Opens (appends to) path. False with errno when it cannot. */
    bool open(const std::string &path);
    bool enabled() const { return fd_ >= 0; }
    /* Appends one line (a JSON object without the newline). */
    void write(const std::string &jsonLine);

  private:
    std::mutex lock_;
    int fd_ = -1;
};

#endif
