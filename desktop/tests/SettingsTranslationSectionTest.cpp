/*
 * Checks the row of translation targets: absent when translation is off, and still offering the
 * stored target when the service does not list it.
 */
#include "settings/SettingsTranslationSection.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

TEST(SettingsTranslationSectionTest, TargetRowFollowsTheServiceAndKeepsTheStoredTarget) {
    const DesktopLocalization keys = DesktopLocalization::keys();
    AppPreferences settings;
    settings.configuration.translation = TavikServices::TranslationService::none;
    settings.configuration.target = "xx-YY"; // no service lists it
    // With no service chosen there is no row at all, and the stored target is left alone so it is
    // still there when a service is chosen again.
    EXPECT_EQ(translationTargetRow(settings, {}, keys), std::nullopt);
    EXPECT_EQ(settings.configuration.target, "xx-YY");

    for (const char* service : {"apple", "google"}) {
        settings.configuration.translation = TavikServices::TranslationServiceName(service);
        const auto row = translationTargetRow(settings, {"fr-FR", "de-DE"}, keys);
        ASSERT_TRUE(row) << service;
        // The list passed in holds only fr-FR and de-DE, so xx-YY can be in the row only because
        // the stored target is added to it.
        EXPECT_NE(std::find_if(row->begin(), row->end(), [](const SettingsChoice& c) { return c.value == "xx-YY"; }),
                  row->end())
            << service;
        for (const SettingsChoice& choice : *row) EXPECT_EQ(choice.title, languageDisplayName(choice.value, true, keys));
    }
}

} // namespace
} // namespace TavikDesktop
