/* Where nashost finds the plug-in when no PLUGIN_SO is given. */
#ifndef VELTRA_HOST_PLUGIN_PATH_H
#define VELTRA_HOST_PLUGIN_PATH_H

#include <string>
#include <vector>

namespace veltra_host {

/* The places looked at, in order: beside an installed nashost
 * (BINDIR/../LIBDIR/veltra/, so an unpacked package works wherever it is
 * unpacked), the build tree (host/../plugin/), the Debian package's
 * directory (/usr/lib/veltra/) and the install directory the build was
 * configured for. */
std::vector<std::string> default_plugin_candidates();

/* The first candidate that exists, or "" when none does. */
std::string find_default_plugin();

} // namespace veltra_host

#endif
