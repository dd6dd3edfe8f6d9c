#pragma once

// The status item with its tray menu (or the status window where no tray shows it) and the shortcut
// feedback panel, as the desktop's companions.

#include <functional>
#include <memory>

#include "companions/DesktopCompanionSet.hpp"
#include "desktop/FailureNotices.hpp"
#include "shortcuts/ShortcutFeedbackPanel.hpp"
#include "tray/TrayStatusItem.hpp"
#include "tray/TrayStatusWindow.hpp"

namespace TavikDesktop {

class TrayStatusMenu final : public StatusMenuCompanion {
public:
    // With a system tray or a StatusNotifierItem host the status item, else the status window,
    // opened at once; null without a model (a set made for tests of the order alone).
    static std::shared_ptr<StatusMenuCompanion> make(DesktopCompanionSet& set);
    // The same with the choice made by the caller.
    static std::function<std::shared_ptr<StatusMenuCompanion>(DesktopCompanionSet&)>
    maker(bool trayShown, FailureNotices::Outputs notices = FailureNotices::systemOutputs());

    TrayStatusMenu(std::shared_ptr<TrayMenuController> controller, bool trayShown,
                   FailureNotices::Outputs notices = FailureNotices::systemOutputs());
    // The menu, the alert on the item or window, and a new failure told where the item may not be seen.
    void refresh() override;
    void removeStatusItem() override;
    void showWindow() override;
    // One of the two, as chosen at construction.
    TrayStatusItem* item() noexcept { return item_.get(); }
    TrayStatusWindow* window() noexcept { return window_.get(); }
    TrayMenuView& view() noexcept { return item_ ? item_->view() : window_->view(); }

private:
    std::unique_ptr<TrayStatusItem> item_;
    std::unique_ptr<TrayStatusWindow> window_;
    FailureNotices notices_;
};

class FeedbackPanel final : public FeedbackPanelCompanion {
public:
    static std::shared_ptr<FeedbackPanelCompanion> make(DesktopCompanionSet& set);

    explicit FeedbackPanel(std::shared_ptr<ShortcutFeedbackWindow> window) : window_(std::move(window)) {}
    void capturePointerScreen() override { window_->capturePointerScreen(); }
    const std::shared_ptr<ShortcutFeedbackWindow>& window() const noexcept { return window_; }

private:
    std::shared_ptr<ShortcutFeedbackWindow> window_;
};

} // namespace TavikDesktop
