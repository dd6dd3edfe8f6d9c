#pragma once

// The settings window's content without the toolkit: it shows and edits the desktop model's settings
// document (no copy of its own), so whatever the model takes in (another program's save, the status
// menu, a refused edit) shows at once and an edit changes only what the user changed; the source
// lists of the general page; the issue footer; the page-change and appearance handlers; and the
// measured page height the window fits itself to. The widgets render it and report to it. Main
// thread only; its tasks hold it weakly. Create with make().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "catalogue/DesktopApplications.hpp"
#include "Async/Async.hpp"
#include "model/DesktopIssue.hpp"
#include "model/DesktopModel.hpp"
#include "shortcuts/DesktopShortcuts.hpp"
#include "model/DesktopState.hpp"
#include "access/LoginItemController.hpp"
#include "settings/SettingsNavigation.hpp"
#include "settings/SettingsWindowSizer.hpp"
#include "tray/TraySourceMenu.hpp"
#include "clock/MainThread.h"

namespace TavikDesktop {


class SettingsView : public std::enable_shared_from_this<SettingsView> {
public:
    static constexpr double defaultPickerWidth = 220;

    // What the desktop gives the view; each action holds the desktop or the window weakly.
    struct Actions {
        std::function<void()> resetPosition = [] {};
        std::function<void()> chooseApplication = [] {};
        std::function<void(const SettingsContentMeasurement&)> fitContent = [](const SettingsContentMeasurement&) {};
        // Orders the attached caption preview window out.
        std::function<void()> hidePreview = [] {};
    };

    // Where the general page's lists come from.
    struct Sources {
        std::function<std::vector<DesktopApplications::RunningApplication>()> running = [] {
            return std::vector<DesktopApplications::RunningApplication>{};
        };
        std::optional<std::string> own{};
        // Throws when the devices cannot be listed; runs on `background`.
        std::function<std::vector<AudioInputDevice>()> inputDevices = [] { return std::vector<AudioInputDevice>{}; };
        TavikServices::ExecutorRef background{}; // the shared pool when null
    };

    // What the foot of every page shows.
    struct Footer {
        std::optional<DesktopIssue> issue{};
        bool offersOriginalOnly = false; // the "startup.original_only" button
        bool originalOnlyEnabled = false;
        friend bool operator==(const Footer&, const Footer&) = default;
    };

    static std::shared_ptr<SettingsView> make(std::shared_ptr<tavik::platform::MainExecutor> main,
                                              std::shared_ptr<DesktopModel> model,
                                              std::shared_ptr<SettingsNavigation> navigation,
                                              std::shared_ptr<DesktopShortcuts> shortcuts,
                                              std::function<std::shared_ptr<LoginItemController>()> makeLoginItem,
                                              Actions actions, Sources sources);
    ~SettingsView();
    SettingsView(const SettingsView&) = delete;
    SettingsView& operator=(const SettingsView&) = delete;

    // Told after every change of the view's state, for a redraw.
    std::function<void()> didChange;

    const std::shared_ptr<tavik::platform::MainExecutor>& main() const noexcept { return main_; }
    const std::shared_ptr<DesktopModel>& model() const noexcept { return model_; }
    const std::shared_ptr<SettingsNavigation>& navigation() const noexcept { return navigation_; }
    const std::shared_ptr<DesktopShortcuts>& shortcuts() const noexcept { return shortcuts_; }
    // Created on first use and kept for the view's life.
    LoginItemController& loginItem();
    const Actions& actions() const noexcept { return actions_; }
    double pickerWidth() const noexcept { return pickerWidth_; }
    // The interface language of every text of the pages.
    DesktopLocalization localization() const;

    bool keyboardNavigation() const noexcept { return keyboardNavigation_; }
    void setKeyboardNavigation(bool on);

    // The model's settings document; valid until the model's next change.
    const AppPreferences& settings() const { return model_->settingsDocument(); }
    // Hands the edited document to the model, which applies it or keeps it as the window's refused
    // edit; a new interface language is the model's at once.
    void setSettings(AppPreferences settings, DesktopModel::SaveTiming timing = DesktopModel::SaveTiming::now);
    void edit(const std::function<void(AppPreferences&)>& change, DesktopModel::SaveTiming timing = DesktopModel::SaveTiming::now);

    const std::vector<ApplicationChoice>& applications() const noexcept { return applications_; }
    // The name the desktop lists an application under, as the status menu names it.
    std::function<std::string(const std::string& application)> applicationName() const;
    const std::vector<AudioInputDevice>& devices() const noexcept { return devices_; }
    bool loadingSources() const noexcept { return loadingSources_; }
    const std::optional<DesktopIssue>& sourcesError() const noexcept { return sourcesError_; }
    const std::optional<DesktopIssue>& settingsError() const noexcept { return settingsError_; }
    std::int64_t refreshGeneration() const noexcept { return refreshGeneration_; }

    // --- handlers ---
    // The view is shown.
    void appear();
    // The view goes: a refused edit is dropped, a caption preview ends, the tasks stop.
    void disappear();
    void applicationDidBecomeActive();
    // The model signalled a change: its language lists and the chosen application's state flow in.
    void modelDidChange();
    // Shows `page` (the toolbar's action); a different page runs the page-change handler.
    void select(SettingsPage page);
    // Reloads the running applications now.
    void reloadApplications();
    // Lists the input devices now, on the main thread (a menu is about to open).
    void refreshDevices();
    // The device list's retry: reloads authorisation and both lists.
    void retrySources() { bumpRefreshGeneration(); }

    Footer footer() const;
    // The footer for the last edit's issue, the model's notice, whether the model offers a session
    // without translation and the session state.
    static Footer footerFor(const std::optional<DesktopIssue>& settingsError, const std::optional<DesktopIssue>& notice,
                            bool canUseOriginalOnly, DesktopState state);
    // The footer's button: a session without translation, when the model still offers it.
    void useOriginalOnly();

    // The captions page's preview button.
    void beginPreview();
    void endPreview();

    // The content's height for the page and request it was built for; each distinct measurement
    // goes to `fitContent`, rounded up to a whole point.
    void reportMeasurement(SettingsContentMeasurement measurement);

private:
    struct Seen {
        std::vector<std::string> speechLocales;
        std::optional<LanguageSupportKey> languageKey;
        std::optional<bool> applicationRunning;
    };

    SettingsView(std::shared_ptr<tavik::platform::MainExecutor> main, std::shared_ptr<DesktopModel> model,
                 std::shared_ptr<SettingsNavigation> navigation, std::shared_ptr<DesktopShortcuts> shortcuts,
                 std::function<std::shared_ptr<LoginItemController>()> makeLoginItem, Actions actions, Sources sources);
    void changed();
    void normalizeLanguages();
    void bumpRefreshGeneration();
    void followLanguageKey();
    Seen seenNow() const;
    static TavikServices::Async<void> refreshTask(std::weak_ptr<SettingsView> weak);
    static TavikServices::Async<void> refreshSourcesOf(std::weak_ptr<SettingsView> weak);

    std::shared_ptr<tavik::platform::MainExecutor> main_;
    std::shared_ptr<DesktopModel> model_;
    std::shared_ptr<SettingsNavigation> navigation_;
    std::shared_ptr<DesktopShortcuts> shortcuts_;
    std::function<std::shared_ptr<LoginItemController>()> makeLoginItem_;
    std::shared_ptr<LoginItemController> loginItem_;
    Actions actions_;
    Sources sources_;
    double pickerWidth_ = defaultPickerWidth;

    bool keyboardNavigation_ = false;
    std::vector<ApplicationChoice> applications_;
    std::vector<AudioInputDevice> devices_;
    bool loadingSources_ = true;
    std::optional<DesktopIssue> sourcesError_;
    std::optional<DesktopIssue> settingsError_;
    std::int64_t refreshGeneration_ = 0;

    Seen seen_;
    bool shown_ = false;
    int handling_ = 0;          // model changes that arrive inside a handler are looked at after it
    bool modelChangedLater_ = false;
    TavikServices::Task<void> refresh_;
    std::optional<SettingsContentMeasurement> reported_;
};

} // namespace TavikDesktop
