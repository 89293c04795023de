/*
 * Lists the places for a default plug-in, those relative to the running executable first, and
 * returns the first readable one.
 */
#include "plugin_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace veltra_host {

namespace {

std::string executable_dir() {
    char path[PATH_MAX];
    // readlink adds no NUL, so n bounds the text. A failure gives "", which drops both candidates
    // beside the executable.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    std::string text(path, static_cast<size_t>(n));
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "" : text.substr(0, slash);
}

} // namespace

std::vector<std::string> default_plugin_candidates() {
    std::vector<std::string> candidates;
    std::string dir = executable_dir();
    if (!dir.empty()) {
        candidates.push_back(dir + "/" VELTRA_PLUGIN_FROM_BINDIR);
        /* a build tree's nashost takes its own build's plug-in before any
         * installed one */
        candidates.push_back(dir + "/../plugin/libveltraqznas.so");
    }
    candidates.push_back(VELTRA_PLUGIN_PACKAGED);
    // Keeps a path from being listed twice.
    if (std::string(VELTRA_PLUGIN_INSTALLED) != VELTRA_PLUGIN_PACKAGED)
        candidates.push_back(VELTRA_PLUGIN_INSTALLED);
    return candidates;
}

std::string find_default_plugin() {
    for (const std::string &path : default_plugin_candidates()) {
        char resolved[PATH_MAX];
        // A file that exists but cannot be read is passed over. If realpath fails, the path is
        // returned unresolved.
        if (access(path.c_str(), R_OK) == 0)
            return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    }
    return "";
}

} // namespace veltra_host
