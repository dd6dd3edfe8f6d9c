/*
 * Checks how the choice to reduce motion is made from two sources: the GNOME setting, which may be
 * absent, and Qt's own animation flag. The first tests hand `reduceMotionRule` plain functions in
 * place of both sources, so they need no desktop. The last one reads a real GSettings key through
 * `gnomeAnimationsEnabled`, and is skipped where the schema or the memory backend is not
 * available.
 */
#include <gtest/gtest.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <string_view>

#include "common/ReduceMotion.hpp"

namespace TavikDesktop {
namespace {

TEST(ReduceMotion, TheDesktopsSettingWinsOverQtsFlagWhereItExists) {
    struct Case {
        const char* name;
        std::optional<bool> gnomeAnimations;
        bool qtAnimations;
        bool reduce;
    };
    // The first two cases set the sources against each other, and GNOME's answer decides; with
    // `nullopt` the result is the opposite of Qt's flag.
    for (const Case& c : {Case{"GNOME animations off, Qt on", false, true, true},
                          Case{"GNOME animations on, Qt off", true, false, false},
                          Case{"no GNOME schema, Qt on", std::nullopt, true, false},
                          Case{"no GNOME schema, Qt off", std::nullopt, false, true}}) {
        const auto rule = reduceMotionRule({[&] { return c.gnomeAnimations; }, [&] { return c.qtAnimations; }});
        EXPECT_EQ(rule(), c.reduce) << c.name;
    }
}

TEST(ReduceMotion, TheRuleReadsTheSettingAtEachCall) {
    std::optional<bool> animations = true;
    const auto rule = reduceMotionRule({[&] { return animations; }, [] { return true; }});
    EXPECT_FALSE(rule());
    animations = false;
    EXPECT_TRUE(rule());
}

// GSettings over its memory backend, with the schema the system installs.
TEST(ReduceMotion, GnomesEnableAnimationsIsReadThroughGSettings) {
    // Has to come before the first use of the default backend, which GIO picks once per process.
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // Looked up first because `g_settings_new` aborts the process when the schema is not
    // installed.
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (!schema) {
        EXPECT_EQ(gnomeAnimationsEnabled(), std::nullopt);
        GTEST_SKIP() << "org.gnome.desktop.interface is not installed";
    }
    g_settings_schema_unref(schema);
    // Never the user's own settings: only where this process reads them from memory.
    GSettingsBackend* backend = g_settings_backend_get_default();
    const bool inMemory = std::string_view(G_OBJECT_TYPE_NAME(backend)) == "GMemorySettingsBackend";
    g_object_unref(backend);
    if (!inMemory) GTEST_SKIP() << "this process already reads GSettings from another backend";
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    // Both values are written, so an answer that merely repeated the key's default would fail one
    // round.
    for (const bool enabled : {false, true}) {
        g_settings_set_boolean(settings, "enable-animations", enabled);
        EXPECT_EQ(gnomeAnimationsEnabled(), enabled);
    }
    g_object_unref(settings);
}

} // namespace
} // namespace TavikDesktop
