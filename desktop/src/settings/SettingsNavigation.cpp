/*
 * Holds the fixed facts about each settings page and the setters that announce a navigation change
 * before storing it. The lookups read one table, and SettingsNavigation keeps the page, the
 * transition flag and the request counter.
 */
#include "settings/SettingsNavigation.hpp"

#include <array>

namespace TavikDesktop {
namespace {

struct PageInfo {
    SettingsPage page;
    std::string_view raw;
    std::string_view symbol;
};

// The rows must stay in the order of the SettingsPage enumerators, because info uses the
// enumerator's value as the index: about is 4 and models is 5.
constexpr std::array<PageInfo, 6> pages{{
    {SettingsPage::general, "general", "gearshape"},
    {SettingsPage::languages, "languages", "character.bubble"},
    {SettingsPage::captions, "captions", "captions.bubble"},
    {SettingsPage::shortcuts, "shortcuts", "keyboard"},
    {SettingsPage::about, "about", "info.circle"},
    {SettingsPage::models, "models", "shippingbox"},
}};

const PageInfo& info(SettingsPage page) { return pages[static_cast<std::size_t>(page)]; }

} // namespace

std::string_view settingsPageRaw(SettingsPage page) { return info(page).raw; }

std::optional<SettingsPage> settingsPageFromRaw(std::string_view raw) {
    for (const PageInfo& entry : pages)
        if (entry.raw == raw) return entry.page;
    return std::nullopt;
}

std::string settingsPageTitleKey(SettingsPage page) {
    if (page == SettingsPage::captions) return "tray.captions_label";
    return "settings." + std::string(settingsPageRaw(page));
}

std::string_view settingsPageSymbol(SettingsPage page) { return info(page).symbol; }

const std::vector<SettingsPage>& settingsToolbarPages() {
    static const std::vector<SettingsPage> toolbar{SettingsPage::general, SettingsPage::languages, SettingsPage::captions,
                                                   SettingsPage::shortcuts, SettingsPage::about};
    return toolbar;
}

void SettingsNavigation::setPage(SettingsPage page) {
    // By the time pageWillChange runs, the counter is raised and the transition has begun, but
    // page() still gives the old page. Nothing here ends the transition; that takes a call of
    // setTransitioning(false).
    if (page != page_) {
        ++request_;
        setTransitioning(true);
    }
    if (pageWillChange) pageWillChange(page);
    page_ = page;
}

void SettingsNavigation::setTransitioning(bool transitioning) {
    if (transitioningWillChange) transitioningWillChange(transitioning);
    transitioning_ = transitioning;
}

} // namespace TavikDesktop
