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

char *heap_room(void *, size_t size) {
    return (char *)malloc(size);
}

} // namespace

char *build_version_info(const char *mountPoint, char *(*room)(void *context, size_t size),
                         void *context, size_t *length) {
    char ip[INET_ADDRSTRLEN];
    if (!copy_IP_cached(ip))
        return nullptr;
    const size_t mountLength = strlen(mountPoint), ipLength = strlen(ip);
    /* "::(", ", " and ")" are 6 characters. */
    *length = mountLength + ipLength + sizeof PLUGIN_VERSION - 1 + 6;
    char *text = room(context, *length + 1);
    if (text == nullptr)
        return nullptr;
    /* Built on every request: copied, not formatted. */
    char *end = append(text, mountPoint, mountLength);
    end = append(end, "::(", 3);
    end = append(end, ip, ipLength);
    end = append(end, ", ", 2);
    end = append(end, PLUGIN_VERSION, sizeof PLUGIN_VERSION - 1);
    append(end, ")", 2); /* with its NUL */
    return text;
}

char *make_version_info(const char *mountPoint) {
    size_t length;
    return build_version_info(mountPoint, heap_room, nullptr, &length);
}
