/* The version text that every vendor request carries, NFSv3 and NFSv4.1:
 * the export's name, the host's IPv4 address and the plug-in's version. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "host_identity.h"
#include "nas_log.h"
#include "tunables.h"

namespace {

char *append(char *to, const char *text, size_t length) {
    memcpy(to, text, length);
    return to + length;
}

} // namespace

char *make_version_info(const char *mountPoint) {
    char ip[INET_ADDRSTRLEN];
    if (!copy_IP_cached(ip))
        return nullptr;
    /* Built on every request: copied, not formatted. */
    const size_t mount = strlen(mountPoint), address = strlen(ip),
                 version = sizeof PLUGIN_VERSION - 1;
    char *text = (char *)malloc(mount + address + version + 7);
    if (text == nullptr)
        return nullptr;
    char *end = append(text, mountPoint, mount);
    end = append(end, "::(", 3);
    end = append(end, ip, address);
    end = append(end, ", ", 2);
    end = append(end, PLUGIN_VERSION, version);
    end = append(end, ")", 2); /* with its NUL */
    return text;
}
