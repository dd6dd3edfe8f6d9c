#include "common/ReduceMotion.hpp"

#include <QApplication>

#include <gio/gio.h>

namespace TavikDesktop {
namespace {

constexpr const char* interfaceSchema = "org.gnome.desktop.interface";
constexpr const char* animationsKey = "enable-animations";

// The settings object, made once; none where the schema or the key is not installed (GSettings
// aborts the process on an unknown schema, so it is looked up first).
GSettings* interfaceSettings() {
    static GSettings* const settings = []() -> GSettings* {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return nullptr;
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, interfaceSchema, TRUE);
        if (!schema) return nullptr;
        const bool hasKey = g_settings_schema_has_key(schema, animationsKey);
        g_settings_schema_unref(schema);
        return hasKey ? g_settings_new(interfaceSchema) : nullptr;
    }();
    return settings;
}

} // namespace

std::optional<bool> gnomeAnimationsEnabled() {
    GSettings* settings = interfaceSettings();
    if (!settings) return std::nullopt;
    return g_settings_get_boolean(settings, animationsKey) != FALSE;
}

MotionSettings MotionSettings::system() {
    return {gnomeAnimationsEnabled, [] { return QApplication::isEffectEnabled(Qt::UI_AnimateCombo); }};
}

std::function<bool()> reduceMotionRule(MotionSettings settings) {
    return [settings = std::move(settings)] {
        if (settings.desktopAnimations)
            if (const std::optional<bool> animations = settings.desktopAnimations()) return !*animations;
        return settings.toolkitAnimations && !settings.toolkitAnimations();
    };
}

} // namespace TavikDesktop
