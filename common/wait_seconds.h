/* The plug-in's one way to pause: whole seconds through libc's sleep(),
 * which the test processes replace (tests/e2e/wait_shim.cpp) so that a
 * retry path records its waits instead of waiting them out. Every pause of
 * the plug-in goes through here, a pause of 0 included, so that the record
 * shows each one. */
#ifndef WAIT_SECONDS_H
#define WAIT_SECONDS_H

#include <unistd.h>

inline void wait_seconds(unsigned seconds) {
    sleep(seconds);
}

#endif
