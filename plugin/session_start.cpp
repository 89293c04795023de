#include "pluginInt.h"
extern "C" VixError VeltraQZNas_StartSession(const VixDiskLibNasPluginDataStoreParams *, const VixDiskLibNasPluginSessionParams *, VixDiskLibNasPluginSessionID *) { return VIX_E_NOT_SUPPORTED; }
extern "C" VixError VeltraQZNas_EndSession(VixDiskLibNasPluginSessionID) { return VIX_E_INVALID_ARG; }
