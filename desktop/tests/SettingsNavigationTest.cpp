/*
 * Checks the table of settings pages and the signals a page change sends. Identifiers turn into
 * pages and back, and the navigation object reports through two callbacks, whose calls the test
 * records in one list to see their order. Its request number grows with each real page change and
 * again on closing, so work begun under an older number can be told apart.
 */
#include "settings/SettingsNavigation.hpp"

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

TEST(SettingsNavigationTest, PagesHaveTheirIdentifiersKeysAndToolbarPlaces) {
    struct Case {
        SettingsPage page;
        std::string raw, titleKey;
    };
    const Case cases[] = {
        {SettingsPage::general, "general", "settings.general"},
        {SettingsPage::languages, "languages", "settings.languages"},
        {SettingsPage::captions, "captions", "tray.captions_label"},
        {SettingsPage::shortcuts, "shortcuts", "settings.shortcuts"},
        {SettingsPage::about, "about", "settings.about"},
        {SettingsPage::models, "models", "settings.models"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(settingsPageRaw(c.page), c.raw);
        EXPECT_EQ(settingsPageFromRaw(c.raw), c.page);
        EXPECT_EQ(settingsPageTitleKey(c.page), c.titleKey);
    }
    // Matching is exact, case included, and an unknown identifier gives no page instead of a
    // default one.
    EXPECT_EQ(settingsPageFromRaw("General"), std::nullopt);
    EXPECT_EQ(settingsPageFromRaw(""), std::nullopt);
    // The models page has an identifier and a title but no place in the toolbar.
    EXPECT_EQ(settingsToolbarPages(), (std::vector<SettingsPage>{SettingsPage::general, SettingsPage::languages,
                                                                  SettingsPage::captions, SettingsPage::shortcuts,
                                                                  SettingsPage::about}));
}

TEST(SettingsNavigationTest, OnlyAnotherPageStartsATransition) {
    SettingsNavigation navigation;
    std::vector<std::string> told;
    navigation.pageWillChange = [&](SettingsPage page) { told.push_back(std::string(settingsPageRaw(page))); };
    navigation.transitioningWillChange = [&](bool value) { told.push_back(value ? "hide" : "show"); };
    EXPECT_EQ(navigation.page(), SettingsPage::general);
    EXPECT_TRUE(navigation.isTransitioning()); // until the first measurement is applied
    navigation.setTransitioning(false);

    navigation.setPage(SettingsPage::general); // the page shown: told, but no transition
    EXPECT_EQ(navigation.request(), 0);
    EXPECT_FALSE(navigation.isTransitioning());

    navigation.setPage(SettingsPage::captions);
    EXPECT_EQ(navigation.request(), 1);
    EXPECT_TRUE(navigation.isTransitioning());
    EXPECT_EQ(navigation.page(), SettingsPage::captions);
    // \"show\" comes from ending the first transition and \"general\" from choosing the page
    // already shown. For captions, \"hide\" comes before the page is told, so the content is
    // hidden before it changes.
    EXPECT_EQ(told, (std::vector<std::string>{"show", "general", "hide", "captions"}));

    navigation.invalidateRequests(); // closing
    EXPECT_EQ(navigation.request(), 2);
}

} // namespace
} // namespace TavikDesktop
