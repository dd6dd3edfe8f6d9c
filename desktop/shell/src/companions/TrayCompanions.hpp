#pragma once

// The status item with its tray menu and the shortcut feedback panel, as the desktop's companions.

#include <memory>

#include "companions/DesktopCompanionSet.hpp"
#include "desktop/FailureNotices.hpp"
#include "shortcuts/ShortcutFeedbackPanel.hpp"
#include "tray/TrayStatusItem.hpp"

namespace TavikDesktop {

class TrayStatusMenu final : public StatusMenuCompanion {
public:
    // Null without a model (a set made for tests of the order alone).
    static std::shared_ptr<StatusMenuCompanion> make(DesktopCompanionSet& set);

    explicit TrayStatusMenu(std::shared_ptr<TrayMenuController> controller,
                            FailureNotices::Outputs notices = FailureNotices::systemOutputs())
        : item_(std::move(controller)), notices_(std::move(notices)) {}
    // The menu, and a new failure told where the item may not be seen.
    void refresh() override;
    void removeStatusItem() override { item_.remove(); }
    TrayStatusItem& item() noexcept { return item_; }

private:
    TrayStatusItem item_;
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
