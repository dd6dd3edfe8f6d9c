#pragma once

// The desktop's settings window and application picker: the window is made on first use, reopens
// on the page shown when it last closed, follows the model's changes, and takes its draft, preview
// and any audio-access check with it when it closes; the picker's choice becomes the captured
// application. Main thread only; actions hold the companion set weakly.

#include <QPointer>

#include <functional>
#include <memory>

#include "catalogue/DesktopApplications.hpp"
#include "companions/DesktopCompanionSet.hpp"
#include "settings/SettingsWindow.hpp"

namespace TavikDesktop {

class ApplicationPickerWindow;

class SettingsHost final : public SettingsCompanion, public std::enable_shared_from_this<SettingsHost> {
public:
    struct Services {
        // The launch-at-login controller of each new window.
        std::function<std::shared_ptr<LoginItemController>()> makeLoginItem;
        SettingsView::Sources sources;
        // The catalogue the picker offers; the desktop's one catalogue when none is given.
        std::shared_ptr<DesktopApplications> applications;
    };
    // The XDG autostart entry of this program, the running applications and PulseAudio's inputs.
    static Services systemServices();

    static std::shared_ptr<SettingsHost> make(DesktopCompanionSet& set, Services services);
    // Closes the windows that are still open.
    ~SettingsHost() override;

    void open() override;
    void bringForward() override;
    void showApplicationPicker() override;
    void retitle(const DesktopLocalization& localization) override;
    void refresh() override;

    SettingsWindow* window() const { return window_; }
    ApplicationPickerWindow* picker() const;
    SettingsPage lastPage() const { return lastPage_; }

private:
    SettingsHost(std::weak_ptr<DesktopCompanionSet> set, Services services)
        : set_(std::move(set)), services_(std::move(services)) {}
    void closed();

    std::weak_ptr<DesktopCompanionSet> set_;
    Services services_;
    QPointer<SettingsWindow> window_;
    QPointer<QWidget> picker_;
    SettingsPage lastPage_ = SettingsPage::general;
};

} // namespace TavikDesktop
