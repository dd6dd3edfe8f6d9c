// The desktop model's settings: the draft and preview, applying edited preferences, appearance,
// interface language, the supported language lists, the benchmark set-up and the audio-access checks.

#include "model/DesktopModel.hpp"

#include "Async/Sleep.hpp"
#include "model/DesktopChoices.hpp"
#include "model/ServiceSetup.hpp"
#include "speech/SpeechPackages.h"
#include "preferences/DocumentMerge.hpp"
#include "preferences/PreferencesDocument.hpp"
#include "Soniox/SonioxRecords.hpp"
#include "Translation/SystemTranslationProvider.hpp"

namespace TavikDesktop {

using namespace TavikServices;
using Kind = AudioAccessCheckState::Kind;

// Keeps a refused edit together with the preferences it was made over. That base lets
// settingsDocument() later tell what the user changed from what changed underneath. The language
// is overwritten first because setAppLanguage() changes it separately from the draft.
void DesktopModel::updateSettingsDraft(AppPreferences draft) {
    draft.appLanguage = preferences_.appLanguage;
    draft.applyEngineRestrictions();
    settingsDraft_ = SettingsDraft{preferences_, std::move(draft)};
    shownSettings_.reset();
    signal();
}

std::optional<AppPreferences> DesktopModel::settingsDraft() const {
    if (!settingsDraft_) return std::nullopt;
    return settingsDocument();
}

// Returns a reference into preferences_ or into the cached merge, so it must not be held across a
// change of the preferences or the draft. The merge is kept with the preferences it was computed
// over and is redone only when those differ from the current ones.
const AppPreferences& DesktopModel::settingsDocument() const {
    if (!settingsDraft_) return preferences_;
    if (!shownSettings_ || !(shownSettings_->over == preferences_)) {
        AppPreferences shown = settingsDraft_->edited;
        try {
            // The refused edit over the preferences as they are now: what others changed since shows too.
            const std::string merged = mergedDocument(writePreferences(settingsDraft_->base),
                                                      writePreferences(settingsDraft_->edited), writePreferences(preferences_));
            shown = readPreferences(JSON::parse(merged), preferences_);
        } catch (const std::exception&) {
            // a value JSON cannot hold: the edit as it was made
        }
        // The merge may carry the language from the base or the edit, so the current one is put
        // back after it, also on the path where the merge failed.
        shown.appLanguage = preferences_.appLanguage;
        shownSettings_ = ShownSettings{preferences_, std::move(shown)};
    }
    return shownSettings_->shown;
}

// The revision rises on both the start and the end of a preview, so each switch gives a new
// number. Calling this with no preview active changes nothing and sends no signal.
void DesktopModel::endPreview() {
    if (!previewActive_) return;
    previewActive_ = false;
    ++previewRevision_;
    signal();
}

void DesktopModel::openSettings() {
    settingsOpen_ = true;
    signal();
}

// Drops a refused edit for good; the preferences in force stay as they are. The merged copy has to
// go with the draft it was built from.
void DesktopModel::closeSettingsDraft() {
    endPreview();
    settingsOpen_ = false;
    settingsDraft_.reset();
    shownSettings_.reset();
    signal();
}

void DesktopModel::startPreview() {
    if (!settingsOpen_ || state_ == DesktopState::quitting || previewActive_) return;
    previewActive_ = true;
    ++previewRevision_;
    signal();
}

// Appearance is applied first and on its own, so it takes effect even when the rest of the
// candidate is refused. If appearance was the only difference, the candidate now equals
// preferences_ and the session is not touched.
bool DesktopModel::applyPreferences(AppPreferences candidate, SaveTiming timing) {
    candidate.appLanguage = preferences_.appLanguage;
    if (!(candidate.appearance == preferences_.appearance)) applyAppearance(candidate.appearance, timing);
    if (candidate == preferences_) {
        // Returning to the values in force withdraws an earlier refusal. The notice is cleared
        // only if it is still that refusal; a different notice shown since then stays.
        if (settingsValidationNotice_) {
            if (notice_ == settingsValidationNotice_) {
                notice_.reset();
                signal();
            }
            settingsValidationNotice_.reset();
        }
        return true;
    }
    return commitPreferences(std::move(candidate));
}

// A refused edit is kept as the draft, so the user's input is not lost, while an accepted one ends
// the draft. The edit is passed on by copy because it is still needed for the draft after a
// refusal.
bool DesktopModel::editSettings(AppPreferences edited, SaveTiming timing) {
    if (!applyPreferences(edited, timing)) {
        updateSettingsDraft(std::move(edited));
        return false;
    }
    if (settingsDraft_) {
        settingsDraft_.reset();
        shownSettings_.reset();
        signal();
    }
    return true;
}

// The same issue is stored twice so that applyPreferences() can later recognise whether the
// visible notice is still this refusal.
void DesktopModel::refuseSettings(const std::exception_ptr& error) {
    auto issue = DesktopIssue::from(error);
    settingsValidationNotice_ = issue;
    notice_ = issue;
    signal();
}

// Judges the whole candidate before anything is stored. Every check reports by throwing, and the
// single handler turns that into a notice and returns false, leaving preferences_ and a running
// session unchanged.
bool DesktopModel::commitPreferences(AppPreferences c) {
    try {
        c.appLanguage = preferences_.appLanguage;
        c.applyEngineRestrictions();
        // Both values are reset on each commit, before the configuration is compared or validated,
        // so neither is stored from an edit.
        c.configuration.allowSystemAssetDownload = false;
        c.configuration.fileURL.reset();
        const bool sourceKept = c.configuration.source == preferences_.configuration.source;
        if (!sourceKept && c.configuration.source == CaptureSourceKind::both)
            throw ServiceError("configuration", "Listening to two sources at once is turned off; choose one audio source",
                               std::string("configuration.single_source"), ServiceError::Arguments{});
        // A stored source no start can use that the change leaves as it was (a file a test session
        // stored, both, a spelling this build does not know) is judged when a session starts on it,
        // not by a change of something else.
        auto judged = c.configuration;
        if (sourceKept && !startableSource(judged)) judged.source = CaptureSourceKind::system;
        judged.validate();
        // Only the switch to this engine is held back while the language list is empty. A
        // configuration already on it gets past this check.
        if (c.configuration.backend == TavikServices::RecognitionBackend::system && preferences_.configuration.backend != TavikServices::RecognitionBackend::system &&
            supportedSpeechLocales_.empty())
            throw ServiceError("configuration", "PocketSphinx language support is still loading",
                               std::string("configuration.languages_loading"), ServiceError::Arguments{});
        // Languages are compared by their code rather than by spelling, so a locale passes when
        // some offered choice has the same code. All failing ones are collected first so that one
        // notice can name them together, such as "de, fr".
        const auto offered = recognitionLocaleChoices(c, supportedSpeechLocales_);
        std::vector<std::string> failing;
        for (const auto& locale : c.configuration.recognitionLocales()) {
            const auto code = SonioxLanguages::code(locale);
            if (std::none_of(offered.begin(), offered.end(),
                             [&](const std::string& choice) { return SonioxLanguages::code(choice) == code; }))
                failing.push_back(locale);
        }
        if (!failing.empty()) {
            std::string joined;
            for (const auto& locale : failing) joined += (joined.empty() ? "" : ", ") + locale;
            throw ServiceError("configuration", "Choose languages supported by the selected engine",
                               std::string("configuration.engine_languages"), ServiceError::Arguments{{"languages", joined}});
        }
    } catch (...) {
        refuseSettings(std::current_exception());
        return false;
    }

    // Without remembered settings in the candidate, the ones in force are carried over, or built
    // from the configuration before this change. This must happen before updateRemembered(), and
    // while preferences_ still holds the old values.
    if (!c.remembered)
        c.remembered = preferences_.remembered ? preferences_.remembered : RememberedSettings::from(preferences_.configuration);
    c.updateRemembered();
    notice_.reset();
    settingsValidationNotice_.reset();
    // Settled before adopt(), because the save inside adopt() may raise a new storage issue that
    // must stay visible.
    settleStorageIssue();
    adopt(std::move(c));
    return true;
}

// Puts accepted preferences in force, saves them and restarts the session where needed. The
// comparisons with the old values come first, since the move into preferences_ destroys them.
void DesktopModel::adopt(AppPreferences c) {
    const bool restart = !(c.configuration == preferences_.configuration) || c.cachePath != preferences_.cachePath ||
                         c.microphoneUID != preferences_.microphoneUID;
    if (c.configuration.source != preferences_.configuration.source ||
        c.configuration.applicationExecutable != preferences_.configuration.applicationExecutable ||
        c.microphoneUID != preferences_.microphoneUID)
        resetAudioAccessChecks();
    // Preparing counts as active only when no access check is under way. A session preparing
    // during a check is stopped below but not started again.
    const bool wasActive = state_ == DesktopState::running || (state_ == DesktopState::preparing && !access_->isChecking());
    preferences_ = std::move(c);
    updateTranslationMarks(); // the targets depend on the recognition languages
    lifetime_.limitHistory(preferences_.appearance.historyLimit);
    lifetime_.expire(now(), preferences_.appearance.lingerSeconds);
    updateOverlayVisibility();
    scheduleExpiry();
    updateChosenApplication();
    storePreferences();
    signal();
    // Comes last, so that the new session starts from preferences already in place. Changes
    // outside the configuration, the cache path and the microphone, such as the history limit,
    // leave a running session alone.
    if (restart) {
        canUseOriginalOnly_ = false;
        startupFailureStage_.reset();
        if (state_ == DesktopState::preparing) stop(false);
        if (wasActive) {
            stop(false);
            restartSession();
        }
    }
}

// Trims the captions to the new limits at once, then reschedules expiry, because a changed linger
// time moves the moment the next caption is due to go. The session is not restarted.
void DesktopModel::applyAppearance(CaptionAppearance appearance, SaveTiming timing) {
    preferences_.appearance = std::move(appearance);
    settleStorageIssue();
    lifetime_.limitHistory(preferences_.appearance.historyLimit);
    lifetime_.expire(now(), preferences_.appearance.lingerSeconds);
    updateOverlayVisibility();
    scheduleExpiry();
    storePreferences(timing);
    signal();
}

void DesktopModel::setAppLanguage(AppLanguage language) {
    if (language == preferences_.appLanguage) return;
    preferences_.appLanguage = language; // the settings window's document takes it too
    settleStorageIssue();
    storePreferences();
    signal();
}

// Writes now, or for a coalesced change soon after the last write, leaves it to one delayed save.
// If the last write was at time t, changes at a quarter and at half of saveInterval share a single
// write at t plus saveInterval.
void DesktopModel::storePreferences(SaveTiming timing) {
    const tavik::platform::Instant now = environment_.continuous->now();
    if (timing == SaveTiming::coalesced && lastSave_ && now - *lastSave_ < saveInterval) {
        if (!pendingSave_) pendingSave_ = onMain(delayedSave(weak_from_this(), *lastSave_ + saveInterval));
        return;
    }
    // This write carries every change made since the one waiting.
    pendingSave_.cancel();
    // The emptied handle is what allows a later coalesced change to schedule a new delayed save.
    pendingSave_ = {};
    // Set before the outcome is known, so a failed write also counts for the spacing of coalesced
    // saves.
    lastSave_ = now;
    PreferencesDocument::SaveFailure failure;
    if (!document_->save(preferences_, &failure)) {
        // Told until a save succeeds; the next save writes every change since the last one that did.
        storageIssue_ = DesktopIssue{failure.locked ? "preferences_locked" : saveFailureReason,
                                     {{"path", document_->location()}}, failure.line};
        return;
    }
    // A successful save ends a report of a failed one, but not the report of a copy kept aside,
    // which stays until settleStorageIssue() clears it.
    if (storageIssue_ && storageIssue_->reason != keptAsideReason) storageIssue_.reset();
    noteKeptAside();
}

void DesktopModel::noteKeptAside() {
    if (auto kept = document_->takeKeptAside())
        storageIssue_ = DesktopIssue{keptAsideReason, {{"path", document_->location()}, {"copy", *kept}}};
}

// Called when preferences change: the report of a kept copy has then been up long enough. A failed
// save is left standing, since only a successful write settles that.
void DesktopModel::settleStorageIssue() {
    if (storageIssue_ && storageIssue_->reason == keptAsideReason) storageIssue_.reset();
}

void DesktopModel::retrySave() {
    storePreferences();
    signal();
}

// Takes over a change another program made to the stored preferences. The notice is judged before
// adopt(), while the old configuration is still there to compare. An open draft survives, and
// settingsDocument() merges it again over the new values.
void DesktopModel::followStoredPreferences() {
    if (quitting_) return;
    auto change = document_->changedElsewhere(preferences_);
    if (!change) return;
    environment_.diagnostics->console("Preferences " + document_->location() + " were changed by another program; following them");
    document_->follow(*change);
    // A refusal of the configuration judged the one replaced now.
    if (notice_ && notice_->reason.starts_with("configuration.") &&
        !(change->preferences.configuration == preferences_.configuration))
        notice_.reset();
    adopt(std::move(change->preferences)); // writes back what sanitising changed, as a load does
    reportUnusableSource();
    refreshLanguageSupport();
    signal();
}

// Logs an unusable source once per spelling, not on each call. A usable source clears the memory,
// so if "both" returns after system audio was stored, it is reported again.
void DesktopModel::reportUnusableSource() {
    const auto& source = preferences_.configuration.source;
    if (testFile_ || startableSource(preferences_.configuration)) {
        reportedSource_.reset();
        return;
    }
    if (reportedSource_ == source.spelling()) return;
    reportedSource_ = source.spelling();
    environment_.diagnostics->console("Preferences " + document_->location() + ": \"configuration.source\" \"" + source.spelling() +
                                      "\" cannot be used here; it stays stored until a source is chosen "
                                      "(system audio, an application or the microphone)");
}

// Holds only the clock while sleeping, so a waiting save does not keep the model alive. A
// cancelled sleep ends by exception and writes nothing; this happens when a direct save has
// already carried the changes.
TavikServices::Async<void> DesktopModel::delayedSave(std::weak_ptr<DesktopModel> weak, tavik::platform::Instant at) {
    tavik::platform::ClockRef clock;
    if (auto model = weak.lock()) clock = model->environment_.continuous;
    else co_return;
    try {
        co_await TavikServices::sleepUntil(clock, at);
    } catch (...) {
        co_return;
    }
    auto model = weak.lock();
    if (!model) co_return;
    model->storePreferences();
    model->signal(); // a failed save is shown
}

// The language lists are read again only when one of these two values changes; other preferences
// do not affect the key.
LanguageSupportKey languageSupportKey(const AppPreferences& preferences) {
    return {preferences.configuration.backend, offeredTranslationService(preferences)};
}

void DesktopModel::refreshLanguageSupport() {
    const LanguageSupportKey key = languageSupportKey(preferences_);
    if (languageSupportKey_ == key) {
        refreshTranslationMarks();
        return;
    }
    // Emptied at once, so the previous engine's or service's languages are not offered while the
    // new ones load. An empty speech list also makes commitPreferences() refuse a switch to the
    // system engine.
    supportedSpeechLocales_.clear();
    supportedTranslationLocales_.clear();
    speechMarks_.clear();
    translationMarks_.clear();
    readLanguageSupport(key);
}

// Reads again even when the key is unchanged, and leaves the current lists in place until the new
// ones arrive.
void DesktopModel::rereadLanguageSupport() {
    readLanguageSupport(languageSupportKey(preferences_));
}

void DesktopModel::readLanguageSupport(const LanguageSupportKey& key) {
    languageSupportKey_ = key;
    languageSupportTask_.cancel();
    std::weak_ptr<DesktopModel> weak = weak_from_this();
    auto speech = environment_.speech;
    auto translator = environment_.translator;
    const bool system = offeredTranslationService(preferences_) == TavikServices::TranslationService::system;
    languageSupportTask_ = onMain([weak, key, speech, translator, system]() -> Async<void> {
        std::vector<std::string> speechLocales, translationLocales;
        try {
            // Speech languages are read whichever engine is chosen, because commitPreferences()
            // needs them before it allows a switch to the system engine. Translation languages are
            // read only when the system service is the one offered.
            if (speech) speechLocales = co_await SystemSpeechAssets::locales(speech);
            if (system && translator) translationLocales = co_await SystemTranslationProvider::supportedLocales(translator);
        } catch (...) {
            co_return;
        }
        auto model = weak.lock();
        // A result is dropped if a newer read has replaced this one, the model is gone or the key
        // has moved on, so late languages cannot overwrite those of another choice.
        if (isCancelled() || !model || model->languageSupportKey_ != key) co_return;
        if (speech) model->speechMarks_ = speechModelMarks(*speech, speechLocales, tavik::platform::speech::modelPackage);
        model->supportedSpeechLocales_ = std::move(speechLocales);
        model->supportedTranslationLocales_ = std::move(translationLocales);
        // The marks key covers only target and sources, not the list of languages. Without the
        // reset, a new list with the same pair would keep the old marks.
        model->translationMarksKey_.reset();
        model->updateTranslationMarks();
        model->signal();
    });
}

void DesktopModel::refreshTranslationMarks() {
    if (updateTranslationMarks()) signal();
}

// Returns true only when the marks really changed, so the caller signals only then. It does
// nothing until the translation languages have been loaded.
bool DesktopModel::updateTranslationMarks() {
    const auto& c = preferences_.configuration;
    if (offeredTranslationService(preferences_) != TavikServices::TranslationService::system || !environment_.translator ||
        supportedTranslationLocales_.empty())
        return false;
    const std::vector<std::string> sources = c.recognitionLocales();
    // Target "de" with sources "en-US" and "fr-FR" gives "de:en-US,fr-FR,". An equal key means the
    // pairs were already looked up, and the translator is not asked again.
    std::string key = c.target + ":";
    for (const auto& source : sources) key += source + ",";
    if (translationMarksKey_ == key) return false;
    translationMarksKey_ = key;
    LanguageMarks marks = translationPairMarks(*environment_.translator, sources,
                                               translationTargetChoices(preferences_, supportedTranslationLocales_));
    if (marks == translationMarks_) return false;
    translationMarks_ = std::move(marks);
    return true;
}

const LanguageMarks& DesktopModel::recognitionMarks(const TavikServices::RecognitionBackendName& engine) const noexcept {
    // Static, because the function returns a reference and the empty result must outlive the call.
    static const LanguageMarks none;
    return engine == TavikServices::RecognitionBackend::system ? speechMarks_ : none;
}

bool DesktopModel::cloudRecogniserSetUp() const { return TavikDesktop::cloudRecogniserSetUp(environment_.environment); }

bool DesktopModel::webTranslatorSetUp() const { return TavikDesktop::webTranslatorSetUp(environment_.environment); }

// Sets the state directly, without saving, signalling or starting a session. The limit and linger
// time are written after the appearance, so they override the values it carries.
void DesktopModel::configureForBenchmark(std::optional<CaptionAppearance> appearance, std::int64_t historyLimit,
                                         double lingerSeconds) {
    if (appearance) preferences_.appearance = *appearance;
    preferences_.appearance.historyLimit = historyLimit;
    preferences_.appearance.lingerSeconds = lingerSeconds;
    generation_ = 1;
    sourceLabels_ = {std::string(storedName(CaptureSourceKind::system))};
    overlayRequested_ = true;
}

// Also true while a system audio check is running, because a microphone check can then be queued
// behind it.
bool DesktopModel::canCheckAudioAccess() const noexcept {
    if (!canStart()) return false;
    return (!access_->isChecking() && !checkingAudioAccess) ||
           (accessCheckTask_ && systemAccessCheck_.kind == Kind::checking);
}

// Runs one check at a time. A microphone request during a system audio check is queued and shown
// as checking straight away; other requests made during a check are ignored.
void DesktopModel::startAudioAccessCheck(bool microphone, std::optional<std::string> application) {
    if (microphone && canCheckAudioAccess() && checkingAudioAccess && systemAccessCheck_.kind == Kind::checking) {
        queuedMicrophoneCheck_ = true;
        microphoneAccessCheck_ = AudioAccessCheckState{Kind::checking, std::nullopt};
        signal();
        return;
    }
    if (!canStart() || access_->isChecking() || checkingAudioAccess) return;
    checkingAudioAccess = true;
    (microphone ? microphoneAccessCheck_ : systemAccessCheck_) = AudioAccessCheckState{Kind::checking, std::nullopt};
    // The current revision travels with the task, so accessCheck() can tell on finishing whether
    // the checks were reset meanwhile.
    accessCheckTask_ = onMain(accessCheck(weak_from_this(), microphone, std::move(application), accessCheckRevision_));
    signal();
}

// Keeps the model alive until the check ends, then records the outcome, frees the slot and starts
// a queued microphone check. Failures become part of the outcome, so the clean-up below runs for
// them too.
Async<void> DesktopModel::accessCheck(std::weak_ptr<DesktopModel> weak, bool microphone,
                                      std::optional<std::string> application, std::uint64_t revision) {
    auto model = weak.lock();
    if (!model) co_return;
    AudioAccessCheckState outcome{Kind::success, std::nullopt};
    try {
        checkCancellation();
        if (microphone)
            co_await model->access_->ensureMicrophoneAccess();
        else
            co_await model->access_->checkSystemAudio(application);
        // A check that was cancelled but still returned normally is reported as cancelled, not as
        // a success.
        checkCancellation();
    } catch (...) {
        auto error = std::current_exception();
        if (isCancelled() || isCancellation(error))
            outcome = AudioAccessCheckState{Kind::cancelled, std::nullopt};
        else
            outcome = AudioAccessCheckState{Kind::failed, DesktopIssue::from(error)};
    }
    // After resetAudioAccessChecks() the revision differs, so the outcome is discarded and nothing
    // queued is started. The task and flag are cleared regardless, or no further check could
    // begin.
    const bool current = model->accessCheckRevision_ == revision;
    if (current) (microphone ? model->microphoneAccessCheck_ : model->systemAccessCheck_) = outcome;
    const bool queued = model->queuedMicrophoneCheck_ && current;
    model->queuedMicrophoneCheck_ = false;
    model->accessCheckTask_ = {};
    model->checkingAudioAccess = false;
    if (queued) {
        // A queued check that can no longer start is marked cancelled; otherwise it would go on
        // showing as checking. The flag was cleared above because startAudioAccessCheck() returns
        // early while it is set.
        if (!model->canStart() || model->access_->isChecking() || model->checkingAudioAccess)
            model->microphoneAccessCheck_ = AudioAccessCheckState{Kind::cancelled, std::nullopt};
        else
            model->startAudioAccessCheck(true, std::nullopt);
    }
    model->signal();
}

// A queued microphone check has no task of its own, so its state is set here. The running check
// records its own cancellation when accessCheck() finishes.
void DesktopModel::cancelAudioAccessCheck() {
    if (queuedMicrophoneCheck_) microphoneAccessCheck_ = AudioAccessCheckState{Kind::cancelled, std::nullopt};
    queuedMicrophoneCheck_ = false;
    accessCheckTask_.cancel();
    if (state_ == DesktopState::preparing) stop(false);
}

// Forgets earlier results, because they applied to the previous source, application or microphone.
// Raising the revision keeps a check that is still ending from writing its outcome over the fresh
// states.
void DesktopModel::resetAudioAccessChecks() {
    queuedMicrophoneCheck_ = false;
    accessCheckTask_.cancel();
    ++accessCheckRevision_;
    microphoneAccessCheck_ = AudioAccessCheckState{};
    systemAccessCheck_ = AudioAccessCheckState{};
    access_->refreshMicrophone(true);
}

} // namespace TavikDesktop
