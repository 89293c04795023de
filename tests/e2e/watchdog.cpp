#include "watchdog.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool threadStarted = false;
    bool armed = false;
    Clock::time_point deadline;
    std::string testName;
    unsigned seconds = 0;
    std::string (*report)() = nullptr;
};

// Never destroyed: the watching thread waits on it until the process ends,
// and destroying a condition variable that has a waiter blocks the exit.
State &state() {
    static State *s = new State;
    return *s;
}

[[noreturn]] void stopProcess(const std::string &testName, unsigned seconds,
                              std::string (*report)()) {
    fflush(stdout);
    fprintf(stderr, "\n[ WATCHDOG ] %s has not ended after %u s: stopping the test process.\n",
            testName.c_str(), seconds);
    // The report may need a lock the hung test holds: it gets a few seconds.
    alarm(10);
    if (report != nullptr)
        fprintf(stderr, "%s", report().c_str());
    fflush(stderr);
    _exit(1);
}

void watch() {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (!s.armed) {
            s.changed.wait(lock);
        } else if (Clock::now() < s.deadline) {
            s.changed.wait_until(lock, s.deadline);
        } else {
            stopProcess(s.testName, s.seconds, s.report);
        }
    }
}

} // namespace

namespace watchdog {

void arm(const std::string &testName, unsigned seconds, std::string (*report)()) {
    if (seconds == 0)
        return;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = true;
    s.deadline = Clock::now() + std::chrono::seconds(seconds);
    s.testName = testName;
    s.seconds = seconds;
    s.report = report;
    if (!s.threadStarted) {
        std::thread(watch).detach();
        s.threadStarted = true;
    }
    s.changed.notify_all();
}

void disarm() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = false;
    s.changed.notify_all();
}

} // namespace watchdog
