// The plug-in waits with sleep(), pthread_mutex_timedlock() and
// pthread_cond_timedwait(); a test process that links this file replaces
// them (the executable exports its
// own, which the loaded plug-in binds to), so retry paths are recorded
// instead of waited out.
//  - sleep(n) records n and returns at once (after a token pause).
//  - pthread_mutex_timedlock on a free mutex takes it at once and records
//    nothing. On a held one it records the whole seconds left until the
//    deadline and waits for real, but for at most the lock-wait cap: when
//    the cap runs out first, the deadline counts as passed for that
//    thread, so the later waits with the same deadline only try the mutex
//    (and record 0), as they would after a real 60-second wait.
//  - pthread_cond_timedwait of the plug-in (a wait for a free slot, or for
//    the other requests of a session to step out) likewise: the seconds
//    left are recorded, the real wait is capped the same way. Waits of
//    the test's own code go through untouched.
#pragma once

#include <vector>

namespace waits {

std::vector<unsigned> recorded(); // seconds of sleep() asked for, in call order
// Seconds to the deadline of each timed lock that found its mutex held.
std::vector<unsigned> lockWaits();
// Seconds to the deadline of each timed condition wait of the plug-in.
std::vector<unsigned> conditionWaits();
void clear(); // both records; the cap goes back to its default

// The longest real wait of one timed lock, in milliseconds. The default
// is long enough for any holder that works, short beside 60 s.
constexpr int kDefaultLockWaitCapMs = 10000;
void setLockWaitCapMs(int ms);

} // namespace waits
