// A test that hangs (a lock never released, a call that never returns)
// stops the whole test process once its time is up, naming the test and
// showing what it had seen, instead of holding the test binary until ctest
// gives up on it without saying which test it was.
#pragma once

#include <string>

namespace watchdog {

// From now on `testName` has `seconds` to disarm; 0 seconds arms nothing.
// `report` is called once when the time is up, for the text to show.
void arm(const std::string &testName, unsigned seconds, std::string (*report)());
void disarm();

} // namespace watchdog
