/*
 * Drives the life of a captioning session and of the overlay that shows it. A start checks and
 * completes a copy of the stored configuration, resets the per-session state, moves to preparing
 * and spawns the run; a stop spawns a task that ends it, and a restart waits for that task before
 * starting again. Work that finishes late is recognised by counters: the generation names a
 * session, the intent changes with each new start or stop request, and the restart revision names
 * the latest restart. State changes go through setState, which signals the desktop after the
 * fields are consistent.
 */
#include "model/DesktopModel.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "Async/Sleep.hpp"
#include "Audio/AudioDevices.hpp"
#include "preferences/FirstRunDefaults.hpp"
#include "Http/URL.hpp"
#include "preferences/PreferencesDocument.hpp"
#include "environment/ProcessEnvironment.h"

namespace TavikDesktop {

using namespace TavikServices;
using TavikSession::SessionConfiguration;

namespace {

// rawValue indexes this array with the enumerator's value and desktopState casts the index back,
// so the names must stay in the order of DesktopState.
constexpr std::array<std::string_view, 6> stateNames{"idle", "preparing", "running", "pausing", "paused", "quitting"};

} // namespace

std::string_view rawValue(DesktopState state) noexcept { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<DesktopState> desktopState(std::string_view raw) noexcept {
    for (std::size_t i = 0; i < stateNames.size(); ++i)
        if (stateNames[i] == raw) return static_cast<DesktopState>(i);
    return std::nullopt;
}

DesktopModel::Environment DesktopModel::systemEnvironment(std::shared_ptr<tavik::platform::MainExecutor> main,
                                                          std::vector<std::string> arguments) {
    Environment environment;
    environment.main = std::move(main);
    environment.arguments = std::move(arguments);
    // Filled before the settings store, whose standard directory is worked out from these
    // variables.
    environment.environment = tavik::platform::processEnvironment();
    environment.defaults = std::make_shared<tavik::platform::FileSettingsStore>(
        tavik::platform::FileSettingsStore::standardDirectory(environment.environment));
    environment.inputDevices = [] {
        std::vector<MicrophoneDevice> devices;
        for (const auto& device : AudioDevices::inputs()) devices.push_back(MicrophoneDevice{device.id(), device.uid()});
        return devices;
    };
    environment.applicationRunning = [](const std::string& application) {
        for (const auto& running : defaultAudioPort()->runningApplications())
            if (running.id == application) return true;
        return false;
    };
    environment.watchApplications = systemProgramWatch();
    environment.diagnostics = std::make_shared<const DiagnosticSink>();
    environment.speech = tavik::platform::speech::systemSpeech();
    environment.translator = tavik::platform::makeApertiumTranslator();
    return environment;
}

DesktopModel::Prepare DesktopModel::defaultPrepare(std::shared_ptr<const DiagnosticSink> diagnostics,
                                                   TavikSession::SessionServices services) {
    return [diagnostics, services](SessionConfiguration configuration, TavikSession::NativeModelsRef models,
                                   EngineRuntime::SpeechActivityCallback speechActivity,
                                   EngineRuntime::AudioSkipped audioSkipped,
                                   EngineRuntime::TranslationFailed translationFailed)
               -> Async<std::shared_ptr<TavikSession::PreparedSession>> {
        TavikSession::PreparedSession::Callbacks callbacks;
        callbacks.diagnostic = DiagnosticSink::callback(diagnostics);
        callbacks.stage = [](TavikSession::PreparationStage) {};
        callbacks.speechActivity = std::move(speechActivity);
        callbacks.audioSkipped = std::move(audioSkipped);
        callbacks.translationFailed = std::move(translationFailed);
        // The aggregates are passed outside the await (see Async/Async.hpp).
        auto preparing = TavikSession::PreparedSession::prepare(std::move(configuration), std::move(models),
                                                                std::move(callbacks), services);
        co_return co_await std::move(preparing);
    };
}

std::shared_ptr<DesktopModel> DesktopModel::make(Environment environment, std::shared_ptr<CaptureAccess> access,
                                                 std::optional<std::vector<std::string>> preferredLanguages,
                                                 std::shared_ptr<ShortcutFeedback> shortcutFeedback, Prepare prepare,
                                                 PrepareResources prepareResources) {
    std::shared_ptr<DesktopModel> model(new DesktopModel(std::move(environment), std::move(access),
                                                         std::move(preferredLanguages), std::move(shortcutFeedback),
                                                         std::move(prepare), std::move(prepareResources)));
    // Done after construction because weak_from_this gives an empty pointer until a shared_ptr
    // owns the object, and the handlers installed here would then never reach the model.
    model->initialise();
    return model;
}

// The registry is built from environment_.makeModels, so environment_ must stay declared before
// registry_ in the class: members are initialised in declaration order.
DesktopModel::DesktopModel(Environment environment, std::shared_ptr<CaptureAccess> access,
                           std::optional<std::vector<std::string>> preferredLanguages,
                           std::shared_ptr<ShortcutFeedback> shortcutFeedback, Prepare prepare,
                           PrepareResources prepareResources)
    : environment_(std::move(environment)), access_(std::move(access)),
      preferredLanguages_(std::move(preferredLanguages)), shortcutFeedback_(std::move(shortcutFeedback)),
      prepare_(std::move(prepare)), prepareResources_(std::move(prepareResources)),
      registry_(environment_.makeModels) {
    if (!environment_.background) environment_.background = ThreadPool::shared().executor();
    if (!environment_.diagnostics) environment_.diagnostics = std::make_shared<const DiagnosticSink>();
}

DesktopModel::~DesktopModel() {
    // The access object is shared and may outlive the model, so the model's handler is taken off
    // it.
    if (access_) access_->didChange = nullptr;
}

void DesktopModel::initialise() {
    auto diagnostic = [sink = environment_.diagnostics](const std::string& line) { sink->console(line); };
    AppPreferences defaults = AppPreferences::defaultsFor(environment_.environment);
    // First-run defaults need both the recogniser and the translator; without either, the plain
    // defaults stay.
    if (environment_.speech && environment_.translator)
        defaults = firstRunDefaults(*environment_.defaults, std::move(defaults), *environment_.speech,
                                    *environment_.translator, diagnostic);
    document_ = std::make_unique<PreferencesDocument>(*environment_.defaults, defaults, diagnostic);
    std::weak_ptr<DesktopModel> weak = weak_from_this();
    // Watched before the first read: a save that lands right after it is followed, not missed.
    documentWatch_ = document_->watch([weak, main = environment_.main] {
        // The change is posted to the main executor, because the model may be touched only there.
        // Holding the model weakly keeps a late change from extending its life.
        main->post([weak] {
            if (auto model = weak.lock()) model->followStoredPreferences();
        });
    });
    preferences_ = document_->load();
    noteKeptAside();
    access_->didChange = [weak] {
        if (auto model = weak.lock()) {
            model->refreshShortcutFeedback();
            model->signal();
        }
    };
    // Needs the loaded preferences, which name the chosen application.
    updateChosenApplication();
    // Watched from the start, before any capture's own watch: a run that captures an application
    // hears of its end first and stops quietly before the capture reports it gone as its failure.
    if (environment_.watchApplications)
        programWatch_ = environment_.watchApplications([weak, main = environment_.main](const ProgramChanges& changes) {
            main->post([weak, changes] {
                if (auto model = weak.lock()) model->programsChanged(changes);
            });
        });
    // Only the first "--test-file" counts; as the last argument it names nothing.
    const auto& arguments = environment_.arguments;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != "--test-file") continue;
        if (i + 1 < arguments.size()) {
            // Made absolute at once, so a later change of the working directory cannot point the
            // name at another file.
            const std::filesystem::path file = std::filesystem::absolute(arguments[i + 1]);
            testFile_ = TavikServices::fileURL(file.string());
            testFileName_ = file.filename().string();
        }
        break;
    }
    reportUnusableSource();
}

void DesktopModel::signal(Change change) {
    if (didChange) didChange(change);
}

// Tells three cases apart: no value when no application is chosen or nothing can look it up, else
// true or false. Going from no value to false therefore counts as a change too.
bool DesktopModel::updateChosenApplication() {
    const auto& application = preferences_.configuration.applicationExecutable;
    std::optional<bool> running;
    if (application && !application->empty() && environment_.applicationRunning)
        running = environment_.applicationRunning(*application);
    if (running == chosenApplicationRunning_) return false;
    chosenApplicationRunning_ = running;
    return true;
}

void DesktopModel::programsChanged(const ProgramChanges& changes) {
    if (quitting_) return;
    auto among = [](const std::vector<std::string>& programs, const std::string& application) {
        return std::find(programs.begin(), programs.end(), application) != programs.end();
    };
    // The end of one process is not enough, since the application may have several. The run stops
    // only when a fresh look finds none of them left.
    if (capturedApplication_ && among(changes.ended, *capturedApplication_) &&
        (state_ == DesktopState::preparing || state_ == DesktopState::running) &&
        !environment_.applicationRunning(*capturedApplication_)) { // unless another of its processes runs
        capturedApplicationEnded();
        stop(false);
    }
    // The rows that name the chosen application say whether it runs.
    const auto& chosen = preferences_.configuration.applicationExecutable;
    // The short-circuit order means the application is looked up again only when a change names
    // it, and a signal follows only when the answer differs from the last one.
    if (chosen && (among(changes.started, *chosen) || among(changes.ended, *chosen)) && updateChosenApplication()) signal();
}

void DesktopModel::capturedApplicationEnded() {
    // Clearing the name makes the end count once: a later programsChanged finds no captured
    // application to act on.
    capturedApplication_.reset();
    environment_.diagnostics->console("captured application ended: stopping the session");
}

double DesktopModel::now() const { return environment_.uptime->now().seconds(); }

bool DesktopModel::canStart() const noexcept {
    // Stricter than the state test in start: a stop or restart task that is still held also gives
    // false, even when the state already reads paused.
    return !quitting_ && !stopTask_ && !restartTask_ && (state_ == DesktopState::idle || state_ == DesktopState::paused);
}

bool DesktopModel::showsOverlay() const noexcept {
    // Quitting wins over a preview. Otherwise a preview shows the overlay even when there are no
    // captions to make it visible.
    if (state_ == DesktopState::quitting) return false;
    return previewActive_ || overlayVisible_;
}

std::string DesktopModel::captionMode() const {
    // The session's override is applied on reading, so the stored mode is untouched and comes back
    // when the flag is cleared.
    return originalOnlySession_ ? std::string("original") : preferences_.appearance.mode;
}

bool DesktopModel::translationEnabled() const noexcept {
    return preferences_.configuration.translation != TavikServices::TranslationService::none && !originalOnlySession_;
}

DesktopLocalization DesktopModel::localization() const {
    // Built on each call from the current preference, so a language change takes effect with the
    // next text. Languages handed to make() take precedence over those of the process environment.
    return makeLocalization(preferences_.appLanguage,
                            preferredLanguages_ ? *preferredLanguages_ : TavikDesktop::preferredLanguages(environment_.environment));
}

// Builds and checks the whole configuration before touching the session state. A refusal in the
// try block leaves the state, generation and last captions as they were and only sets the notice.
void DesktopModel::start(bool originalOnly) {
    if (quitting_ || access_->isChecking() || checkingAudioAccess) return;
    if (state_ != DesktopState::idle && state_ != DesktopState::paused) return;
    // A test file replaces the source further down, so the stored choice of both sources is
    // refused only for live capture.
    if (preferences_.configuration.source == CaptureSourceKind::both && !testFile_) {
        notice_ = DesktopIssue{"configuration.single_source"};
        signal();
        return;
    }
    // Raised after the early refusals, so a call turned away above does not withdraw a restart
    // that is still waiting.
    ++intent_;
    SessionConfiguration configuration;
    try {
        // The restrictions and overrides go into a copy. They hold for this run, and the stored
        // preferences keep what the user chose.
        AppPreferences restricted = preferences_;
        restricted.applyEngineRestrictions();
        configuration = restricted.configuration;
        if (originalOnly) configuration.translation = TavikServices::TranslationService::none;
        // Only the device's uid is remembered. The numeric id is looked up from it at each start,
        // so an id left in the configuration is dropped first. With no remembered uid the id stays
        // empty.
        configuration.microphoneDeviceID.reset();
        // A file run does not depend on the remembered microphone: it is looked up only for live capture.
        if (!testFile_ && preferences_.microphoneUID && configuration.usesMicrophone()) {
            std::optional<std::uint32_t> found;
            for (const auto& device : environment_.inputDevices())
                if (device.uid == *preferences_.microphoneUID) {
                    found = device.id;
                    break;
                }
            if (!found)
                throw ServiceError("audio_device", "The chosen microphone is not available; choose another one in the settings",
                                   std::string("microphone_unavailable"), ServiceError::Arguments{});
            configuration.microphoneDeviceID = found;
        }
        if (testFile_) {
            configuration.source = CaptureSourceKind::file;
            configuration.fileURL = testFile_;
            configuration.applicationExecutable.reset();
            configuration.microphoneDeviceID.reset();
        }
        // Checked after the microphone and the file have been filled in, so that the configuration
        // the run will really use is the one validated.
        configuration.validate();
        if (configuration.applicationExecutable && !environment_.applicationRunning(*configuration.applicationExecutable))
            throw ServiceError("application_not_running", "The chosen application is not running; open it before starting captions");
    } catch (...) {
        notice_ = DesktopIssue::from(std::current_exception());
        signal();
        return;
    }
    // Must come before the run is spawned, because it raises generation_ and the run is given that
    // new number to tell whether it is still current.
    beginSession(configuration, originalOnly);
    setState(DesktopState::preparing);
    watchCapturedApplication(configuration);
    runTask_ = onMain(runSession(weak_from_this(), configuration, generation_, originalOnly));
}

void DesktopModel::startReplayedSession() {
    if (quitting_) return;
    // Withdraws a waiting restart, which compares this counter with the value it saw when it was
    // made.
    ++intent_;
    beginSession(preferences_.configuration, false);
    setState(DesktopState::running);
}

// Callers set the state afterwards, so the signal sent by setState finds the old captions, notice
// and failure stage already cleared.
void DesktopModel::beginSession(const SessionConfiguration& configuration, bool originalOnly) {
    ++generation_;
    sourceLabels_ = configuration.sourceLabels();
    snapshot_.reset();
    notice_.reset();
    settleStorageIssue();
    originalOnlySession_ = originalOnly;
    canUseOriginalOnly_ = false;
    startupFailureStage_.reset();
    startupStage_ = StartupStage::permission;
    lifetime_ = CaptionLifetime();
    selectingText = false;
    expiryTask_.cancel();
    expiryTask_ = {};
    overlayRequested_ = true;
    updateOverlayVisibility();
    // Raised even when updateOverlayVisibility changed nothing, so every session start gives a new
    // revision. If the call above did hide the overlay, the number rises by two.
    ++visibilityRevision_;
}

void DesktopModel::watchCapturedApplication(const SessionConfiguration& configuration) {
    capturedApplication_.reset();
    // An application left in the configuration does not count when system audio is not captured;
    // its end must not stop a microphone run.
    if (configuration.usesSystemAudio() && configuration.applicationExecutable)
        capturedApplication_ = configuration.applicationExecutable;
}

void DesktopModel::leaveTestFile() {
    if (!testFile_) return;
    // Cleared before the restart, whose start would otherwise choose the file again.
    testFile_.reset();
    testFileName_.reset();
    if (state_ == DesktopState::running || (state_ == DesktopState::preparing && !access_->isChecking())) {
        // The stop has to come first: it raises intent_, and restartSession then records the new
        // value. In the other order the restart would see a changed intent and give up.
        stop(false);
        restartSession();
    }
    signal();
}

// Asks the session to end, letting it finish its remaining work only when `drain` is set and it is
// running. Returns at once; the stop task does the rest.
void DesktopModel::stop(bool drain) {
    // Raised even when nothing runs, so that a stop also withdraws a restart still waiting in the
    // paused state.
    ++intent_;
    if (state_ == DesktopState::idle || state_ == DesktopState::paused) return;
    const bool draining = drain && state_ == DesktopState::running;
    if (!draining) runTask_.cancel();
    // During shutdown the state must stay quitting, so the pausing step is left out.
    if (!quitting_) setState(DesktopState::pausing);
    // One stop task is enough. A second draining request simply joins it, while one without
    // draining tells the session to finish now and so cuts short a drain under way.
    if (stopTask_) {
        if (draining) return;
        if (auto session = session_) {
            onMain([session]() -> Async<void> {
                // Nothing awaits this task, so a failure has nowhere to go and is swallowed.
                try {
                    co_await session->finish(false);
                } catch (...) {
                }
            });
        }
        return;
    }
    stopTask_ = onMain(stopSession(session_, draining, runTask_, weak_from_this()));
}

void DesktopModel::setState(DesktopState state) {
    state_ = state;
    // "Continue without translation" holds for its session only: once it ended, the stored choice shows again.
    if (state == DesktopState::idle || state == DesktopState::paused) originalOnlySession_ = false;
    // Feedback and signal come last, so that both see the new state with the session-only choice
    // already cleared.
    feedbackStep(state);
    signal();
}

// Starts a new session once the current stop has ended. The caller stops first; with no stop task
// there is nothing to wait for. A further call replaces the restart still waiting.
void DesktopModel::restartSession() {
    const std::int64_t revision = ++restartRevision_;
    Task<void> stopping = stopTask_;
    const std::uint64_t intent = intent_;
    // beginSession will raise the generation by one, so a shortcut waiting for the result is tied
    // to that number now: at generation 7 it waits for 8.
    if (pendingShortcut_) pendingShortcut_->generation = generation_ + 1;
    restartTask_.cancel();
    std::weak_ptr<DesktopModel> weak = weak_from_this();
    restartTask_ = onMain([weak, revision, stopping, intent]() -> Async<void> {
        if (stopping) {
            try {
                co_await stopping.value();
            } catch (...) {
            }
        }
        auto model = weak.lock();
        // When a newer restart has taken over, restartTask_ holds that one's handle, so this task
        // must leave before clearing it.
        if (!model || model->restartRevision_ != revision) co_return;
        model->restartTask_ = {};
        // Any start, stop or overlay close since the request wins over it. If the intent was 5 and
        // closing the overlay made it 6, no session is started.
        if (isCancelled() || model->quitting_ || model->intent_ != intent) {
            if (model->state_ == DesktopState::paused) model->reportShortcutFailure();
            co_return;
        }
        model->start(false);
        // start returns nothing, so a refusal is recognised by the state, which is then still
        // paused or idle.
        if (model->state_ == DesktopState::paused || model->state_ == DesktopState::idle) model->reportShortcutFailure();
    });
}

Async<void> DesktopModel::shutdown() {
    // Keeps the model alive across the awaits below.
    auto self = shared_from_this();
    pendingShortcut_.reset();
    shortcutFeedback_->reset();
    // Set before stop is called, which would otherwise move the state to pausing.
    quitting_ = true;
    // What is not stored yet is written now, a change whose save failed too.
    if (pendingSave_ || savingFailed(storageIssue_)) storePreferences();
    documentWatch_.release();
    queuedMicrophoneCheck_ = false;
    accessCheckTask_.cancel();
    expiryTask_.cancel();
    expiryTask_ = {};
    microphoneMonitor_.cancel();
    microphoneMonitor_ = {};
    restartTask_.cancel();
    programWatch_.release();
    overlayRequested_ = false;
    overlayVisible_ = false;
    ++visibilityRevision_;
    setState(DesktopState::quitting);
    // The state is quitting by now, not idle or paused, so stop goes through even when no session
    // was running.
    stop(false);
    for (Task<void>* task : {&runTask_, &stopTask_, &restartTask_}) {
        // A copy of the handle, because the tasks may replace or clear the members while this one
        // waits. Cancelled tasks are awaited too: cancelling only asks them to end.
        Task<void> current = *task;
        if (!current) continue;
        try {
            co_await current.value();
        } catch (...) {
        }
    }
    restartTask_ = {};
    // Comes last, after the run and stop tasks that may still use the models have ended.
    registry_.release();
}

void DesktopModel::requestOverlay() {
    if (state_ == DesktopState::quitting) return;
    // Only records the wish. The overlay appears once there is something to show, which
    // updateOverlayVisibility decides.
    overlayRequested_ = true;
    updateOverlayVisibility();
    signal();
}

void DesktopModel::closeOverlay() {
    ++intent_;
    // A waiting restart must go as well, since beginSession would request the overlay again and
    // undo the close.
    restartTask_.cancel();
    restartTask_ = {};
    overlayRequested_ = false;
    overlayVisible_ = false;
    ++visibilityRevision_;
    signal();
    if (state_ == DesktopState::running || state_ == DesktopState::preparing) stop(false);
}

void DesktopModel::updateOverlayVisibility() {
    // Text being selected counts as content, so the overlay does not vanish under the selection
    // when the captions expire. Past captions count only while browsing.
    bool content = selectingText;
    if (!content) {
        content = !lifetime_.displayedCaptions().empty();
        if (!content) content = lifetime_.browsing && !lifetime_.history.empty();
    }
    const bool visible = overlayRequested_ && content && state_ != DesktopState::quitting;
    // The revision rises only on a real change, so repeated calls with the same outcome leave it
    // alone.
    if (visible != overlayVisible_) {
        overlayVisible_ = visible;
        ++visibilityRevision_;
    }
}

void DesktopModel::setBrowsing(bool browsing) {
    if (lifetime_.browsing == browsing) return;
    lifetime_.browsing = browsing;
    ++lifetime_.version;
    updateOverlayVisibility();
}

void DesktopModel::scheduleExpiry() {
    // At most one timer is kept. The old one is dropped first, and when the lifetime gives no next
    // deadline none is set.
    expiryTask_.cancel();
    expiryTask_ = {};
    if (auto deadline = lifetime_.nextExpiry(preferences_.appearance.lingerSeconds))
        expiryTask_ = onMain(expiryTimer(weak_from_this(), *deadline));
}

} // namespace TavikDesktop
