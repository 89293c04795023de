/* The descriptor the host finds through VixDiskLibPlugin_EntryPoint. */
#include "pluginInt.h"

extern "C" {

// Describes a version 1.2 NAS plug-in to the host and leads it, through an exported list, to the
// init, session, primitive and support functions.
PLUGIN_EXPORT VixDiskLibNasPlugin VeltraQZNasPlugin = {
    {
        1, /* majorVersion */
        2, /* minorVersion */
        VIXDISKLIB_PLUGIN_TYPE_NAS,
        "VeltraQZNasPlugin",
        VeltraQZNas_PluginInit,
        VeltraQZNas_PluginDone,
    },
    VeltraQZNas_StartSession,
    VeltraQZNas_EndSession,
    VeltraQZNas_ExecPrimitive,
    VeltraQZNas_SupportStatus,
};

// The null entry ends the list.
static VixDiskLibPlugin *gPlugins[2] = {&VeltraQZNasPlugin.diskLibPlugin, nullptr};

PLUGIN_EXPORT VixDiskLibPlugin **VixDiskLibPlugin_EntryPoint = gPlugins;
}
