/* A mutex held by another thread: from construction until release() (or
 * the end of the scope), or for a given time only. */
#ifndef VELTRA_TEST_HELD_MUTEX_H
#define VELTRA_TEST_HELD_MUTEX_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

class HeldMutex {
  public:
    /* forTime: how long the other thread holds it; zero: until release(). */
    explicit HeldMutex(pthread_mutex_t *mutex,
                       std::chrono::milliseconds forTime = std::chrono::milliseconds(0)) {
        holder_ = std::thread([this, mutex, forTime] {
            pthread_mutex_lock(mutex);
            holding_ = true;
            auto until = std::chrono::steady_clock::now() + forTime;
            while (forTime.count() > 0 ? std::chrono::steady_clock::now() < until : !done_)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pthread_mutex_unlock(mutex);
        });
        while (!holding_)
            std::this_thread::yield();
    }
    ~HeldMutex() { release(); }
    HeldMutex(const HeldMutex &) = delete;
    HeldMutex &operator=(const HeldMutex &) = delete;

    void release() {
        done_ = true;
        if (holder_.joinable())
            holder_.join();
    }

  private:
    std::atomic<bool> holding_{false}, done_{false};
    std::thread holder_;
};

#endif
