#include "settings/SettingsView.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "model/DesktopChoices.hpp"
#include "model/DesktopModel.hpp"
#include "settings/SettingsAudioSource.hpp"

namespace TavikDesktop {

using TavikServices::Async;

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
    settings_ = model_->settingsDraft() ? *model_->settingsDraft() : model_->preferences();
    seen_ = seenNow();
}

SettingsView::~SettingsView() { refresh_.cancel(); }

LoginItemController& SettingsView::loginItem() {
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

void SettingsView::edit(const std::function<void(AppPreferences&)>& change, DesktopModel::SaveTiming timing) {
    AppPreferences copy = settings_;
    change(copy);
    setSettings(std::move(copy), timing);
}

void SettingsView::setSettings(AppPreferences settings, DesktopModel::SaveTiming timing) {
    AppPreferences old = std::move(settings_);
    settings_ = std::move(settings);
    old.appLanguage = settings_.appLanguage;
    if (old == settings_) {
        // The interface language is stored by the model's own setter, not by applying preferences.
        changed();
        return;
    }
    ++handling_;
    const bool accepted = model_->applyPreferences(settings_, timing);
    settingsError_ = accepted ? std::nullopt : model_->notice();
    model_->updateSettingsDraft(settings_);
    --handling_;
    followLanguageKey();
    changed();
    if (handling_ == 0 && modelChangedLater_) modelDidChange();
}

SettingsView::Seen SettingsView::seenNow() const {
    const AppPreferences& stored = model_->preferences();
    return Seen{stored.appLanguage,
                stored.configuration,
                stored.remembered,
                stored.appearance,
                model_->settingsDraft() ? std::optional(model_->settingsDraft()->configuration.backend) : std::nullopt,
                model_->supportedSpeechLocales(),
                languageSupportKey(settings_),
                model_->chosenApplicationRunning()};
}

void SettingsView::followLanguageKey() {
    const LanguageSupportKey key = languageSupportKey(settings_);
    if (!shown_ || key == seen_.languageKey) return;
    seen_.languageKey = key;
    model_->refreshLanguageSupport();
}

void SettingsView::appear() {
    shown_ = true;
    settings_ = model_->settingsDraft() ? *model_->settingsDraft() : model_->preferences();
    ++handling_;
    model_->updateSettingsDraft(settings_);
    --handling_;
    loginItem().refreshStatus();
    seen_ = seenNow();
    model_->refreshLanguageSupport();
    refresh_.cancel();
    refresh_ = TavikServices::spawn(main_, refreshTask(weak_from_this()));
    changed();
    if (modelChangedLater_) modelDidChange();
}

void SettingsView::disappear() {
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
    AppPreferences next = settings_;
    if (now.appLanguage != seen_.appLanguage) next.appLanguage = now.appLanguage;
    if (!(now.configuration == seen_.configuration)) next.configuration = now.configuration;
    if (!(now.remembered == seen_.remembered)) next.remembered = now.remembered;
    if (!(now.appearance == seen_.appearance)) next.appearance = now.appearance;
    const bool draftChanged = now.draftBackend != seen_.draftBackend;
    const bool localesChanged = now.speechLocales != seen_.speechLocales;
    const bool applicationChanged = now.applicationRunning != seen_.applicationRunning;
    seen_.applicationRunning = now.applicationRunning;
    seen_.appLanguage = now.appLanguage;
    seen_.configuration = now.configuration;
    seen_.remembered = now.remembered;
    seen_.appearance = now.appearance;
    seen_.draftBackend = now.draftBackend;
    seen_.speechLocales = now.speechLocales;

    if (!(next == settings_)) setSettings(std::move(next));
    // An engine switch from the status menu that the model refused arrives as a draft with another
    // engine; a draft that keeps the engine leaves the copy alone.
    if (draftChanged && model_->settingsDraft() &&
        model_->settingsDraft()->configuration.backend != settings_.configuration.backend)
        setSettings(*model_->settingsDraft());
    if (localesChanged && navigation_->page() == SettingsPage::languages) normalizeLanguages();
    // The chosen application started or ended: the list offers what runs now.
    if (applicationChanged) reloadApplications();
    changed();
}

void SettingsView::normalizeLanguages() {
    setSettings(settings_.normalized(recognitionLocaleChoices(settings_, model_->supportedSpeechLocales())));
}

void SettingsView::select(SettingsPage page) {
    const bool different = page != navigation_->page();
    navigation_->setPage(page);
    if (!different) return;
    if (model_->previewActive()) model_->endPreview();
    if (page != SettingsPage::captions) actions_.hidePreview();
    if (page == SettingsPage::languages &&
        !(settings_.configuration.backend == TavikServices::RecognitionBackend::system && model_->supportedSpeechLocales().empty()))
        normalizeLanguages();
    if (page == SettingsPage::general) bumpRefreshGeneration();
    changed();
}

std::function<std::string(const std::string&)> SettingsView::applicationName() const {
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
        devices_ = sources_.inputDevices();
        sourcesError_.reset();
    } catch (...) {
        sourcesError_ = DesktopIssue{"microphone_list"};
    }
    changed();
}

SettingsView::Footer SettingsView::footer() const {
    return footerFor(settingsError_, model_->notice(), model_->canUseOriginalOnly(), model_->state());
}

SettingsView::Footer SettingsView::footerFor(const std::optional<DesktopIssue>& settingsError,
                                             const std::optional<DesktopIssue>& notice, bool canUseOriginalOnly,
                                             DesktopState state) {
    Footer footer;
    const std::optional<DesktopIssue>& issue = settingsError ? settingsError : notice;
    // The notice that language-identification assistance was switched off is no failure.
    if (!issue || issue->reason == "configuration.lid_disabled") return footer;
    footer.issue = issue;
    footer.offersOriginalOnly = canUseOriginalOnly;
    footer.originalOnlyEnabled = state == DesktopState::idle || state == DesktopState::paused;
    return footer;
}

void SettingsView::useOriginalOnly() {
    if (model_->canUseOriginalOnly()) model_->start(true);
}

void SettingsView::beginPreview() {
    model_->updateSettingsDraft(settings_);
    model_->startPreview();
}

void SettingsView::endPreview() { model_->endPreview(); }

void SettingsView::reportMeasurement(SettingsContentMeasurement measurement) {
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
        list = self->sources_.inputDevices;
        background = self->sources_.background ? self->sources_.background
                                               : TavikServices::ThreadPool::shared().executor();
    } else {
        co_return;
    }
    std::optional<std::vector<AudioInputDevice>> devices;
    try {
        auto read = [list]() -> Async<std::vector<AudioInputDevice>> { co_return list(); };
        auto reading = TavikServices::runOn(background, read());
        devices = co_await std::move(reading);
    } catch (const TavikServices::TaskCancelled&) {
        co_return;
    } catch (...) {
        // The error itself is dropped: the page names the failure, not its cause.
    }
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
