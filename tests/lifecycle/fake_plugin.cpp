/* Stand-in plug-in libraries for the loader's own tests; which one is
 * built is chosen by FAKE_PLUGIN_KIND. */
#include "vixDiskLibNasPlugin.h"

#define KIND_NAS_SECOND 1  /* a generic descriptor first, the NAS one second */
#define KIND_WITHOUT_NAS 2 /* descriptors, but none of type NAS */
#define KIND_NO_ENTRY 3    /* no entry point at all */

extern "C" {

static VixError fake_init(VixDiskLibGenericLogFunc, VixDiskLibGenericLogFunc,
                          VixDiskLibGenericLogFunc) {
    return VIX_OK;
}
static void fake_done(void) {}

/* A descriptor of a kind the NAS header does not know (type 7): same
 * layout, the type held as a plain int. */
struct OtherDescriptor {
    int majorVersion;
    int minorVersion;
    int type;
    const char *name;
    VixDiskLibPluginInitFunc Init;
    VixDiskLibPluginDoneFunc Done;
};
static OtherDescriptor gOtherDescriptor = {9, 9, 7, "OtherKind", fake_init, fake_done};
#define OTHER_DESCRIPTOR reinterpret_cast<VixDiskLibPlugin *>(&gOtherDescriptor)

#if FAKE_PLUGIN_KIND == KIND_NAS_SECOND
static VixDiskLibNasPlugin gNas = {
    {3, 4, VIXDISKLIB_PLUGIN_TYPE_NAS, "FakeNas", fake_init, fake_done},
    nullptr,
    nullptr,
    nullptr,
    nullptr};
static VixDiskLibPlugin *gList[] = {OTHER_DESCRIPTOR, &gNas.diskLibPlugin, nullptr};
__attribute__((visibility("default"))) VixDiskLibPlugin **VixDiskLibPlugin_EntryPoint = gList;
#elif FAKE_PLUGIN_KIND == KIND_WITHOUT_NAS
static VixDiskLibPlugin *gList[] = {OTHER_DESCRIPTOR, nullptr};
__attribute__((visibility("default"))) VixDiskLibPlugin **VixDiskLibPlugin_EntryPoint = gList;
#else
__attribute__((visibility("default"))) VixDiskLibPlugin *SomethingElse = OTHER_DESCRIPTOR;
#endif
}
