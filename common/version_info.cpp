/* The version text that every vendor request carries, NFSv3 and NFSv4.1:
 * the export's name, the host's IPv4 address and the plug-in's version. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_identity.h"
#include "nas_log.h"
#include "tunables.h"

char *make_version_info(const char *mountPoint) {
    char *ip = get_IP_cached();
    if (ip == nullptr)
        return nullptr;
    /* "::(", ", " and ")" are 6 characters, then the NUL. */
    size_t size = strlen(mountPoint) + strlen(ip) + strlen(PLUGIN_VERSION) + 7;
    char *text = (char *)malloc(size);
    if (text != nullptr)
        snprintf(text, size, "%s::(%s, %s)", mountPoint, ip, PLUGIN_VERSION);
    free(ip);
    return text;
}
