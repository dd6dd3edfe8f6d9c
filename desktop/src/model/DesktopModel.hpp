#pragma once

// The one observable model behind what the desktop shows: the preferences in force, the session
// state and its task handles, the issue shown to the user and the caption ageing state. It runs at
// most one captioning session at a time: start, stop, restart and shut-down; a run prepares the
// session, feeds engine snapshots into the caption lifetime and ends it (DesktopModelRun.cpp); global
// shortcuts report through the shortcut feedback (DesktopModelShortcuts.cpp).
//
// Main thread only: every operation and every task of the model runs on `Environment::main`.
// Stale asynchronous work is recognised by counters (`generation`, `intent`, `restartRevision`),
// and tasks hold the model weakly. Create with make().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "preferences/PreferencesDocument.hpp"
#include "Async/Async.hpp"
#include "captions/CaptionLifetime.hpp"
#include "catalogue/ProgramWatch.hpp"
#include "access/CaptureAccess.hpp"
#include "model/DesktopIssue.hpp"
#include "model/DesktopState.hpp"
#include "model/DiagnosticSink.hpp"
#include "model/LanguageMarks.hpp"
#include "Engine/SnapshotObserver.hpp"
#include "run/ModelRegistryHolder.hpp"
#include "OnDeviceModels.hpp"
#include "PreparedSession.hpp"
#include "shortcuts/ShortcutCombination.hpp"
#include "shortcuts/ShortcutFeedback.hpp"
#include "run/StartupStage.hpp"
#include "SystemSpeech/SpeechAssets.hpp"
#include "translation/SystemTranslator.h"
#include "clock/Clock.h"
#include "clock/MainThread.h"
#include "settings/SettingsStore.h"

namespace TavikDesktop {

// What the settings window shows of one audio-access check.
struct AudioAccessCheckState {
    enum class Kind { idle, checking, success, cancelled, failed };
    Kind kind = Kind::idle;
    std::optional<DesktopIssue> issue; // for failed
    friend bool operator==(const AudioAccessCheckState&, const AudioAccessCheckState&) = default;
};

// The engines whose languages the lists offer: their languages are read again when it changes.
struct LanguageSupportKey {
    TavikServices::RecognitionBackendName backend;
    TavikServices::TranslationServiceName translation;
    friend bool operator==(const LanguageSupportKey&, const LanguageSupportKey&) = default;
};
LanguageSupportKey languageSupportKey(const AppPreferences& preferences);

class DesktopModel : public std::enable_shared_from_this<DesktopModel> {
public:
    enum class Change { immediate, captions };
    // When a change reaches the stored preferences: at once, or (for a control that changes many
    // times a second, such as a slider being dragged) at most once per `saveInterval`, the last
    // value always.
    enum class SaveTiming { now, coalesced };
    static constexpr std::chrono::milliseconds saveInterval{250};

    using Prepare = std::function<TavikServices::Async<std::shared_ptr<TavikSession::PreparedSession>>(
        TavikSession::SessionConfiguration configuration, TavikSession::NativeModelsRef models,
        TavikServices::EngineRuntime::SpeechActivityCallback speechActivity,
        TavikServices::EngineRuntime::AudioSkipped audioSkipped,
        TavikServices::EngineRuntime::TranslationFailed translationFailed,
        TavikServices::EngineRuntime::RecognitionLagging recognitionLagging)>;

    struct MicrophoneDevice {
        std::uint32_t id = 0;
        std::string uid;
    };

    // What the model reaches outside itself.
    struct Environment {
        std::shared_ptr<tavik::platform::MainExecutor> main;
        tavik::platform::ClockRef uptime = tavik::platform::Clock::uptime();         // caption ageing
        tavik::platform::ClockRef continuous = tavik::platform::Clock::continuous(); // timers
        std::shared_ptr<tavik::platform::SettingsStore> defaults;
        std::vector<std::string> arguments;                   // the process arguments, without the program
        std::map<std::string, std::string> environment;       // default model folder
        std::function<std::vector<MicrophoneDevice>()> inputDevices; // throws when they cannot be listed
        std::function<bool(const std::string& application)> applicationRunning;
        // The programs that start and end; null where nothing is watched.
        ProgramWatch watchApplications;
        std::shared_ptr<const DiagnosticSink> diagnostics;
        TavikSession::NativeModelsMaker makeModels = TavikSession::makeOnDeviceModels;
        TavikServices::ExecutorRef background;                // the off-main reads; the shared pool when null
        std::function<void()> placeOverlay;                   // the position-reset shortcut
        // The language lists of the system recogniser and translator.
        TavikServices::SpeechSystemRef speech;
        std::shared_ptr<tavik::platform::SystemTranslator> translator;
    };

    // The machine's environment over `main` (PulseAudio devices and applications, the settings
    // folder, the process environment, the system log).
    static Environment systemEnvironment(std::shared_ptr<tavik::platform::MainExecutor> main,
                                         std::vector<std::string> arguments);
    // The default session preparation: PreparedSession::prepare with the desktop's diagnostic sink.
    static Prepare defaultPrepare(std::shared_ptr<const DiagnosticSink> diagnostics,
                                  TavikSession::SessionServices services = TavikSession::SessionServices::system());

    static std::shared_ptr<DesktopModel> make(Environment environment, std::shared_ptr<CaptureAccess> access,
                                              std::optional<std::vector<std::string>> preferredLanguages,
                                              std::shared_ptr<ShortcutFeedback> shortcutFeedback, Prepare prepare,
                                              PrepareResources prepareResources);
    ~DesktopModel();

    // --- state (read-only outside the model) ---
    DesktopState state() const noexcept { return state_; }
    const AppPreferences& preferences() const noexcept { return preferences_; }
    const std::optional<DesktopIssue>& notice() const noexcept { return notice_; }
    StartupStage startupStage() const noexcept { return startupStage_; }
    const std::optional<StartupStage>& startupFailureStage() const noexcept { return startupFailureStage_; }
    bool canUseOriginalOnly() const noexcept { return canUseOriginalOnly_; }
    bool originalOnlySession() const noexcept { return originalOnlySession_; }
    bool overlayVisible() const noexcept { return overlayVisible_; }
    bool overlayRequested() const noexcept { return overlayRequested_; }
    std::uint64_t visibilityRevision() const noexcept { return visibilityRevision_; }
    std::uint64_t previewRevision() const noexcept { return previewRevision_; }
    std::uint64_t generation() const noexcept { return generation_; }
    std::uint64_t intent() const noexcept { return intent_; }
    const std::optional<TavikServices::EngineSnapshot>& snapshot() const noexcept { return snapshot_; }
    const CaptionLifetime& lifetime() const noexcept { return lifetime_; }
    const std::vector<std::string>& sourceLabels() const noexcept { return sourceLabels_; }
    const std::shared_ptr<TavikSession::PreparedSession>& session() const noexcept { return session_; }
    const TavikSession::NativeModelsRef& models() const noexcept { return registry_.models(); }
    const std::optional<std::string>& testFile() const noexcept { return testFile_; }
    // Whether the chosen application (`configuration.applicationExecutable`) runs, as last seen; none
    // while no application is chosen. Looked at again when a program of its path starts or ends; a
    // change signals the model.
    const std::optional<bool>& chosenApplicationRunning() const noexcept { return chosenApplicationRunning_; }
    // The file name of the "--test-file" every session captions, as the source rows name it.
    const std::optional<std::string>& testFileName() const noexcept { return testFileName_; }
    // Captures the stored source from now on instead of the test file; a session that runs on the
    // file starts again on it.
    void leaveTestFile();
    bool quitting() const noexcept { return quitting_; }
    bool hasRunTask() const noexcept { return static_cast<bool>(runTask_) && !runTask_.isDone(); }
    bool hasStopTask() const noexcept { return static_cast<bool>(stopTask_); }
    bool hasRestartTask() const noexcept { return static_cast<bool>(restartTask_); }
    bool hasExpiryTask() const noexcept { return static_cast<bool>(expiryTask_); }
    bool hasMicrophoneMonitor() const noexcept { return static_cast<bool>(microphoneMonitor_); }
    const std::shared_ptr<CaptureAccess>& access() const noexcept { return access_; }
    const std::shared_ptr<ShortcutFeedback>& shortcutFeedback() const noexcept { return shortcutFeedback_; }

    bool canStart() const noexcept;
    bool showsOverlay() const noexcept;
    std::string captionMode() const;
    bool translationEnabled() const noexcept;
    DesktopLocalization localization() const;

    // The change handler, installed by the desktop.
    std::function<void(Change)> didChange;
    // The name the desktop lists an application under (its catalogue, set by the desktop); none
    // where it lists none, and then the "started" feedback names the kind of source only.
    std::function<std::optional<std::string>(const std::string& application)> applicationName;
    // A text selection is in progress in the overlay (set by the desktop).
    bool selectingText = false;
    bool checkingAudioAccess = false;

    // --- session control ---
    void start(bool originalOnly);
    // Starts a session as `start` does, running at once without a run of its own: its snapshots and
    // speech activity are handed in (applySnapshot, speechActivityCallback), as the caption replay does.
    void startReplayedSession();
    void stop(bool drain);
    void setState(DesktopState state);
    void restartSession();
    // Stops everything; completes once the run, stop and restart tasks have ended.
    TavikServices::Async<void> shutdown();

    // --- overlay ---
    void requestOverlay();
    void closeOverlay();
    void updateOverlayVisibility();
    // The overlay shows the browsable history while hovered; a change raises the lifetime's version
    // and re-decides the overlay's visibility.
    void setBrowsing(bool browsing);
    void scheduleExpiry();

    // --- snapshots and callbacks (DesktopModelRun.cpp) ---
    void applySnapshot(const TavikServices::EngineSnapshot& snapshot);
    void startMicrophoneMonitor(const TavikSession::SessionConfiguration& configuration);
    void refreshMicrophoneAuthorization();
    // The callbacks a run hands to the preparation, bound to `generation`.
    std::function<void(StartupStage)> stageCallback(std::uint64_t generation);
    TavikServices::EngineRuntime::SpeechActivityCallback speechActivityCallback(std::uint64_t generation);
    TavikServices::EngineRuntime::AudioSkipped audioSkippedCallback(std::uint64_t generation);
    // Shows `notice` while the run of `generation` is preparing or running; on the main queue.
    void showRunNotice(std::uint64_t generation, DesktopIssue notice);
    // A failed translation becomes the session's issue.
    TavikServices::EngineRuntime::TranslationFailed translationFailedCallback(std::uint64_t generation);
    // A recogniser that fell behind becomes the session's notice (DesktopModelLag.cpp).
    TavikServices::EngineRuntime::RecognitionLagging recognitionLaggingCallback(std::uint64_t generation);
    static DesktopIssue lagNotice(TavikServices::EngineRuntime::RecognitionLag lag,
                                  const TavikServices::RecognitionBackendName& backend);
    // Whole seconds, rounded up, of a skipped range at 16 kHz; 0 when the end is below the start.
    static std::uint64_t skippedSeconds(TavikServices::SampleRange range) noexcept;

    // --- settings (DesktopModelSettings.cpp) ---
    // What the settings window shows and edits: the preferences in force, with the window's edit
    // the model refused (while there is one) on top of them as they are now. Valid until the
    // model's next change.
    const AppPreferences& settingsDocument() const;
    // That refused edit as it reads now; none while there is none.
    std::optional<AppPreferences> settingsDraft() const;
    bool settingsOpen() const noexcept { return settingsOpen_; }
    const std::optional<DesktopIssue>& settingsValidationNotice() const noexcept { return settingsValidationNotice_; }
    bool previewActive() const noexcept { return previewActive_; }
    const std::vector<std::string>& supportedSpeechLocales() const noexcept { return supportedSpeechLocales_; }
    const std::vector<std::string>& supportedTranslationLocales() const noexcept { return supportedTranslationLocales_; }
    // The system recogniser's locales without a model here, and the system translator's targets
    // that the recognition languages cannot reach with installed pairs (only while it is chosen).
    const LanguageMarks& speechMarks() const noexcept { return speechMarks_; }
    const LanguageMarks& translationMarks() const noexcept { return translationMarks_; }
    // The marks that apply to an engine's recognition languages: the system recogniser's only.
    const LanguageMarks& recognitionMarks(const TavikServices::RecognitionBackendName& engine) const noexcept;
    // Whether the cloud recogniser's addresses and the web translator's key are in the environment.
    bool cloudRecogniserSetUp() const;
    bool webTranslatorSetUp() const;
    // Keeps `draft` as the settings window's edit that the model refused (an engine switch of the
    // status menu, say), which the window then shows over the preferences.
    void updateSettingsDraft(AppPreferences draft);
    // The settings window is shown; closing it ends a caption preview and drops a refused edit.
    void openSettings();
    void closeSettingsDraft();
    void startPreview();
    // Ends a running caption preview; nothing when none runs.
    void endPreview();
    // Applies edited preferences; false when refused (the issue is in `notice` and
    // `settingsValidationNotice`). A change the running session must see restarts it.
    bool applyPreferences(AppPreferences preferences, SaveTiming timing = SaveTiming::now);
    // Applies an edit of the settings window's document; one the model refuses stays as the
    // window's edit (updateSettingsDraft).
    bool editSettings(AppPreferences edited, SaveTiming timing = SaveTiming::now);
    void applyAppearance(CaptionAppearance appearance, SaveTiming timing = SaveTiming::now);
    bool hasPendingSave() const noexcept { return static_cast<bool>(pendingSave_); }
    // What the user should know of the stored preferences: a save that failed ("preferences_save",
    // "preferences_locked"), told until a save succeeds, or a document that could not be taken and
    // was kept aside ("preferences_unreadable"), told until the next accepted change or start.
    const std::optional<DesktopIssue>& storageIssue() const noexcept { return storageIssue_; }
    // Saves again what a failed save could not.
    void retrySave();
    // Takes in what another program saved in the stored preferences since the model last read or
    // saved them, as a load takes a document (each member that can be read, sanitised; nothing is
    // refused), with the model's own unsaved changes on top; nothing when nothing changed there.
    // Called whenever the stored document is replaced or removed.
    void followStoredPreferences();
    void setAppLanguage(AppLanguage language);
    void refreshLanguageSupport();
    // Reads the languages and their marks anew although the engines are the same: what this computer
    // has installed may have changed (a start installs a missing pair or speech model). The marks
    // shown stay until the new ones are read.
    void rereadLanguageSupport();
    // Marks the translation targets anew when the recognition languages or the target changed.
    void refreshTranslationMarks();
    void configureForBenchmark(std::optional<CaptionAppearance> appearance, std::int64_t historyLimit,
                               double lingerSeconds);

    // --- audio-access checks (DesktopModelSettings.cpp) ---
    const AudioAccessCheckState& microphoneAccessCheck() const noexcept { return microphoneAccessCheck_; }
    const AudioAccessCheckState& systemAccessCheck() const noexcept { return systemAccessCheck_; }
    bool canCheckAudioAccess() const noexcept;
    void startAudioAccessCheck(bool microphone, std::optional<std::string> application);
    void cancelAudioAccessCheck();
    void resetAudioAccessChecks();

    // --- shortcuts (DesktopModelShortcuts.cpp) ---
    void performShortcut(ShortcutAction action);
    void setShortcutFeedbackSuppressed(bool visible);
    void cycleCaptionMode();
    // Switches translation on or off: for the next session when none runs, else by a restart.
    void toggleTranslation(bool fromShortcut);

private:
    enum class ShortcutOperation { start, stop, cancel, translationOn, translationOff };
    struct PendingShortcut {
        ShortcutOperation operation;
        std::uint64_t token = 0;
        std::uint64_t generation = 0;
    };

    DesktopModel(Environment environment, std::shared_ptr<CaptureAccess> access,
                 std::optional<std::vector<std::string>> preferredLanguages,
                 std::shared_ptr<ShortcutFeedback> shortcutFeedback, Prepare prepare,
                 PrepareResources prepareResources);
    void initialise();
    void signal(Change change = Change::immediate);
    // True when the chosen application's running state changed.
    bool updateChosenApplication();
    // Programs started or ended: the chosen application's row, and the run that captures one.
    void programsChanged(const ProgramChanges& changes);
    // The captured application ended, seen by the program watch or by the capture: said once, and
    // the run ends without a notice.
    void capturedApplicationEnded();
    // Reads the supported languages and the marks for the engines `key` names.
    void readLanguageSupport(const LanguageSupportKey& key);
    // refreshTranslationMarks without the signal; true when the marks changed.
    bool updateTranslationMarks();
    double now() const;
    bool runIsCurrent(std::uint64_t generation) const;
    // What every session start sets, before its state: the next generation, no captions, the overlay requested.
    void beginSession(const TavikSession::SessionConfiguration& configuration, bool originalOnly);

    // Run, stop and observer tasks (DesktopModelRun.cpp).
    static TavikServices::Async<void> runSession(std::weak_ptr<DesktopModel> weak,
                                                 TavikSession::SessionConfiguration configuration,
                                                 std::uint64_t generation, bool originalOnly);
    // Notes the application a run captures, whose end without another process left stops it.
    void watchCapturedApplication(const TavikSession::SessionConfiguration& configuration);
    static TavikServices::Async<void> stopSession(std::shared_ptr<TavikSession::PreparedSession> session, bool drain,
                                                  TavikServices::Task<void> runTask, std::weak_ptr<DesktopModel> weak);
    static TavikServices::Async<void> observeSnapshots(std::shared_ptr<TavikServices::SnapshotObserver> observer,
                                                       std::weak_ptr<DesktopModel> weak, std::uint64_t generation);
    static TavikServices::Async<void> expiryTimer(std::weak_ptr<DesktopModel> weak, double deadline);
    static TavikServices::Async<void> microphoneMonitor(std::weak_ptr<DesktopModel> weak);
    bool commitPreferences(AppPreferences candidate);
    // Puts `preferences` in force, stores them and signals; a session that runs starts again on a
    // change it must see.
    void adopt(AppPreferences preferences);
    // Names, once, a stored source that no start can use.
    void reportUnusableSource();
    // The document kept aside by the last load or save becomes the storage issue.
    void noteKeptAside();
    // Saves the preferences; a failure becomes the notice (the settings footer and the status item
    // show it) until a later save succeeds.
    void storePreferences(SaveTiming timing = SaveTiming::now);
    static TavikServices::Async<void> delayedSave(std::weak_ptr<DesktopModel> weak, tavik::platform::Instant at);
    static constexpr const char* saveFailureReason = "preferences_save";
    static constexpr const char* keptAsideReason = "preferences_unreadable";
    // A kept-aside document is no longer told once the user changed or started something.
    void settleStorageIssue();
    void refuseSettings(const std::exception_ptr& error);
    static TavikServices::Async<void> accessCheck(std::weak_ptr<DesktopModel> weak, bool microphone,
                                                  std::optional<std::string> application, std::uint64_t revision);
    void reportFailure(const std::exception_ptr& error, bool cancelled, bool originalOnly,
                       const TavikSession::SessionConfiguration& configuration);

    // Shortcut feedback (DesktopModelShortcuts.cpp).
    void refreshShortcutFeedback();
    void feedbackStep(DesktopState state);
    void beginPendingShortcut(ShortcutOperation operation, std::uint64_t generation);
    void finishPendingShortcut(ShortcutFeedback::Message message);
    void reportShortcutFailure();
    ShortcutFeedback::Message progressMessage(ShortcutOperation operation) const;
    std::string sessionDescription() const;
    void showResult(ShortcutFeedback::Message message);
    ShortcutFeedback::Message translationMessage(bool enabled, bool nextSession) const;

    template <class Body> TavikServices::Task<void> onMain(Body body) {
        return TavikServices::spawn(environment_.main, std::move(body));
    }

    Environment environment_;
    std::shared_ptr<CaptureAccess> access_;
    std::optional<std::vector<std::string>> preferredLanguages_;
    std::shared_ptr<ShortcutFeedback> shortcutFeedback_;
    Prepare prepare_;
    PrepareResources prepareResources_;

    std::optional<PendingShortcut> pendingShortcut_;
    bool resourcePreparationVisible_ = false;
    DesktopState state_ = DesktopState::idle;
    AppPreferences preferences_;
    std::optional<DesktopIssue> notice_;
    StartupStage startupStage_ = StartupStage::connecting;
    std::optional<StartupStage> startupFailureStage_;
    bool canUseOriginalOnly_ = false;
    bool originalOnlySession_ = false;
    bool overlayVisible_ = false;
    bool overlayRequested_ = false;
    std::uint64_t visibilityRevision_ = 0;
    bool previewActive_ = false;
    std::uint64_t previewRevision_ = 0;
    std::uint64_t generation_ = 0;
    std::optional<TavikServices::EngineSnapshot> snapshot_;
    CaptionLifetime lifetime_;
    TavikServices::Task<void> expiryTask_;
    std::vector<std::string> sourceLabels_;
    ModelRegistryHolder registry_;
    std::shared_ptr<TavikSession::PreparedSession> session_;
    TavikServices::Task<void> runTask_;
    std::optional<std::string> capturedApplication_; // while a run captures one application
    tavik::platform::Observation programWatch_;
    TavikServices::Task<void> stopTask_;
    TavikServices::Task<void> restartTask_;
    std::int64_t restartRevision_ = 0;
    bool quitting_ = false;
    std::uint64_t intent_ = 0;
    TavikServices::Task<void> microphoneMonitor_;
    std::optional<bool> chosenApplicationRunning_;
    std::optional<std::string> testFile_;
    std::optional<std::string> testFileName_;
    struct SettingsDraft {
        AppPreferences base;   // the preferences the edit was made over
        AppPreferences edited;
    };
    std::optional<SettingsDraft> settingsDraft_;
    struct ShownSettings {
        AppPreferences over; // the preferences it was made from
        AppPreferences shown;
    };
    mutable std::optional<ShownSettings> shownSettings_; // settingsDocument() while a draft exists
    bool settingsOpen_ = false;
    std::optional<DesktopIssue> storageIssue_;
    std::optional<std::string> reportedSource_; // the unusable source last named
    std::unique_ptr<PreferencesDocument> document_;
    tavik::platform::Observation documentWatch_;
    std::optional<tavik::platform::Instant> lastSave_;
    TavikServices::Task<void> pendingSave_;
    std::optional<DesktopIssue> settingsValidationNotice_;
    std::vector<std::string> supportedSpeechLocales_;
    std::vector<std::string> supportedTranslationLocales_;
    TavikServices::Task<void> languageSupportTask_;
    std::optional<LanguageSupportKey> languageSupportKey_;
    LanguageMarks speechMarks_;
    LanguageMarks translationMarks_;
    std::optional<std::string> translationMarksKey_;
    TavikServices::Task<void> accessCheckTask_;
    AudioAccessCheckState microphoneAccessCheck_;
    AudioAccessCheckState systemAccessCheck_;
    std::uint64_t accessCheckRevision_ = 0;
    bool queuedMicrophoneCheck_ = false;
};

} // namespace TavikDesktop
