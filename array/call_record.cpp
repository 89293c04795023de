#include "call_record.h"

CallRecord::~CallRecord() {
    if (file_ != nullptr)
        fclose(file_);
}

bool CallRecord::open(const std::string &path) {
    file_ = fopen(path.c_str(), "ae");
    return file_ != nullptr;
}

void CallRecord::write(const std::string &jsonLine) {
    if (file_ == nullptr)
        return;
    std::lock_guard<std::mutex> g(lock_);
    fputs(jsonLine.c_str(), file_);
    fputc('\n', file_);
    fflush(file_);
}
