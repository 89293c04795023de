/* Runs the array simulator (veltra-array) as a child process of a test.
 *
 *   ArrayProcess array;
 *   ASSERT_TRUE(array.start("127.0.0.2", 0x1122334455667788, {{"/ds1", dir.path()}}))
 *       << array.error();
 *   array.control("fault nfs 3 status 70 times=1");   // "ok"
 *   ... talk to array.addr(), array.mountPort(), array.nfsPort() ...
 *   for (const JsonValue &call : array.calls(100003, 3)) ...
 *
 * The binary is builtArray() (built_paths.h) unless another is given. Each start gets a
 * fresh temporary directory (record file and control socket), removed by
 * stop() and the destructor. */
#ifndef VELTRA_TEST_ARRAY_PROCESS_H
#define VELTRA_TEST_ARRAY_PROCESS_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "json_value.h"

class ArrayProcess {
  public:
    /* binary: path of veltra-array; empty means builtArray(). */
    explicit ArrayProcess(std::string binary = "");
    ~ArrayProcess();
    ArrayProcess(const ArrayProcess &) = delete;
    ArrayProcess &operator=(const ArrayProcess &) = delete;

    /* Starts the simulator on addr with the given array ID and exports
     * (export path -> real directory) plus extra arguments (e.g. {"--fault",
     * "noext"}), and waits up to 10 s for its ready line. False with error()
     * set when it does not come up. */
    bool start(const std::string &addr, uint64_t arrayId,
               const std::map<std::string, std::string> &exports,
               const std::vector<std::string> &extraArgs = {});

    /* SIGTERM, then waits up to 5 s (SIGKILL after that). Returns the exit
     * status (0 for a clean stop), 128+signal when killed, -1 when nothing
     * ran. Removes the temporary directory. */
    int stop();

    /* Before start: whether the simulator keeps its call record (on by
     * default; a benchmark measures the array without it). */
    void setRecording(bool on) { recording_ = on; }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string &error() const { return error_; }
    const std::string &addr() const { return addr_; }
    uint16_t mountPort() const { return mountPort_; }
    uint16_t nfsPort() const { return nfsPort_; }
    const std::string &recordPath() const { return recordPath_; }
    const std::string &controlPath() const { return controlPath_; }

    /* Sends one control command, returns the reply line without its
     * newline ("ok", "error: ..."); "error: <local failure>" when the
     * channel itself fails. */
    std::string control(const std::string &line) const;

    /* Every record line so far, parsed (unparsable lines are skipped and
     * counted by malformedRecordLines). */
    std::vector<JsonValue> records() const;
    std::vector<std::string> recordLines() const;
    size_t malformedRecordLines() const;
    /* The recorded calls of one program and procedure, in order. */
    std::vector<JsonValue> calls(uint32_t prog, uint32_t proc) const;
    /* Empties the record (the simulator keeps appending to it). */
    void clearRecords() const;

  private:
    std::string binary_;
    std::string error_;
    std::string addr_;
    std::string tempDir_;
    std::string recordPath_;
    std::string controlPath_;
    pid_t pid_ = -1;
    uint16_t mountPort_ = 0;
    uint16_t nfsPort_ = 0;
    bool recording_ = true;

    void removeTempDir();
    void flushRecord() const;
};

#endif
