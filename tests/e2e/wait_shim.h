// The plug-in waits with sleep(); a test process that links this file
// replaces it (the executable exports its own sleep, which the loaded
// plug-in binds to), so retry paths are recorded instead of waited out.
#pragma once

#include <vector>

namespace waits {

std::vector<unsigned> recorded(); // seconds asked for, in call order
void clear();

} // namespace waits
