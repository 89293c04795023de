/* Loads a NAS plug-in library the way the host's virtual-disk library does:
 * open it, read its entry point, find the NAS descriptor. */
#ifndef VELTRA_HOST_LOADER_H
#define VELTRA_HOST_LOADER_H

#include <memory>
#include <string>

#include "vixDiskLibNasPlugin.h"

namespace veltra_host {

class PluginLibrary {
  public:
    /* Opens the library at `path` (RTLD_NOW | RTLD_LOCAL), reads
     * VixDiskLibPlugin_EntryPoint and takes the first descriptor of type
     * NAS. On failure returns null and puts the reason in `*error`. */
    static std::unique_ptr<PluginLibrary> Load(const std::string &path, std::string *error);

    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;
    ~PluginLibrary(); /* dlclose */

    const VixDiskLibNasPlugin &nas() const { return *nas_; }
    const VixDiskLibPlugin &descriptor() const { return nas_->diskLibPlugin; }
    const char *name() const { return nas_->diskLibPlugin.name; }
    int majorVersion() const { return nas_->diskLibPlugin.majorVersion; }
    int minorVersion() const { return nas_->diskLibPlugin.minorVersion; }
    const std::string &path() const { return path_; }
    void *handle() const { return handle_; }

    /* "VeltraQZNasPlugin version 1.2 type NAS(1)" */
    std::string Describe() const;

  private:
    PluginLibrary(void *handle, const VixDiskLibNasPlugin *nas, std::string path)
        : handle_(handle), nas_(nas), path_(std::move(path)) {}

    void *handle_;
    const VixDiskLibNasPlugin *nas_;
    std::string path_;
};

} // namespace veltra_host

#endif
