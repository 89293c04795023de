/*
 * Picks the path of a program that tests run: a non-empty environment variable wins over the path
 * compiled in, and one set to "" counts as unset.
 */
#include "built_paths.h"

#include <stdlib.h>

namespace {

std::string fromEnvOr(const char *name, const char *built) {
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : built;
}

} // namespace

std::string builtArray() {
    return fromEnvOr("VELTRA_ARRAY", VELTRA_BUILT_ARRAY);
}

std::string builtPlugin() {
    return fromEnvOr("VELTRA_PLUGIN", VELTRA_BUILT_PLUGIN);
}

std::string builtHost() {
    return fromEnvOr("VELTRA_HOST", VELTRA_BUILT_HOST);
}
