#include "call_record.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

/* A buffer holding more than this is written out by the call that filled
 * it, so that memory stays bounded between flushes. */
constexpr size_t FLUSH_BYTES = 256 << 10;

uint64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

} // namespace

CallRecord::~CallRecord() {
    if (fd_ >= 0) {
        flush();
        close(fd_);
    }
}

bool CallRecord::open(const std::string &path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

std::shared_ptr<CallRecord::Buffer> CallRecord::attach() {
    if (fd_ < 0)
        return nullptr;
    auto buffer = std::make_shared<Buffer>();
    std::lock_guard<std::mutex> g(listLock_);
    buffers_.push_back(buffer);
    return buffer;
}

void CallRecord::detach(const std::shared_ptr<Buffer> &buffer) {
    if (!buffer)
        return;
    std::lock_guard<std::mutex> g(listLock_);
    {
        std::lock_guard<std::mutex> b(buffer->lock_);
        for (Line &l : buffer->lines_)
            retired_.push_back(std::move(l));
        buffer->lines_.clear();
    }
    buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), buffer), buffers_.end());
}

void CallRecord::add(Buffer *buffer, std::string jsonLine) {
    if (fd_ < 0)
        return;
    Buffer &b = buffer != nullptr ? *buffer : shared_;
    jsonLine += '\n';
    bool full;
    {
        std::lock_guard<std::mutex> g(b.lock_);
        b.bytes_ += jsonLine.size();
        b.lines_.push_back({nowNs(), std::move(jsonLine)});
        full = b.bytes_ > FLUSH_BYTES;
    }
    if (full)
        flush();
}

void CallRecord::flush() {
    if (fd_ < 0)
        return;
    std::lock_guard<std::mutex> f(flushLock_);
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> g(listLock_);
        lines.swap(retired_);
        auto take = [&lines](Buffer &b) {
            std::lock_guard<std::mutex> l(b.lock_);
            for (Line &line : b.lines_)
                lines.push_back(std::move(line));
            b.lines_.clear();
            b.bytes_ = 0;
        };
        take(shared_);
        for (const auto &b : buffers_)
            take(*b);
    }
    writeOut(lines);
}

void CallRecord::writeOut(std::vector<Line> &lines) {
    if (lines.empty())
        return;
    /* Each buffer's lines are in order already: a stable sort keeps them
     * so when two arrived in the same nanosecond. */
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line &a, const Line &b) { return a.at < b.at; });
    std::string out;
    size_t size = 0;
    for (const Line &l : lines)
        size += l.text.size();
    out.reserve(size);
    for (const Line &l : lines)
        out += l.text;
    /* One flush at a time: lines never interleave (a reader may find the
     * last one still incomplete). */
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}
