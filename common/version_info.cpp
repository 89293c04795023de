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

size_t version_info_length(const char *mountPoint, const char *ip) {
    /* "::(", ", " and ")" are 6 characters. */
    return strlen(mountPoint) + strlen(ip) + sizeof PLUGIN_VERSION - 1 + 6;
}

void write_version_info(char *text, const char *mountPoint, const char *ip) {
    /* Built on every request: copied, not formatted. */
    char *end = append(text, mountPoint, strlen(mountPoint));
    end = append(end, "::(", 3);
    end = append(end, ip, strlen(ip));
    end = append(end, ", ", 2);
    end = append(end, PLUGIN_VERSION, sizeof PLUGIN_VERSION - 1);
    append(end, ")", 2); /* with its NUL */
}

char *make_version_info(const char *mountPoint) {
    char ip[INET_ADDRSTRLEN];
    if (!copy_IP_cached(ip))
        return nullptr;
    char *text = (char *)malloc(version_info_length(mountPoint, ip) + 1);
    if (text != nullptr)
        write_version_info(text, mountPoint, ip);
    return text;
}
