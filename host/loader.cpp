#include "loader.h"

#include <dlfcn.h>

#include <cstring>

namespace veltra_host {

namespace {

std::string dl_error_text() {
    const char *text = dlerror();
    return text != nullptr ? text : "unknown dynamic-linker error";
}

const char *plugin_type_name(int type) {
    return type == VIXDISKLIB_PLUGIN_TYPE_NAS ? "NAS" : "UNKNOWN";
}

/* A descriptor of another kind may hold a type our enumeration does not
 * name: read it as the int it is stored as. */
int descriptor_type(const VixDiskLibPlugin *descriptor) {
    int type = 0;
    memcpy(&type, &descriptor->type, sizeof type);
    return type;
}

/* Bounded: a descriptor array longer than this is not a plug-in's. */
constexpr int kMaxDescriptors = 64;

} // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string &path, std::string *error) {
    dlerror();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *error = "cannot load " + path + ": " + dl_error_text();
        return nullptr;
    }

    /* The exported symbol is the pointer variable itself, so dlsym gives
     * its address. */
    dlerror();
    void *symbol = dlsym(handle, VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME);
    if (symbol == nullptr) {
        *error = path + " exports no " VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME ": " + dl_error_text();
        dlclose(handle);
        return nullptr;
    }
    VixDiskLibPlugin **descriptors = *static_cast<VixDiskLibPlugin ***>(symbol);
    if (descriptors == nullptr) {
        *error = path + ": " VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME " is null";
        dlclose(handle);
        return nullptr;
    }

    const VixDiskLibNasPlugin *nas = nullptr;
    for (int i = 0; i < kMaxDescriptors && descriptors[i] != nullptr; i++) {
        if (descriptor_type(descriptors[i]) == VIXDISKLIB_PLUGIN_TYPE_NAS) {
            /* A NAS descriptor begins with the generic one. */
            nas = reinterpret_cast<const VixDiskLibNasPlugin *>(descriptors[i]);
            break;
        }
    }
    if (nas == nullptr) {
        *error = path + ": no descriptor of type NAS in " VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME;
        dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<PluginLibrary>(new PluginLibrary(handle, nas, path));
}

PluginLibrary::~PluginLibrary() {
    dlclose(handle_);
}

std::string PluginLibrary::Describe() const {
    const VixDiskLibPlugin &d = descriptor();
    return std::string(d.name != nullptr ? d.name : "(unnamed)") + " version " +
           std::to_string(d.majorVersion) + "." + std::to_string(d.minorVersion) + " type " +
           plugin_type_name(descriptor_type(&d)) + "(" + std::to_string(descriptor_type(&d)) + ")";
}

} // namespace veltra_host
