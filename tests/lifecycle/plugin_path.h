/* Where the built plug-in is: VELTRA_PLUGIN when the test runner sets
 * it, else the path the build put in. */
#ifndef VELTRA_TEST_PLUGIN_PATH_H
#define VELTRA_TEST_PLUGIN_PATH_H

#include <cstdlib>
#include <string>

inline std::string built_plugin_path() {
    const char *fromEnv = getenv("VELTRA_PLUGIN");
    return fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : VELTRA_BUILT_PLUGIN;
}

#endif
