/*
 * Holds the state of the models page and turns user actions into changes of that state, calls to
 * the hub and services, or coroutines on the main executor. Nearly every change ends in notify(),
 * whose observer is expected to redraw through draw(), which hands each view a fresh snapshot of
 * hub, settings and time. Long work writes its outcome back into state_ when it ends, so each run
 * first has to settle whether its result still applies: by cancellation, by the language key or by
 * the translation run number. The page must be owned by a shared pointer, because tasks and
 * callbacks take shared or weak references to it.
 */
#include "models/ModelsPage.hpp"

#include <algorithm>
#include <system_error>

#include "Download/ModelTransfer.hpp"
#include "Foundation/ServiceError.hpp"
#include "Models/ModelLanguages.hpp"
#include "models/ModelsText.hpp"

namespace TavikDesktop {

using TavikServices::Async;
using TavikServices::LocalModel;

// Joins the languages that the language states depend on: recognition locales "en-US" and "fr-FR"
// with target "de" give "en-US,fr-FR/de". Order counts, so the same locales rearranged make a
// different key and start the language task again.
std::string languageKey(const AppPreferences& settings) {
    std::string key;
    for (const std::string& locale : settings.configuration.recognitionLocales()) {
        if (!key.empty()) key += ',';
        key += locale;
    }
    return key + "/" + settings.configuration.target;
}

// A selected model wins over the downloads list. showDownloads keeps its value meanwhile, so
// closing the details returns to the list that was open before.
ModelsPageMode pageMode(const ModelsPageState& state) {
    if (state.selected) return ModelsPageMode::details;
    return state.showDownloads ? ModelsPageMode::downloads : ModelsPageMode::catalogue;
}

namespace {

// The page's failed operation; `pair`: the source of the pair whose preparation failed.
void recordFailure(ModelsPageState& state, DesktopIssue failure, std::optional<std::string> pair = std::nullopt) {
    // Both fields are written together. Leaving out `pair` clears the pair of an earlier failure,
    // so a new error is not tied to the wrong row.
    state.operationError = std::move(failure);
    state.failedPair = std::move(pair);
}

// Said while a cancelled preparation goes on; its end replaces it.
constexpr std::string_view cancelRefusal = "install_cancel_refused";

// Matches on the reason, so a different failure recorded after the refusal stays on the page.
void clearRefusal(ModelsPageState& state) {
    if (state.operationError && state.operationError->reason == cancelRefusal) {
        state.operationError.reset();
        state.failedPair.reset();
    }
}

} // namespace

std::optional<std::string> failureLine(const ModelsPageContext& context) {
    // The page's own failure hides the hub's, which shows only while the page has none.
    if (context.state.operationError) return operationFailureLine(*context.state.operationError, context.text);
    if (!context.hub.failure) return std::nullopt;
    return localizedText("hub.operation_failed", {*context.hub.failure}, context.text);
}

std::shared_ptr<ModelsPage> ModelsPage::make(Options options) {
    std::shared_ptr<ModelsPage> page(new ModelsPage(std::move(options)));
    // The hub gets a weak reference, so its observer does not keep the page alive. This cannot
    // move into the constructor, where no shared pointer owns the page yet.
    std::weak_ptr<ModelsPage> weak = page;
    page->options_.hub->setObserver([weak] {
        if (auto page = weak.lock()) page->notify();
    });
    return page;
}

// text_ reads the stored options_, not the moved-from parameter; that works because options_ is
// declared before text_.
ModelsPage::ModelsPage(Options options) : options_(std::move(options)), text_(options_.text) {}

ModelsPage::~ModelsPage() {
    // The hub is shared and may outlive the page, so it must not keep calling an observer that
    // belongs to it.
    options_.hub->setObserver({});
    stopCountdown();
    cacheTask_.cancel();
    languageTask_.cancel();
    translationTask_.cancel();
    speechTask_.cancel();
}

void ModelsPage::setObserver(std::function<void()> changed) { observer_ = std::move(changed); }

// Hub changes arrive here too, so a job that begins to wait for a retry also starts the countdown.
void ModelsPage::notify() {
    if (observer_) observer_();
    scheduleCountdown();
}

// Keeps at most one timer pending. The timer fires once; each tick calls notify(), which comes
// back here for the next second, and the chain ends when no job is retrying with a known time.
void ModelsPage::scheduleCountdown() {
    if (!shown_ || countdown_) return;
    const ModelHubState hub = options_.hub->state();
    const bool counting = std::any_of(hub.jobs.begin(), hub.jobs.end(), [](const HubJob& job) {
        return job.phase == HubJob::Phase::retrying && job.retryAt;
    });
    if (!counting) return;
    std::weak_ptr<ModelsPage> weak = weak_from_this();
    auto main = options_.main;
    countdown_ = options_.wall->schedule(options_.wall->now() + std::chrono::seconds(1), [weak, main] {
        // The timer callback touches nothing of the page itself. It posts to the main thread,
        // where the page is locked and its state may be used.
        main->post([weak] {
            auto page = weak.lock();
            // A tick that was already posted when stopCountdown() ran finds no timer id and does
            // nothing.
            if (!page || !page->countdown_) return;
            // Must come before notify(): with the old id still set, scheduleCountdown() would
            // return at once and the countdown would stand still.
            page->countdown_.reset();
            page->notify();
        });
    });
}

void ModelsPage::stopCountdown() {
    if (countdown_) options_.wall->cancel(*countdown_);
    countdown_.reset();
}

// The snapshots are locals that live until the drawing returns, so the context may refer to them
// and one drawing works from one hub state and one time. The return type is deduced, so this
// definition has to stay above the methods that call it.
template <class Draw>
auto ModelsPage::draw(Draw draw) const {
    const ModelHubState hub = options_.hub->state();
    const AppPreferences settings = options_.bindings.settings();
    const AppPreferences modelPreferences = options_.bindings.modelPreferences();
    const ModelsPageContext context{state_, hub, settings, modelPreferences, text_, options_.wall->now()};
    return draw(context);
}

// --- lifecycle and tasks ---

void ModelsPage::appear() {
    // A repeated call would otherwise cancel and restart both tasks.
    if (shown_) return;
    shown_ = true;
    startCacheTask();
    startLanguageTask();
    // notify() schedules nothing while the page is hidden, so a job that was already waiting to
    // retry gets its countdown here.
    scheduleCountdown();
}

void ModelsPage::disappear() {
    if (!shown_) return;
    // Lowered first, so that the notify() below cannot start the countdown again. The speech
    // preparation is not cancelled here and runs on.
    shown_ = false;
    stopCountdown();
    cacheTask_.cancel();
    languageTask_.cancel();
    translationTask_.cancel();
    // Makes the cancelled run outdated: when it ends, it sees another number and leaves the state
    // alone.
    ++translationRun_;
    // Nothing is being prepared for this page any more; the pair buttons come back next time.
    if (state_.preparingPair) {
        // The outdated run will no longer reset these fields, so they are reset here; otherwise
        // preparePair() would go on refusing new pairs.
        state_.preparingPair.reset();
        state_.cancellingPair = false;
        clearRefusal(state_);
        notify();
    }
}

void ModelsPage::settingsChanged() {
    // Changes made while hidden need no handling, since appear() starts both tasks from the
    // settings of that moment.
    if (!shown_) return;
    const AppPreferences settings = options_.bindings.settings();
    if (settings.cachePath != cachePath_) startCacheTask();
    if (languageKey(settings) != languageKey_) startLanguageTask();
    notify();
}

void ModelsPage::setLocalization(DesktopLocalization text) {
    text_ = std::move(text);
    notify();
}

void ModelsPage::startCacheTask() {
    cacheTask_.cancel();
    // Recorded at the start, not at the end, so settingsChanged() does not restart a scan that is
    // already running for the same path.
    cachePath_ = options_.bindings.settings().cachePath;
    cacheTask_ = TavikServices::spawn(options_.main, shared_from_this(), &ModelsPage::runCacheTask, cachePath_);
}

void ModelsPage::startLanguageTask() {
    languageTask_.cancel();
    languageKey_ = languageKey(options_.bindings.settings());
    languageTask_ = TavikServices::spawn(options_.main, shared_from_this(), &ModelsPage::runLanguageTask);
}

Async<void> ModelsPage::runCacheTask(std::string cachePath) {
    // An empty path reaches the hub as it is: the scan reads it as no external folder.
    Async<void> refresh = options_.hub->refresh(std::filesystem::path(cachePath));
    co_await std::move(refresh);
}

Async<void> ModelsPage::runLanguageTask() { co_await refreshLanguageStatus(); }

// The two lists of supported locales are stored and drawn as soon as each arrives. The states per
// locale are collected in local maps and replace the old ones together at the end, so the rows
// never mix two runs.
Async<void> ModelsPage::refreshLanguageStatus() {
    const AppPreferences settings = options_.bindings.settings();
    const std::string startKey = languageKey(settings);
    const std::vector<std::string> locales = settings.configuration.recognitionLocales();
    const std::string target = settings.configuration.target;
    std::map<std::string, tavik::platform::speech::AssetStatus> speechStates;
    std::map<std::string, TavikServices::PairAvailability> translationStates;
    try {
        Async<std::vector<std::string>> speech = options_.services.speechLocales();
        state_.speechLocales = co_await std::move(speech);
        notify();
        Async<std::vector<std::string>> translation = options_.services.translationLocales();
        state_.translationLocales = co_await std::move(translation);
        notify();
        for (const std::string& locale : locales) {
            Async<tavik::platform::speech::AssetStatus> status = options_.services.speechStatus(locale);
            speechStates[locale] = co_await std::move(status);
            // No service is asked when source and target are one translation language; the pair is
            // simply marked `same`.
            if (TavikServices::ModelLanguages::sameTranslationLanguage(locale, target)) {
                translationStates[locale] = TavikServices::PairAvailability::same;
            } else {
                Async<TavikServices::PairAvailability> availability = options_.services.translationAvailability(locale, target);
                translationStates[locale] = co_await std::move(availability);
            }
        }
    } catch (const std::exception&) {
        // The services answer states, not errors; a cancelled wait ends the run with what it stored.
        co_return;
    }
    if (TavikServices::isCancelled()) co_return;
    // The settings may have changed during the waits. States read for "en-US/de" are dropped when
    // the key has become "en-US/fr".
    if (languageKey(options_.bindings.settings()) != startKey) co_return;
    state_.speechStates = std::move(speechStates);
    state_.translationStates = std::move(translationStates);
    notify();
}

void ModelsPage::startTranslationTask() {
    translationTask_.cancel();
    // Counted up even when no configuration follows, so an earlier run is outdated in either case.
    // The new run gets its own copy of the configuration together with its number.
    ++translationRun_;
    if (!state_.translationConfiguration) return;
    translationTask_ = TavikServices::spawn(options_.main, shared_from_this(), &ModelsPage::runTranslationTask,
                                            *state_.translationConfiguration, translationRun_);
}

CancelRefused ModelsPage::refusalTeller(std::optional<std::string> pair) {
    std::weak_ptr<ModelsPage> weak = weak_from_this();
    auto main = options_.main;
    return [weak, main, pair] {
        main->post([weak, pair] {
            auto page = weak.lock();
            if (!page) return;
            // The preparation may have ended before this post runs. A refusal recorded then would
            // have no running preparation left to clear it.
            const bool preparing = pair ? page->state_.preparingPair == pair : page->state_.preparingSpeech;
            if (!preparing) return;
            recordFailure(page->state_, DesktopIssue{std::string(cancelRefusal)}, pair);
            page->notify();
        });
    };
}

Async<void> ModelsPage::runTranslationTask(TranslationPairConfiguration configuration, std::uint64_t run) {
    std::exception_ptr failure;
    try {
        Async<void> prepare =
            options_.services.preparePair(configuration.source, configuration.target, refusalTeller(configuration.source));
        co_await std::move(prepare);
    } catch (...) {
        // Kept for later because the outdated-run check has to come first: a replaced run must not
        // report its failure either.
        failure = std::current_exception();
    }
    // A run replaced by a newer one (or ended with the page) leaves the state to its successor.
    if (run != translationRun_) co_return;
    // The user's cancel ended with the installation's end, whatever that was.
    const bool cancelled = std::exchange(state_.cancellingPair, false);
    clearRefusal(state_);
    // A cancellation is not shown as an error. The pair is released and the states are read again.
    if (failure && TavikServices::isCancellation(failure)) {
        state_.preparingPair.reset();
        notify();
        // What the cancelled preparation installed before it ended shows in the rows.
        if (shown_) startLanguageTask();
        co_return;
    }
    if (failure) {
        recordFailure(state_, operationFailure(failure), configuration.source);
    } else if (cancelled) {
        if (shown_) startLanguageTask();
    } else {
        // The pair still counts as being prepared during this wait, so preparePair() accepts no
        // other until the new states are in.
        co_await refreshLanguageStatus();
    }
    state_.preparingPair.reset();
    notify();
}

// --- drawings ---

std::optional<std::string> ModelsPage::failureLine() const {
    return draw([](const ModelsPageContext& context) { return TavikDesktop::failureLine(context); });
}

ModelCatalogueView ModelsPage::catalogue() const {
    return draw([](const ModelsPageContext& context) { return modelCatalogue(context); });
}

std::optional<ModelDetailsView> ModelsPage::details() const {
    if (!state_.selected) return std::nullopt;
    return draw([&](const ModelsPageContext& context) {
        return modelDetails(*state_.selected, context, options_.repositoryWebBase);
    });
}

DownloadsListView ModelsPage::downloads() const {
    return draw([](const ModelsPageContext& context) { return downloadsList(context); });
}

SpeechResourcesView ModelsPage::speechResources() const {
    return draw([](const ModelsPageContext& context) { return TavikDesktop::speechResources(context); });
}

TranslationResourcesView ModelsPage::translationResources() const {
    return draw([](const ModelsPageContext& context) { return TavikDesktop::translationResources(context); });
}

std::optional<ModelsPageConfirmation> ModelsPage::deletionConfirmation() const {
    if (!state_.deleting) return std::nullopt;
    const std::string title = state_.selected ? state_.selected->title() : std::string();
    const std::string name = state_.selected ? state_.selected->name() : std::string();
    // Looked up in the hub at each drawing, so the size in the open dialog follows the hub's
    // state.
    const std::string size = byteCountText(options_.hub->state().size(name), text_);
    return ModelsPageConfirmation{localizedText("hub.delete_title", {title}, text_),
                                  localizedText("hub.delete_note", {size}, text_), localizedText("hub.delete", text_),
                                  localizedText("hub.cancel", text_)};
}

std::optional<ModelsPageConfirmation> ModelsPage::discardConfirmation() const {
    if (!state_.discardID) return std::nullopt;
    return ModelsPageConfirmation{localizedText("hub.discard_title", text_), std::nullopt,
                                  localizedText("hub.discard_files", text_), localizedText("hub.cancel", text_)};
}

// --- catalogue ---

void ModelsPage::setSearch(std::string search) {
    state_.filter.search = std::move(search);
    notify();
}

void ModelsPage::setCategory(std::string category) {
    state_.filter.category = std::move(category);
    notify();
}

void ModelsPage::setInstalledOnly(bool on) {
    state_.filter.installedOnly = on;
    notify();
}

void ModelsPage::setCompatibleOnly(bool on) {
    state_.filter.compatibleOnly = on;
    notify();
}

void ModelsPage::openDetails(const LocalModel& model) {
    state_.selected = model;
    // The text typed for the previous model must not narrow the locales of this one.
    state_.localeSearch.clear();
    notify();
}

void ModelsPage::setShowDownloads(bool show) {
    state_.showDownloads = show;
    notify();
}

void ModelsPage::openStorage() {
    const std::filesystem::path root = options_.hub->state().root;
    std::error_code error;
    // A folder that already exists is no error, so this can run on each opening. The error code is
    // wrapped in an exception below because operationFailure() takes one.
    std::filesystem::create_directories(root, error);
    if (error) {
        recordFailure(state_, operationFailure(std::make_exception_ptr(std::system_error(error))));
        notify();
        return;
    }
    if (options_.services.openFolder) options_.services.openFolder(root);
}

void ModelsPage::chooseCacheFolder(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return;
    AppPreferences settings = options_.bindings.settings();
    settings.cachePath = folder->string();
    options_.bindings.setSettings(settings);
    // Compares the new path with the last scanned one, so choosing the same folder again redraws
    // the page but starts no rescan.
    settingsChanged();
}

// --- details ---

void ModelsPage::closeDetails() {
    state_.selected.reset();
    notify();
}

void ModelsPage::setLocaleSearch(std::string search) {
    state_.localeSearch = std::move(search);
    notify();
}

void ModelsPage::runModelAction(ModelAction action) {
    // The details are worked out afresh instead of trusting what the widget last drew: an action
    // that has become unavailable since then is ignored, and the rules for enabling it stay in one
    // place.
    const auto view = details();
    if (!view) return;
    const auto& actions = view->actions;
    const auto button = std::find_if(actions.begin(), actions.end(),
                                     [&](const ModelActionButton& candidate) { return candidate.action == action; });
    if (button == actions.end() || !button->enabled) return;
    // A copy, so the action keeps its model even if the selection changes while it runs.
    const LocalModel model = *state_.selected;
    switch (action) {
    case ModelAction::download: options_.hub->enqueue(model, false); break;
    case ModelAction::use:
        options_.bindings.setSettings(usingModel(options_.bindings.settings(), model));
        settingsChanged();
        break;
    case ModelAction::recognitionSettings:
        if (options_.bindings.openRecognition) options_.bindings.openRecognition();
        break;
    case ModelAction::repair: TavikServices::spawn(options_.main, shared_from_this(), &ModelsPage::runRepair, model); break;
    // Only raises the dialog; files are touched after confirmDeletion().
    case ModelAction::remove: requestDeletion(); break;
    }
}

void ModelsPage::revealModel() {
    const auto view = details();
    if (view && view->revealFolder && options_.services.revealFolder) options_.services.revealFolder(*view->revealFolder);
}

Async<void> ModelsPage::runRepair(LocalModel) {
    // Nothing in the model store can be repaired in place yet.
    recordFailure(state_, DesktopIssue{"generic", {}, TavikServices::errorDescription(TavikOnDevice::ModelTransferError::ownership())});
    notify();
    co_return;
}

// --- download jobs ---

void ModelsPage::runJobAction(const std::string& id, JobAction action) {
    switch (action) {
    case JobAction::pause: options_.hub->pause(id); break;
    case JobAction::resume: options_.hub->resume(id); break;
    // Removes the job without discarding its files. Discarding them goes through the confirmation
    // below, and only confirmDiscard() passes true.
    case JobAction::remove: TavikServices::spawn(options_.main, shared_from_this(), &ModelsPage::runRemoval, id, false); break;
    case JobAction::discard:
        state_.discardID = id;
        notify();
        break;
    }
}

// Takes the id by value, since the coroutine may still need it after its caller has returned or
// cleared its own copy.
Async<void> ModelsPage::runRemoval(std::string id, bool discardFiles) {
    Async<void> removal = options_.hub->removeJob(std::move(id), discardFiles);
    co_await std::move(removal);
}

// --- dialogs ---

void ModelsPage::requestDeletion() {
    state_.deleting = true;
    notify();
}

void ModelsPage::confirmDeletion() {
    state_.deleting = false;
    // The task receives its own model, so closing the details while the deletion runs does not
    // affect it.
    if (state_.selected) TavikServices::spawn(options_.main, shared_from_this(), &ModelsPage::runDeletion, *state_.selected);
    notify();
}

void ModelsPage::closeDeletion() {
    state_.deleting = false;
    notify();
}

Async<void> ModelsPage::runDeletion(LocalModel model) {
    std::exception_ptr failure;
    try {
        Async<void> deletion = options_.services.deleteModel(std::move(model));
        co_await std::move(deletion);
    } catch (...) {
        failure = std::current_exception();
    }
    // Success changes nothing in the page's state, so only a failure needs a redraw from here.
    if (!failure) co_return;
    recordFailure(state_, DesktopIssue{"generic", {}, TavikServices::errorDescription(failure)});
    notify();
}

void ModelsPage::confirmDiscard() {
    // The removal must be started before closeDiscard() clears the id.
    if (state_.discardID)
        TavikServices::spawn(options_.main, shared_from_this(), &ModelsPage::runRemoval, *state_.discardID, true);
    closeDiscard();
}

void ModelsPage::closeDiscard() {
    state_.discardID.reset();
    notify();
}

// --- language resources ---

void ModelsPage::prepareSpeech() {
    const AppPreferences settings = options_.bindings.settings();
    const auto locales = settings.configuration.recognitionLocales();
    if (!canPrepareSpeech(state_, locales)) return;
    // Raised before the task starts, because refusalTeller() ignores a refusal while no
    // preparation is marked as running.
    state_.preparingSpeech = true;
    notify();
    speechTask_ = TavikServices::spawn(options_.main, shared_from_this(), &ModelsPage::runSpeechPreparation, locales);
}

Async<void> ModelsPage::runSpeechPreparation(std::vector<std::string> locales) {
    std::exception_ptr failure;
    try {
        Async<void> preparation = options_.services.prepareSpeech(std::move(locales), refusalTeller(std::nullopt));
        co_await std::move(preparation);
    } catch (...) {
        // co_await is not allowed inside a catch handler, and the states are read again after a
        // failure too, so the exception is carried out of the handler.
        failure = std::current_exception();
    }
    // The user's cancel ended with the preparation's end, whatever that was.
    const bool cancelled = std::exchange(state_.cancellingSpeech, false);
    clearRefusal(state_);
    if (failure && !TavikServices::isCancellation(failure)) recordFailure(state_, operationFailure(failure));
    state_.preparingSpeech = false;
    notify();
    // The rows show what the preparation achieved, also when it failed part-way or was cancelled.
    if (cancelled || (failure && TavikServices::isCancellation(failure))) {
        if (shown_) startLanguageTask();
        co_return;
    }
    co_await refreshLanguageStatus();
}

void ModelsPage::preparePair(const std::string& source) {
    // One pair at a time: a request made while another pair is being prepared is dropped, not
    // queued.
    if (state_.preparingPair) return;
    const std::string target = options_.bindings.settings().configuration.target;
    state_.preparingPair = source;
    const std::string pair = source + "/" + target;
    // Asking for "en-US/de" a second time invalidates the existing configuration and runs it
    // again. If the target has become "fr", the key "en-US/fr" differs and a new configuration is
    // built.
    if (state_.previousPair == pair) {
        if (state_.translationConfiguration) state_.translationConfiguration->invalidate();
    } else {
        state_.translationConfiguration = TranslationPairConfiguration{source, target};
        state_.previousPair = pair;
    }
    notify();
    startTranslationTask();
}

// Only asks for the stop. The preparing flags stay up until the runs end and lower them, and the
// cancelling flags make a second press do nothing. Speech and a pair can be cancelled by the same
// call.
void ModelsPage::cancelPreparation() {
    bool asked = false;
    if (state_.preparingSpeech && !state_.cancellingSpeech) {
        state_.cancellingSpeech = asked = true;
        speechTask_.cancel();
    }
    if (state_.preparingPair && !state_.cancellingPair) {
        state_.cancellingPair = asked = true;
        translationTask_.cancel();
    }
    if (asked) notify();
}

} // namespace TavikDesktop
