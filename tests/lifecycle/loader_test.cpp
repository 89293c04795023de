/* The loader finds the NAS descriptor as the host does, and says why when
 * it cannot. */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "loader.h"
#include "plugin_path.h"

namespace {

using veltra_host::PluginLibrary;

TEST(LoaderTest, RefusesLibrariesWithoutANasDescriptor) {
    struct Refused {
        std::string path;
        const char *reason;
    };
    const Refused cases[] = {
        {"/nonexistent/libnothing.so", "cannot load /nonexistent/libnothing.so"},
        {FAKE_PLUGIN_NO_ENTRY, "exports no VixDiskLibPlugin_EntryPoint"},
        {FAKE_PLUGIN_WITHOUT_NAS, "no descriptor of type NAS"},
    };
    for (const Refused &c : cases) {
        std::string error;
        EXPECT_EQ(PluginLibrary::Load(c.path, &error), nullptr) << c.path;
        // Looks for the reason anywhere in the message, so the loader may add details around it.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
    }
}

TEST(LoaderTest, TakesTheFirstNasDescriptor) {
    std::string error;
    auto fake = PluginLibrary::Load(FAKE_PLUGIN_NAS_SECOND, &error);
    ASSERT_NE(fake, nullptr) << error;
    // The list starts with the type 7 descriptor "OtherKind", version 9.9, so a loader that took
    // the first entry unseen would fail here.
    EXPECT_STREQ(fake->name(), "FakeNas");
    EXPECT_EQ(fake->Describe(), "FakeNas version 3.4 type NAS(1)");
}

TEST(LoaderTest, FindsTheBuiltPluginDescriptor) {
    std::string error;
    auto plugin = PluginLibrary::Load(built_plugin_path(), &error);
    ASSERT_NE(plugin, nullptr) << error;
    EXPECT_EQ(plugin->Describe(), "VeltraQZNasPlugin version 1.2 type NAS(1)");
    /* the descriptor found through the entry point is the exported one */
    EXPECT_EQ(static_cast<const void *>(&plugin->nas()),
              dlsym(plugin->handle(), "VeltraQZNasPlugin"));
    const VixDiskLibNasPlugin &nas = plugin->nas();
    EXPECT_NE(nas.diskLibPlugin.Init, nullptr);
    EXPECT_NE(nas.diskLibPlugin.Done, nullptr);
    // Load accepts null session functions, as the "FakeNas" library shows, so the real plug-in's
    // are checked here.
    EXPECT_NE(nas.StartSession, nullptr);
    EXPECT_NE(nas.EndSession, nullptr);
    EXPECT_NE(nas.ExecPrimitive, nullptr);
    EXPECT_NE(nas.SupportStatus, nullptr);
}

} // namespace
