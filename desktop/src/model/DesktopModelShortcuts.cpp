// The desktop model's global shortcuts and their feedback messages, and the appearance they change.

#include "model/DesktopModel.hpp"

#include "preferences/PreferencesDocument.hpp"

namespace TavikDesktop {

using Message = ShortcutFeedback::Message;
using Style = ShortcutFeedback::Message::Style;

// Both reasons for suppression are combined here, so either one alone is enough to hold feedback
// back. While a shortcut is pending, its progress text is rebuilt and sent under the stored token,
// which is how the detail line follows the start-up from one stage to the next.
void DesktopModel::refreshShortcutFeedback() {
    shortcutFeedback_->setSuppressed(access_->requestingMicrophone() || resourcePreparationVisible_);
    if (pendingShortcut_) shortcutFeedback_->update(progressMessage(pendingShortcut_->operation), pendingShortcut_->token);
}

void DesktopModel::setShortcutFeedbackSuppressed(bool visible) {
    // Stored before the refresh, which reads it.
    resourcePreparationVisible_ = visible;
    refreshShortcutFeedback();
}

// "Stopping" is the default and so covers both stop and cancel; the other operations replace the
// key. The detail stays empty unless the model is preparing and has reached the speech or
// translation stage.
Message DesktopModel::progressMessage(ShortcutOperation operation) const {
    auto text = localization();
    const char* key = "feedback.stopping";
    if (operation == ShortcutOperation::start) key = "feedback.starting";
    if (operation == ShortcutOperation::translationOn) key = "feedback.translation_enabling";
    if (operation == ShortcutOperation::translationOff) key = "feedback.translation_disabling";
    std::string title = localizedText(key, text);
    std::string detail;
    if (state_ == DesktopState::preparing && startupStage_ == StartupStage::speech)
        detail = localizedText("feedback.speech_resources", text);
    else if (state_ == DesktopState::preparing && startupStage_ == StartupStage::translation)
        detail = localizedText("feedback.translation_resources", text);
    return Message{title, detail, Style::progress};
}

// Replaces any shortcut still pending. The token ties later updates and the final message to this
// one, and the generation names the run whose states may settle it: the current one for stop and
// cancel, the next one for a start or a translation change.
void DesktopModel::beginPendingShortcut(ShortcutOperation operation, std::uint64_t generation) {
    const std::uint64_t token = shortcutFeedback_->begin(progressMessage(operation));
    pendingShortcut_ = PendingShortcut{operation, token, generation};
    refreshShortcutFeedback();
}

// Does nothing when no shortcut is pending, so once one outcome has been reported a second report
// is harmless. The token is copied first because the reset destroys it.
void DesktopModel::finishPendingShortcut(Message message) {
    if (!pendingShortcut_) return;
    const std::uint64_t token = pendingShortcut_->token;
    pendingShortcut_.reset();
    shortcutFeedback_->finish(std::move(message), token);
}

// For results that had no progress message before them. The token is read after the reset, so the
// result is finished under the token that holds from then on.
void DesktopModel::showResult(Message message) {
    shortcutFeedback_->reset();
    shortcutFeedback_->finish(std::move(message), shortcutFeedback_->token());
}

// A notice makes this a failure and supplies the detail; without one the operation counts as
// cancelled and is shown as plain information. It clears the pending shortcut by way of
// finishPendingShortcut.
void DesktopModel::reportShortcutFailure() {
    if (!pendingShortcut_) return;
    auto text = localization();
    const auto operation = pendingShortcut_->operation;
    const bool startLike = operation != ShortcutOperation::translationOn && operation != ShortcutOperation::translationOff;
    if (notice_)
        finishPendingShortcut(Message{localizedText(startLike ? "feedback.start_failed" : "feedback.translation_failed", text),
                                      notice_->message(text), Style::failure});
    else
        finishPendingShortcut(Message{localizedText(startLike ? "feedback.cancelled" : "feedback.action_cancelled", text),
                                      "", Style::information});
}

std::string DesktopModel::sessionDescription() const {
    auto text = localization();
    const auto& configuration = preferences_.configuration;
    std::optional<std::string> application;
    // The application's name is used only if an executable is configured, the lookup is set and it
    // returns a name; otherwise the general name of the source stands in.
    if (configuration.applicationExecutable && applicationName) application = applicationName(*configuration.applicationExecutable);
    const bool microphone = configuration.source == TavikServices::CaptureSourceKind::microphone;
    std::string source = application ? *application
                                     : localizedText(microphone ? "source.microphone" : "source.system_audio", text);
    std::string translation =
        translationEnabled()
            ? formattedText("feedback.translation_target", {languageDisplayName(configuration.target, true, text)}, text)
            : localizedText("captions.original_only", text);
    return source + " · " + translation;
}

// Settles the pending shortcut once its own run reaches a deciding state. The refresh comes first
// so that the progress text and suppression are current even when nothing is settled.
void DesktopModel::feedbackStep(DesktopState state) {
    refreshShortcutFeedback();
    auto text = localization();
    // States of another run must not settle the shortcut: a start made at generation 4 waits for
    // 5, so a step still at 4 is passed over here.
    if (pendingShortcut_ && pendingShortcut_->generation == generation_) {
        switch (pendingShortcut_->operation) {
        case ShortcutOperation::start:
            // Running means success. Paused means failure only when no restart task exists, since
            // a restart passes through paused on its way to the next run.
            if (state == DesktopState::running)
                finishPendingShortcut(Message{localizedText("feedback.started", text), sessionDescription(), Style::enabled});
            else if (state == DesktopState::paused && !restartTask_)
                reportShortcutFailure();
            break;
        case ShortcutOperation::stop:
            if (state == DesktopState::paused)
                finishPendingShortcut(Message{localizedText("feedback.stopped", text), "", Style::disabled});
            break;
        case ShortcutOperation::cancel:
            if (state == DesktopState::paused)
                finishPendingShortcut(Message{localizedText("feedback.cancelled", text), "", Style::information});
            break;
        case ShortcutOperation::translationOn:
        case ShortcutOperation::translationOff: {
            const bool on = pendingShortcut_->operation == ShortcutOperation::translationOn;
            if (state == DesktopState::running) {
                // If the translation setting no longer matches what the shortcut asked for,
                // neither success nor failure would be true, so the progress message is dropped
                // without a result.
                if (translationEnabled() == on) {
                    finishPendingShortcut(translationMessage(on, false));
                } else {
                    pendingShortcut_.reset();
                    shortcutFeedback_->reset();
                }
            } else if (state == DesktopState::paused && !restartTask_) {
                reportShortcutFailure();
            }
            break;
        }
        }
    }
    // Catches a run that never came: paused, no restart under way, and the generation still below
    // the awaited one, for example 4 when the shortcut waits for 5. The pending shortcut is tested
    // again because the switch above may have cleared it.
    if (state == DesktopState::paused && !restartTask_ && pendingShortcut_ && generation_ < pendingShortcut_->generation)
        reportShortcutFailure();
}

void DesktopModel::performShortcut(ShortcutAction action) {
    if (quitting_) return;
    switch (action) {
    case ShortcutAction::transcription:
        switch (state_) {
        case DesktopState::idle:
        case DesktopState::paused:
            // While an access check is in progress the key is ignored and no feedback is shown.
            if (access_->isChecking() || checkingAudioAccess) return;
            // Registered before start() so that state changes made during that call already find
            // the pending shortcut.
            beginPendingShortcut(ShortcutOperation::start, generation_ + 1);
            start(false);
            // Still idle or paused after the call means no run got under way, so the failure is
            // reported here. If a step has already settled the shortcut, this does nothing.
            if (state_ == DesktopState::idle || state_ == DesktopState::paused) reportShortcutFailure();
            break;
        case DesktopState::preparing:
            // The key that starts a session also cancels one still preparing; the run being
            // cancelled is the current one, hence the unchanged generation.
            beginPendingShortcut(ShortcutOperation::cancel, generation_);
            stop(false);
            break;
        case DesktopState::running:
            beginPendingShortcut(ShortcutOperation::stop, generation_);
            stop(false);
            break;
        default:
            break;
        }
        break;
    case ShortcutAction::translation:
        toggleTranslation(true);
        break;
    case ShortcutAction::subtitleMode:
        cycleCaptionMode();
        break;
    case ShortcutAction::resetPosition:
        // Forgets the pending shortcut so that a later step of its run cannot replace the message
        // shown below.
        pendingShortcut_.reset();
        environment_.defaults->remove("subtitle.position.v1");
        if (environment_.placeOverlay) environment_.placeOverlay();
        requestOverlay();
        showResult(Message{localizedText("feedback.position_reset", localization()), "", Style::information});
        break;
    }
}

// With `nextSession` the detail says when the change takes effect instead of naming the target
// language. Switching off has no detail, so the flag makes no difference there.
Message DesktopModel::translationMessage(bool enabled, bool nextSession) const {
    auto text = localization();
    if (!enabled) return Message{localizedText("feedback.translation_disabled", text), "", Style::disabled};
    std::string detail = nextSession ? localizedText("feedback.next_session", text)
                                     : formattedText("feedback.translation_target",
                                                     {languageDisplayName(preferences_.configuration.target, true, text)}, text);
    return Message{localizedText("feedback.translation_enabled", text), detail, Style::enabled};
}

// Flips translation in a copy of the preferences and hands that to applyPreferences. Changes are
// accepted only while idle, paused or running, and not during an access check. Feedback appears
// only when a shortcut made the call: as progress awaiting the next run while running, otherwise
// as an immediate result.
void DesktopModel::toggleTranslation(bool fromShortcut) {
    if (state_ != DesktopState::idle && state_ != DesktopState::paused && state_ != DesktopState::running) return;
    if (access_->isChecking() || checkingAudioAccess) return;
    const bool wasOn = translationEnabled();
    const bool on = !wasOn;
    const DesktopState before = state_;
    AppPreferences candidate = preferences_;
    // Called before the service is changed, so it still sees the one in use; the second call below
    // sees the changed configuration.
    candidate.updateRemembered();
    if (on) {
        // A service that is already configured is kept. Only `none` is replaced, from the
        // remembered settings or, if there are none, from settings derived from the configuration.
        if (candidate.configuration.translation == TavikServices::TranslationService::none)
            candidate.configuration.translation = (candidate.remembered ? *candidate.remembered
                                                                        : RememberedSettings::from(candidate.configuration))
                                                      .translationService;
    } else {
        candidate.configuration.translation = TavikServices::TranslationService::none;
    }
    candidate.updateRemembered();
    const auto operation = on ? ShortcutOperation::translationOn : ShortcutOperation::translationOff;
    bool needsRestart = false;
    if (before == DesktopState::running && !wasOn && originalOnlySession_) {
        // In an original-only session the service may still be configured. The candidate then
        // equals the current configuration, so the change needs an explicit restart to reach the
        // session.
        needsRestart = candidate.configuration == preferences_.configuration;
        if (fromShortcut) beginPendingShortcut(operation, generation_ + 1);
    } else if (fromShortcut) {
        if (before == DesktopState::running) {
            beginPendingShortcut(operation, generation_ + 1);
        } else {
            // Without a running session there is no run to wait for, so old feedback is cleared
            // and the result is shown directly below.
            pendingShortcut_.reset();
            shortcutFeedback_->reset();
        }
    }
    if (applyPreferences(candidate)) {
        if (needsRestart) {
            // The current run is stopped before the new session is requested.
            stop(false);
            restartSession();
        }
        if (before != DesktopState::running) {
            if (on) {
                // Lifts the original-only flag as well, since choosing a service alone leaves it
                // set.
                originalOnlySession_ = false;
                signal();
            }
            if (fromShortcut) showResult(translationMessage(on, true));
        }
    } else if (fromShortcut) {
        // While running, a pending shortcut holds the progress message and has to be finished;
        // otherwise none exists and the failure is shown directly.
        if (before == DesktopState::running) {
            reportShortcutFailure();
        } else {
            auto text = localization();
            showResult(Message{localizedText("feedback.translation_failed", text), notice_ ? notice_->message(text) : "",
                               Style::failure});
        }
    }
}

// Needs translation to be on; otherwise it only says so and leaves the appearance alone.
void DesktopModel::cycleCaptionMode() {
    pendingShortcut_.reset();
    auto text = localization();
    if (!translationEnabled()) {
        showResult(Message{localizedText("feedback.translation_required", text), "", Style::information});
        return;
    }
    const std::string mode = captionMode();
    // The cycle is bilingual, original, translation, then bilingual again; an unknown mode goes to
    // original.
    const std::string next = mode == "bilingual" ? "original" : mode == "original" ? "translation" : mode == "translation" ? "bilingual" : "original";
    CaptionAppearance appearance = preferences_.appearance;
    appearance.mode = next;
    applyAppearance(appearance);
    // Bilingual takes its label from a tray text, the other two from "captions." plus the mode.
    const std::string label = localizedText(next == "bilingual" ? std::string("tray.both") : "captions." + next, text);
    showResult(Message{formattedText("feedback.subtitle_mode", {label}, text), "", Style::information});
}

} // namespace TavikDesktop
