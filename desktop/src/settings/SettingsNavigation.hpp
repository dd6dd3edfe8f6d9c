#pragma once

// The settings window's pages and the navigation state the settings view reads: the page shown,
// whether a page change is in progress, and a counter of page changes that tags measurements and
// resizes so that late ones can be recognised. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TavikDesktop {

enum class SettingsPage { general, languages, captions, shortcuts, about, models };

// The raw value, also the toolbar item identifier ("general", ...).
std::string_view settingsPageRaw(SettingsPage page);
// Exact comparison with the raw values; anything else names no page.
std::optional<SettingsPage> settingsPageFromRaw(std::string_view raw);
// "settings.<raw>", except the captions page, which shares the tray's "tray.captions_label".
std::string settingsPageTitleKey(SettingsPage page);
// The icon theme's symbol name for the page's toolbar item.
std::string_view settingsPageSymbol(SettingsPage page);
// The pages the toolbar offers, in order; the models page is not among them.
const std::vector<SettingsPage>& settingsToolbarPages();

class SettingsNavigation {
public:
    // Told of every assignment before the value is stored, with the new value, also when it is
    // the value already there.
    std::function<void(SettingsPage)> pageWillChange;
    std::function<void(bool)> transitioningWillChange;

    SettingsPage page() const noexcept { return page_; }
    bool isTransitioning() const noexcept { return transitioning_; }
    std::int64_t request() const noexcept { return request_; }

    // Another page starts a transition (request + 1, content hidden); the same page does not.
    void setPage(SettingsPage page);
    void setTransitioning(bool transitioning);
    // Makes measurements and resizes still in flight stale (the window is closing).
    void invalidateRequests() { ++request_; }

private:
    SettingsPage page_ = SettingsPage::general;
    bool transitioning_ = true; // the first showing counts as a transition
    std::int64_t request_ = 0;
};

} // namespace TavikDesktop
