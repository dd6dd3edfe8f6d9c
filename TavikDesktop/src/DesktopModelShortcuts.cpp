// The desktop model's global shortcuts and their feedback messages, and the appearance they change.

#include "DesktopModel.hpp"

#include "PreferencesStorage.hpp"

namespace TavikDesktop {

using Message = ShortcutFeedback::Message;
using Style = ShortcutFeedback::Message::Style;

void DesktopModel::refreshShortcutFeedback() {
    // Feedback is held back while the microphone request or the resource preparation is showing.
    shortcutFeedback_->setSuppressed(access_->requestingMicrophone() || resourcePreparationVisible_);
    // Rewrites the pending message under its own token, since its detail follows the startup
    // stage.
    if (pendingShortcut_) shortcutFeedback_->update(progressMessage(pendingShortcut_->operation), pendingShortcut_->token);
}

void DesktopModel::setShortcutFeedbackSuppressed(bool visible) {
    resourcePreparationVisible_ = visible;
    refreshShortcutFeedback();
}

// Cancelling shares the "stopping" title with stopping; the two differ only in their final
// message. The detail line stays empty unless speech or translation resources are being prepared.
Message DesktopModel::progressMessage(ShortcutOperation operation) const {
    auto text = localization();
    std::string title = localizedText(operation == ShortcutOperation::start ? "feedback.starting" : "feedback.stopping", text);
    std::string detail;
    if (state_ == DesktopState::preparing && startupStage_ == StartupStage::speech)
        detail = localizedText("feedback.speech_resources", text);
    else if (state_ == DesktopState::preparing && startupStage_ == StartupStage::translation)
        detail = localizedText("feedback.translation_resources", text);
    return Message{title, detail, Style::progress};
}

// Remembers which operation awaits an end, the token of its message and the session generation it
// belongs to. feedbackStep compares that generation with the current one to tell whether a state
// change concerns this shortcut.
void DesktopModel::beginPendingShortcut(ShortcutOperation operation, std::uint64_t generation) {
    const std::uint64_t token = shortcutFeedback_->begin(progressMessage(operation));
    pendingShortcut_ = PendingShortcut{operation, token, generation};
    refreshShortcutFeedback();
}

void DesktopModel::finishPendingShortcut(Message message) {
    if (!pendingShortcut_) return;
    // Copied out before the reset destroys it. The pending entry is cleared before the message is
    // finished, so one shortcut reports one ending.
    const std::uint64_t token = pendingShortcut_->token;
    pendingShortcut_.reset();
    shortcutFeedback_->finish(std::move(message), token);
}

// For results that are complete at once and have no pending operation: the feedback is reset, and
// the message is finished under the token current after that.
void DesktopModel::showResult(Message message) {
    shortcutFeedback_->reset();
    shortcutFeedback_->finish(std::move(message), shortcutFeedback_->token());
}

// A notice explains the failure and becomes the detail; without one the start counts as cancelled.
// Does nothing when the shortcut has already been answered, so callers need not check.
void DesktopModel::reportShortcutFailure() {
    if (!pendingShortcut_) return;
    auto text = localization();
    if (notice_)
        finishPendingShortcut(Message{localizedText("feedback.start_failed", text), notice_->message(text), Style::failure});
    else
        finishPendingShortcut(Message{localizedText("feedback.cancelled", text), "", Style::information});
}

std::string DesktopModel::sessionDescription() const {
    auto text = localization();
    const auto& configuration = preferences_.configuration;
    // Every source other than "mic" is described as system audio.
    std::string source = localizedText(configuration.source == "mic" ? "source.microphone" : "source.system_audio", text);
    std::string translation =
        translationEnabled()
            ? formattedText("feedback.translation_target", {languageDisplayName(configuration.target, true, text)}, text)
            : localizedText("captions.original_only", text);
    return source + " · " + translation;
}

void DesktopModel::feedbackStep(DesktopState state) {
    refreshShortcutFeedback();
    auto text = localization();
    // A state change from another generation must not settle this shortcut.
    if (pendingShortcut_ && pendingShortcut_->generation == generation_) {
        switch (pendingShortcut_->operation) {
        case ShortcutOperation::start:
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
        }
    }
    // Covers a start whose generation was never reached: with 5 expected, a pause while
    // generation_ is still 4 means the start did not happen. The pending entry is tested again
    // because the switch above may have cleared it. A restart in progress also passes through
    // paused, so it is left alone.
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
            if (access_->isChecking() || checkingAudioAccess) return;
            // Registered before start runs, so that state changes made during the call already
            // find it. It names the next generation: at generation 4 it waits for 5, and steps of
            // the old session do not match.
            beginPendingShortcut(ShortcutOperation::start, generation_ + 1);
            start(false);
            // If the state has not moved, start gave up at once, and the progress message is
            // answered here instead of waiting for a later step.
            if (state_ == DesktopState::idle || state_ == DesktopState::paused) reportShortcutFailure();
            break;
        case DesktopState::preparing:
            // Stops like a running session but is recorded as a cancellation, so the final message
            // says cancelled rather than stopped.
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
        // Switching translation needs the settings path of the preferences window; not offered here.
        break;
    case ShortcutAction::subtitleMode:
        cycleCaptionMode();
        break;
    case ShortcutAction::resetPosition:
        // Forgets the pending operation, so that a later session step cannot replace the result
        // shown here.
        pendingShortcut_.reset();
        // The saved position goes first, so that it is already gone when the overlay is placed
        // again.
        environment_.defaults->remove("subtitle.position.v1");
        if (environment_.placeOverlay) environment_.placeOverlay();
        requestOverlay();
        showResult(Message{localizedText("feedback.position_reset", localization()), "", Style::information});
        break;
    }
}

void DesktopModel::cycleCaptionMode() {
    pendingShortcut_.reset();
    auto text = localization();
    // Without translation there is nothing to switch between, so the mode stays as it is and the
    // user is told why.
    if (!translationEnabled()) {
        showResult(Message{localizedText("feedback.translation_required", text), "", Style::information});
        return;
    }
    const std::string mode = captionMode();
    // Cycles bilingual, original, translation and back to bilingual; an unknown stored mode goes
    // to original.
    const std::string next = mode == "bilingual" ? "original" : mode == "original" ? "translation" : mode == "translation" ? "bilingual" : "original";
    CaptionAppearance appearance = preferences_.appearance;
    appearance.mode = next;
    applyAppearance(appearance);
    // Bilingual takes its label from the tray's texts; the others build the key from the mode,
    // such as "captions.translation".
    const std::string label = localizedText(next == "bilingual" ? std::string("tray.both") : "captions." + next, text);
    showResult(Message{formattedText("feedback.subtitle_mode", {label}, text), "", Style::information});
}

} // namespace TavikDesktop
