#include "call_record.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

CallRecord::~CallRecord() {
    if (fd_ >= 0)
        close(fd_);
}

bool CallRecord::open(const std::string &path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

void CallRecord::write(const std::string &jsonLine) {
    if (fd_ < 0)
        return;
    /* One write per line, so a reader never sees two lines interleaved. */
    std::string line = jsonLine + "\n";
    std::lock_guard<std::mutex> g(lock_);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}
