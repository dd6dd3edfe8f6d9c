/*
 * Passes edits from the settings pages to the model and brings the model's changes back to them,
 * calling `didChange` for the redraw. Edits run through `setSettings`, and signals that reach
 * `modelDidChange` while a handler is running wait until it ends. `seen_` records what the last
 * look at the model found, so that a signal triggers only the work its differences call for. A
 * cancellable task checks microphone authorisation, then reloads the application list and reads
 * the devices on a background executor; starting it again replaces the previous run.
 */
#include "settings/SettingsView.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "model/DesktopChoices.hpp"
#include "model/DesktopModel.hpp"
#include "settings/SettingsAudioSource.hpp"

namespace TavikDesktop {

using TavikServices::Async;

// The refresh tasks reach the view through `weak_from_this`, so it has to be owned by a shared
// pointer; the private constructor rules out `std::make_shared`.
std::shared_ptr<SettingsView> SettingsView::make(std::shared_ptr<tavik::platform::MainExecutor> main,
                                                 std::shared_ptr<DesktopModel> model,
                                                 std::shared_ptr<SettingsNavigation> navigation,
                                                 std::shared_ptr<DesktopShortcuts> shortcuts,
                                                 std::function<std::shared_ptr<LoginItemController>()> makeLoginItem,
                                                 Actions actions, Sources sources) {
    return std::shared_ptr<SettingsView>(new SettingsView(std::move(main), std::move(model), std::move(navigation),
                                                          std::move(shortcuts), std::move(makeLoginItem),
                                                          std::move(actions), std::move(sources)));
}

SettingsView::SettingsView(std::shared_ptr<tavik::platform::MainExecutor> main, std::shared_ptr<DesktopModel> model,
                           std::shared_ptr<SettingsNavigation> navigation, std::shared_ptr<DesktopShortcuts> shortcuts,
                           std::function<std::shared_ptr<LoginItemController>()> makeLoginItem, Actions actions,
                           Sources sources)
    : main_(std::move(main)), model_(std::move(model)), navigation_(std::move(navigation)),
      shortcuts_(std::move(shortcuts)), makeLoginItem_(std::move(makeLoginItem)), actions_(std::move(actions)),
      sources_(std::move(sources)) {
    // Takes the starting state as the baseline, so the first model signal is compared with real
    // values and not with an empty record.
    seen_ = seenNow();
}

SettingsView::~SettingsView() { refresh_.cancel(); }

LoginItemController& SettingsView::loginItem() {
    // The factory gets one chance: if it is missing or returns null, the fallback below is stored
    // and later calls return that.
    if (!loginItem_ && makeLoginItem_) loginItem_ = makeLoginItem_();
    if (!loginItem_) {
        // Without a login service the switch reads as unavailable and every change fails.
        auto refuse = [] { throw std::runtime_error("no login service"); };
        loginItem_ = std::make_shared<LoginItemController>([] { return LoginItemController::Status::notFound; }, refuse, refuse);
    }
    return *loginItem_;
}

DesktopLocalization SettingsView::localization() const { return model_->localization(); }

void SettingsView::changed() {
    if (didChange) didChange();
}

void SettingsView::setKeyboardNavigation(bool on) {
    if (keyboardNavigation_ == on) return;
    keyboardNavigation_ = on;
    changed();
}

// `settings()` refers to the model's own document, so the change is made on a copy and handed over
// once complete.
void SettingsView::edit(const std::function<void(AppPreferences&)>& change, DesktopModel::SaveTiming timing) {
    AppPreferences edited = settings();
    change(edited);
    setSettings(std::move(edited), timing);
}

void SettingsView::setSettings(AppPreferences edited, DesktopModel::SaveTiming timing) {
    // While the count is above zero, `modelDidChange` only notes that it was called, so signals
    // raised by the calls below cannot act on a half-finished edit.
    ++handling_;
    // The interface language is stored by the model's own setter, not by applying preferences.
    if (edited.appLanguage != settings().appLanguage) model_->setAppLanguage(edited.appLanguage);
    // Read again after the language setter. Taking over its language leaves only the other fields
    // to compare, so a pure language change never reaches `editSettings` and leaves
    // `settingsError_` as it was.
    AppPreferences current = settings();
    edited.appLanguage = current.appLanguage;
    if (!(edited == current)) {
        const bool accepted = model_->editSettings(std::move(edited), timing);
        settingsError_ = accepted ? std::nullopt : model_->notice();
    }
    --handling_;
    followLanguageKey();
    changed();
    // Only the outermost handler catches up on postponed signals; a nested one leaves the flag for
    // its caller.
    if (handling_ == 0 && modelChangedLater_) modelDidChange();
}

SettingsView::Seen SettingsView::seenNow() const {
    return Seen{model_->supportedSpeechLocales(), languageSupportKey(settings()), model_->chosenApplicationRunning()};
}

void SettingsView::followLanguageKey() {
    const LanguageSupportKey key = languageSupportKey(settings());
    // A hidden view does not record the new key either; `appear` takes a fresh baseline and
    // refreshes language support itself.
    if (!shown_ || key == seen_.languageKey) return;
    seen_.languageKey = key;
    model_->refreshLanguageSupport();
}

void SettingsView::appear() {
    shown_ = true;
    ++handling_;
    model_->openSettings();
    --handling_;
    loginItem().refreshStatus();
    // The baseline is taken after `openSettings`, so what that call changed does not count as a
    // difference when the postponed signal is handled at the end.
    seen_ = seenNow();
    model_->refreshLanguageSupport();
    refresh_.cancel();
    refresh_ = TavikServices::spawn(main_, refreshTask(weak_from_this()));
    changed();
    if (modelChangedLater_) modelDidChange();
}

void SettingsView::disappear() {
    // Makes a repeated call harmless to the draft: it is closed once per appearance.
    if (!shown_) return;
    shown_ = false;
    refresh_.cancel();
    model_->closeSettingsDraft();
}

void SettingsView::applicationDidBecomeActive() {
    loginItem().refreshStatus();
    if (navigation_->page() == SettingsPage::general) bumpRefreshGeneration();
}

void SettingsView::bumpRefreshGeneration() {
    ++refreshGeneration_;
    if (!shown_) return;
    // A newer generation supersedes the running reload; `loadingSources` stays as it is until the
    // new one finishes.
    refresh_.cancel();
    refresh_ = TavikServices::spawn(main_, refreshTask(weak_from_this()));
}

void SettingsView::modelDidChange() {
    if (handling_ > 0) {
        modelChangedLater_ = true;
        return;
    }
    modelChangedLater_ = false;
    const Seen now = seenNow();
    const bool localesChanged = now.speechLocales != seen_.speechLocales;
    const bool applicationChanged = now.applicationRunning != seen_.applicationRunning;
    // The record is updated before any follow-up work, because `normalizeLanguages` can lead back
    // into this method through `setSettings`; the second pass then finds no difference and the
    // recursion ends.
    seen_.applicationRunning = now.applicationRunning;
    seen_.speechLocales = now.speechLocales;

    // What another program or the status menu changed may name other engines.
    followLanguageKey();
    if (localesChanged && navigation_->page() == SettingsPage::languages) normalizeLanguages();
    // The chosen application started or ended: the list offers what runs now.
    if (applicationChanged) reloadApplications();
    changed();
}

// Goes through `setSettings`, so preferences that are already normal compare equal and are not
// handed to the model again.
void SettingsView::normalizeLanguages() {
    const AppPreferences& shown = settings();
    setSettings(shown.normalized(recognitionLocaleChoices(shown, model_->supportedSpeechLocales())));
}

void SettingsView::select(SettingsPage page) {
    // Compared before `setPage` overwrites the old page. The navigation is told even when the page
    // stays the same; only the handlers below are skipped.
    const bool different = page != navigation_->page();
    navigation_->setPage(page);
    if (!different) return;
    if (model_->previewActive()) model_->endPreview();
    if (page != SettingsPage::captions) actions_.hidePreview();
    // With the system recogniser and no speech locales known yet, the stored languages would be
    // judged against an empty list. `modelDidChange` normalises later, when the locales change
    // while this page is shown.
    if (page == SettingsPage::languages &&
        !(settings().configuration.backend == TavikServices::RecognitionBackend::system && model_->supportedSpeechLocales().empty()))
        normalizeLanguages();
    if (page == SettingsPage::general) bumpRefreshGeneration();
    changed();
}

std::function<std::string(const std::string&)> SettingsView::applicationName() const {
    // Captures the model and not the view, so the returned function may outlive the view. Without
    // a known name, "/opt/player.exe" reads "player.exe".
    return [model = model_](const std::string& application) {
        auto name = model->applicationName ? model->applicationName(application) : std::nullopt;
        return name ? *name : std::filesystem::path(application).filename().string();
    };
}

void SettingsView::reloadApplications() {
    applications_ = settingsRunningApplications(sources_.running(), sources_.own);
}

void SettingsView::refreshDevices() {
    try {
        // If the listing throws, the assignment does not happen and the previous devices stay in
        // the list beside the error.
        devices_ = sources_.inputDevices();
        sourcesError_.reset();
    } catch (...) {
        sourcesError_ = DesktopIssue{"microphone_list"};
    }
    changed();
}

SettingsView::Footer SettingsView::footer() const {
    // An unsaved change is told before anything else, as the status menu tells it.
    const auto& storage = model_->storageIssue();
    return footerFor(storage ? storage : settingsError_, model_->notice(), model_->canUseOriginalOnly(), model_->state());
}

SettingsView::Footer SettingsView::footerFor(const std::optional<DesktopIssue>& settingsError,
                                             const std::optional<DesktopIssue>& notice, bool canUseOriginalOnly,
                                             DesktopState state) {
    Footer footer;
    // The edit's own issue wins over the notice. With neither, the footer stays empty and offers
    // no button, even if `canUseOriginalOnly` is true.
    const std::optional<DesktopIssue>& issue = settingsError ? settingsError : notice;
    // The notice that language-identification assistance was switched off is no failure.
    if (!issue || issue->reason == "configuration.lid_disabled") return footer;
    footer.issue = issue;
    footer.offersOriginalOnly = canUseOriginalOnly;
    footer.originalOnlyEnabled = state == DesktopState::idle || state == DesktopState::paused;
    return footer;
}

void SettingsView::useOriginalOnly() {
    // Asked again here, since the model may have changed after the button was drawn.
    if (model_->canUseOriginalOnly()) model_->start(true);
}

void SettingsView::beginPreview() { model_->startPreview(); }

void SettingsView::endPreview() { model_->endPreview(); }

void SettingsView::reportMeasurement(SettingsContentMeasurement measurement) {
    // Rounding comes before the comparison: 412.3 and then 412.8 both become 413, and the second
    // is not sent. Page and request are compared too, so the same height for a new request still
    // goes out.
    measurement.height = std::ceil(measurement.height);
    if (reported_ == measurement) return;
    reported_ = measurement;
    actions_.fitContent(measurement);
}

Async<void> SettingsView::refreshTask(std::weak_ptr<SettingsView> weak) {
    co_await TavikServices::yieldNow();
    TavikServices::checkCancellation();
    auto self = weak.lock();
    if (!self) co_return;
    self->model_->refreshMicrophoneAuthorization();
    // Gives up the strong reference before the wait, so a slow device read does not keep the view
    // alive.
    self.reset();
    auto refreshing = refreshSourcesOf(weak);
    co_await std::move(refreshing);
}

Async<void> SettingsView::refreshSourcesOf(std::weak_ptr<SettingsView> weak) {
    std::function<std::vector<AudioInputDevice>()> list;
    TavikServices::ExecutorRef background;
    if (auto self = weak.lock()) {
        self->loadingSources_ = true;
        self->sourcesError_.reset();
        self->reloadApplications();
        self->changed();
        // Copied out while the view is locked, so the background read needs nothing from the view
        // itself.
        list = self->sources_.inputDevices;
        background = self->sources_.background ? self->sources_.background
                                               : TavikServices::ThreadPool::shared().executor();
    } else {
        co_return;
    }
    std::optional<std::vector<AudioInputDevice>> devices;
    try {
        // The captured `list` lives in the lambda object and not in the coroutine's frame, so
        // `read` must remain a named local until the await is over.
        auto read = [list]() -> Async<std::vector<AudioInputDevice>> { co_return list(); };
        auto reading = TavikServices::runOn(background, read());
        devices = co_await std::move(reading);
    } catch (const TavikServices::TaskCancelled&) {
        // Leaves `loadingSources_` true; the run that replaces this one, or the next appearance,
        // clears it when it finishes.
        co_return;
    } catch (...) {
        // The error itself is dropped: the page names the failure, not its cause.
    }
    // A read that finished after its run was superseded stops here and does not overwrite the
    // newer run's result.
    TavikServices::checkCancellation();
    auto self = weak.lock();
    if (!self) co_return;
    if (devices)
        self->devices_ = std::move(*devices);
    else
        self->sourcesError_ = DesktopIssue{"microphone_list"};
    self->loadingSources_ = false;
    self->changed();
}

} // namespace TavikDesktop
