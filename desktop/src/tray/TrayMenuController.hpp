#pragma once

// The status menu, without the toolkit: the controller builds the whole item tree from the desktop
// model each time the menu is about to open and, while it is closed, whenever something it shows
// changed; while open it updates only the status line and the start/stop item, and keeps
// recognition-language edits in a draft that it applies one main-loop turn after the menu closed.
// Every item's action runs against the model or calls what the desktop handed over.
//
// The toolkit side renders `menu()` and reports the menu's life: menuNeedsUpdate() and
// menuWillOpen() when it opens, menuDidClose() when it closes, microphoneMenuNeedsUpdate() when the
// microphone submenu opens, highlight() when an item is highlighted. Main thread only; work left for
// later holds the controller weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "tray/RecognitionMenuDraft.hpp"
#include "tray/TrayMenuLayout.hpp"
#include "tray/TrayMenuRow.hpp"
#include "tray/TrayStatus.hpp"
#include "tray/TraySourceMenu.hpp"
#include "tray/TranslationEngineMenu.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"

namespace TavikDesktop {

class DesktopApplications;
class DesktopModel;
class DesktopShortcuts;

class TrayMenuController : public std::enable_shared_from_this<TrayMenuController> {
public:
    // What the desktop hands over. Without `checkForUpdates` the build offers no updates and the
    // menu has no update item.
    struct Actions {
        std::function<void()> openSettings;
        std::function<void()> chooseApplication;
        std::function<void()> resetPosition;
        std::function<void()> quit;
        std::function<void()> checkForUpdates;
        std::function<bool()> canCheckForUpdates; // asked when the menu is built and when clicked
    };

    struct Environment {
        std::shared_ptr<tavik::platform::MainExecutor> main;
        // The input devices, read off the main thread; throws when they cannot be listed.
        std::function<std::vector<AudioInputDevice>()> inputDevices;
        TavikServices::ExecutorRef background; // the device read; the shared pool when null
        TrayFont font;
        tavik::platform::ClockRef clock = tavik::platform::Clock::continuous();
    };

    // Machine input devices from the audio port.
    static std::function<std::vector<AudioInputDevice>()> systemInputDevices();

    static std::shared_ptr<TrayMenuController> make(std::shared_ptr<DesktopModel> model,
                                                    std::shared_ptr<DesktopApplications> applications, Actions actions,
                                                    std::shared_ptr<DesktopShortcuts> shortcuts, Environment environment);

    ~TrayMenuController() { openingWatch_.cancel(); }

    const TrayMenu& menu() const noexcept { return *menu_; }
    // An issue's lines take the width the other rows have, less the margins: the menu does not widen
    // for them.
    static constexpr double issueLineMargins = 32;
    // The one width of every top-level row, in points.
    double rowWidth() const noexcept { return rowWidth_; }
    // The initial-language row's width in the automatic submenu.
    double initialLanguageWidth() const noexcept { return initialLanguageWidth_; }
    // What each top-level item stands for, in order.
    const std::vector<TrayMenuEntry>& entries() const noexcept { return entries_; }
    // Told after every rebuild and every change in place; the toolkit side redraws what changed.
    std::function<void()> didChange;
    // Closes the open menu; the toolkit side then reports menuDidClose().
    std::function<void()> cancelTracking;

    // After every change of the model or of the shortcut bindings.
    void refresh();
    // The status line as the menu shows it now, and the issue behind it, if any.
    TrayStatus status() const;
    // The same in the given language (standard error's lines are English).
    TrayStatus status(const DesktopLocalization& localization) const;
    std::optional<DesktopIssue> shownIssue() const { return currentIssue(); }
    const std::shared_ptr<DesktopModel>& model() const noexcept { return model_; }
    // Builds all items anew; nothing while the menu is open.
    void rebuildMenu();

    // The menu is about to open: a fresh draft, and what it lists read again (reread()).
    void menuNeedsUpdate();
    // Reads what the menu lists from the machine again (the running applications, the microphones)
    // and rebuilds it; the status window calls it when it is shown.
    void reread();
    void menuWillOpen();
    void menuDidClose();
    void microphoneMenuNeedsUpdate();
    // The item the open menu highlights now, or none.
    void highlight(const TrayMenuItem* item);

    bool tracking() const noexcept { return tracking_; }
    // Some status-notifier hosts never report a menu closed: an opening is taken as ended at the next
    // opening, or after this long.
    static constexpr std::chrono::seconds openingLimit{60};
    const std::optional<RecognitionMenuDraft>& draft() const noexcept { return draft_; }
    const std::vector<AudioInputDevice>& microphones() const noexcept { return microphones_; }
    bool readingMicrophones() const noexcept { return readingMicrophones_; }
    // The top-level item of an entry, if the menu has one.
    std::shared_ptr<TrayMenuItem> item(TrayMenuEntry entry) const;
    const std::shared_ptr<TrayMenuItem>& initialLanguageItem() const noexcept { return initialLanguage_; }

    // Starts a read of the input devices unless one is in flight.
    void readMicrophones();

private:
    TrayMenuController(std::shared_ptr<DesktopModel> model, std::shared_ptr<DesktopApplications> applications,
                       Actions actions, std::shared_ptr<DesktopShortcuts> shortcuts, Environment environment);

    // Item helpers; a made item's action holds the controller weakly.
    std::shared_ptr<TrayMenuItem> actionItem(std::string title, std::function<void(TrayMenuController&)> action);
    std::shared_ptr<TrayMenuItem> plainItem(std::string title);
    static std::shared_ptr<TrayMenuItem> separator();
    // An item titled by its entry, opening an empty submenu, drawn by a row showing `value`.
    std::shared_ptr<TrayMenuItem> submenuRow(TrayMenuEntry entry, std::string value);
    void bindShortcut(TrayMenuItem& item, ShortcutAction action);

    // The item of each entry of the layout (TrayMenuSections.cpp); `issueLine` is the line of the
    // issue's sentence an issue entry shows.
    std::shared_ptr<TrayMenuItem> makeItem(TrayMenuEntry entry, const std::string& issueLine);
    std::shared_ptr<TrayMenuItem> sourceItem();
    std::shared_ptr<TrayMenuItem> applicationItem();
    std::shared_ptr<TrayMenuItem> microphoneItem();
    std::shared_ptr<TrayMenuItem> engineItem();
    std::shared_ptr<TrayMenuItem> speakersItem();
    std::shared_ptr<TrayMenuItem> recognitionModeItem(bool automatic);
    std::shared_ptr<TrayMenuItem> translationEngineItem();
    std::shared_ptr<TrayMenuItem> translationItem();
    std::shared_ptr<TrayMenuItem> captionsItem();
    std::shared_ptr<TrayMenuItem> commandItem(TrayMenuEntry entry);
    void giveRows();

    // True when the status line, the start/stop item or the translation toggle's enabled state changed.
    bool updateStatus();
    void updateRecognitionSection();
    void fillMicrophoneMenu();
    RecognitionMenuDraft& ensureDraft();
    void applyDraft();
    void closeMenu();
    void changed();

    TrayMenuBasis basis() const;
    DesktopLocalization localization() const;
    std::optional<DesktopIssue> currentIssue() const;
    std::weak_ptr<TrayMenuController> weak() { return weak_from_this(); }

    // Ends an opening no closing was reported for within `openingLimit`.
    static TavikServices::Async<void> watchOpening(std::weak_ptr<TrayMenuController> weak, tavik::platform::ClockRef clock,
                                                   std::uint64_t opening);
    static TavikServices::Async<void> readDevices(std::weak_ptr<TrayMenuController> weak,
                                                  std::function<std::vector<AudioInputDevice>()> inputs,
                                                  TavikServices::ExecutorRef background);

    std::shared_ptr<DesktopModel> model_;
    std::shared_ptr<DesktopApplications> applications_;
    Actions actions_;
    std::shared_ptr<DesktopShortcuts> shortcuts_;
    Environment environment_;

    std::shared_ptr<TrayMenu> menu_ = std::make_shared<TrayMenu>();
    std::vector<TrayMenuEntry> entries_; // one per top-level item
    double rowWidth_ = 300;
    double initialLanguageWidth_ = 300;
    std::optional<TrayMenuBasis> built_;
    std::map<const TrayMenuItem*, ShortcutAction> shortcutActions_;
    std::shared_ptr<TrayMenuItem> status_;
    std::shared_ptr<TrayMenuItem> primary_;
    std::map<bool, std::shared_ptr<TrayMenuItem>> recognitionModes_;
    std::shared_ptr<TrayMenuItem> candidateCount_;
    std::shared_ptr<TrayMenuItem> automaticNote_;
    std::shared_ptr<TrayMenuItem> allLanguagesItem_;
    std::shared_ptr<TrayMenuItem> speakerItem_;
    std::weak_ptr<TrayMenuItem> translationToggle_;
    std::shared_ptr<TrayMenuItem> initialLanguage_;
    std::map<std::string, std::shared_ptr<TrayMenuItem>> candidateButtons_;
    std::unique_ptr<TranslationEngineMenu> translationEngines_;
    std::optional<RecognitionMenuDraft> draft_;
    bool tracking_ = false;
    std::uint64_t openings_ = 0;
    TavikServices::Task<void> openingWatch_;
    std::vector<AudioInputDevice> microphones_;
    bool readingMicrophones_ = false;
    std::weak_ptr<TrayMenu> microphoneMenu_;
    std::weak_ptr<TrayMenuItem> microphoneRowItem_;
    TavikServices::Task<void> readTask_;
};

} // namespace TavikDesktop
