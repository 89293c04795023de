#include "pluginInt.h"
extern "C" void VeltraQZNas_ExecPrimitive(VixDiskLibNasPluginSessionID, const VixDiskLibNasPluginCommonParams *p) { p->result->status = VIX_E_NOT_SUPPORTED; }
extern "C" VixError VeltraQZNas_SupportStatus(VixDiskLibNasPluginSessionID, VixDiskLibNasPluginPrimitiveID) { return VIX_E_NOT_SUPPORTED; }
