#include "wait_shim.h"

#include <mutex>
#include <time.h>

namespace {
std::mutex gMutex;
std::vector<unsigned> gWaits;
} // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gWaits.push_back(seconds);
    }
    // A token pause keeps a back-off loop from spinning hot.
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
    return 0;
}

namespace waits {

std::vector<unsigned> recorded() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gWaits;
}

void clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gWaits.clear();
}

} // namespace waits
