/* Where the programs of this build are, for tests run by ctest and by
 * hand alike: $VELTRA_ARRAY, $VELTRA_PLUGIN and $VELTRA_HOST when set (to
 * test other builds), else the simulator, plug-in and nashost this build
 * made. */
#ifndef VELTRA_TEST_BUILT_PATHS_H
#define VELTRA_TEST_BUILT_PATHS_H

#include <string>

std::string builtArray();
std::string builtPlugin();
std::string builtHost();

#endif
