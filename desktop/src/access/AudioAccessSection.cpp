/*
 * Turns the model's audio checks and the capture-access object's state into plain row values, and
 * turns button presses back into calls on the model. audioAccessRows first settles which check
 * state each row shows, then derives text, tooltip, action and enabled flag from that state. The
 * press functions work out the state again when pressed, so they act on what holds then and not on
 * what was last drawn. AccessProgressDelay stands apart from the rows: it is fed check states and
 * reports when one has been checking long enough to show progress.
 */
#include "access/AudioAccessSection.hpp"

namespace TavikDesktop {

using Kind = AudioAccessCheckState::Kind;
using SystemKind = CaptureAccess::SystemState::Kind;

std::string microphoneAuthorizationLabel(MicrophoneAuthorization authorization, const DesktopLocalization& localization) {
    switch (authorization) {
    case MicrophoneAuthorization::notDetermined: return localizedText("access.not_determined", localization);
    case MicrophoneAuthorization::restricted: return localizedText("access.restricted", localization);
    case MicrophoneAuthorization::denied: return localizedText("access.denied", localization);
    case MicrophoneAuthorization::authorized: return localizedText("access.authorized", localization);
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new enumerator is left out.
    return localizedText("access.unknown", localization);
}

std::string systemAccessLabel(const CaptureAccess::SystemState& state, const DesktopLocalization& localization) {
    switch (state.kind) {
    case SystemKind::failed: return localizedText("access.failed", localization);
    case SystemKind::unverified: return localizedText("access.unverified", localization);
    case SystemKind::checking: return localizedText("access.checking", localization);
    case SystemKind::connected: return localizedText("access.connected", localization);
    case SystemKind::verified: return localizedText("access.verified", localization);
    }
    return localizedText("access.unknown", localization);
}

namespace {

// The label of each finished state is fixed here, while the idle and checking texts differ by row
// and come from the caller. The switch reads line.state because state has been moved from by then.
AudioAccessStatusLine statusLine(AudioAccessCheckState state, const std::string& idleLabel, const std::string& checkingLabel,
                                 const std::string& checkingHelp, const DesktopLocalization& localization) {
    AudioAccessStatusLine line{std::move(state), {}, {}, false};
    switch (line.state.kind) {
    case Kind::idle: line.text = idleLabel; break;
    case Kind::checking: line.text = checkingLabel; break;
    case Kind::success: line.text = localizedText("access.check_succeeded", localization); break;
    case Kind::cancelled: line.text = localizedText("access.check_cancelled", localization); break;
    case Kind::failed:
        line.text = localizedText("access.check_failed_details", localization);
        line.detailsButton = true;
        break;
    }
    line.toolTip = line.state.kind == Kind::checking ? checkingHelp : line.text;
    return line;
}

// Compares optional values, so an unset executable matches only an unset one and never an empty
// string.
bool testedFor(const CaptureAccess& access, const SessionConfiguration& configuration) {
    return configuration.applicationExecutable == access.testedApplication();
}

} // namespace

// The model's own check wins. A pending microphone request is laid over the idle state only, so it
// cannot hide a result the model already holds.
AudioAccessCheckState shownMicrophoneCheck(const DesktopModel& model) {
    AudioAccessCheckState state = model.microphoneAccessCheck();
    if (state.kind == Kind::idle && model.access()->requestingMicrophone()) state.kind = Kind::checking;
    return state;
}

// The model's state is returned first, whichever application is configured; the application test
// guards only the fallback to the access object. If that object failed for /usr/bin/a and
// /usr/bin/b is now configured, the result is idle.
AudioAccessCheckState shownSystemCheck(const DesktopModel& model, const SessionConfiguration& configuration) {
    const AudioAccessCheckState& state = model.systemAccessCheck();
    if (state.kind != Kind::idle) return state;
    const CaptureAccess& access = *model.access();
    if (!testedFor(access, configuration)) return {};
    if (access.system().kind == SystemKind::checking) return {Kind::checking, std::nullopt};
    if (access.system().kind == SystemKind::failed) return {Kind::failed, access.system().issue};
    return {};
}

namespace {

// The microphone row's idle text and, when the sound server cannot be asked, why.
std::pair<std::string, std::optional<std::string>> microphoneLabel(MicrophoneAuthorization authorization,
                                                                   const std::optional<SoundServerMicrophones>& microphones,
                                                                   const DesktopLocalization& localization) {
    // Anything but an authorised microphone is told by its authorisation, even if the list has an
    // error or is empty.
    if (!microphones || authorization != MicrophoneAuthorization::authorized)
        return {microphoneAuthorizationLabel(authorization, localization), std::nullopt};
    // Tested before the count, which is 0 by default and would otherwise read as no microphone
    // while the list is still loading.
    if (microphones->loading) return {localizedText("access.checking_short", localization), std::nullopt};
    if (microphones->error)
        return {localizedText("access.no_sound_server", localization), microphones->error->message(localization)};
    if (microphones->count == 0) return {localizedText("access.no_microphone", localization), std::nullopt};
    return {localizedText("access.microphone_available", localization), std::nullopt};
}

} // namespace

AudioAccessRows audioAccessRows(const DesktopModel& model, const SessionConfiguration& configuration,
                                const DesktopLocalization& localization,
                                const std::optional<SoundServerMicrophones>& microphones) {
    const CaptureAccess& access = *model.access();
    AudioAccessRows rows;
    const auto [microphoneIdle, microphoneReason] = microphoneLabel(access.microphone(), microphones, localization);
    rows.microphone = statusLine(
        shownMicrophoneCheck(model), microphoneIdle,
        localizedText(access.requestingMicrophone() ? "access.respond_prompt" : "access.checking_short", localization),
        localizedText("access.wait_microphone", localization), localization);
    // The sound server's reason belongs to the idle text alone. Once a check runs or has ended,
    // its own tooltip and details stay.
    if (rows.microphone.state.kind == Kind::idle && microphoneReason) {
        rows.microphone.toolTip = *microphoneReason;
        rows.microphone.details = *microphoneReason;
        rows.microphone.detailsButton = true;
    }
    if (rows.microphone.state.kind == Kind::checking) {
        rows.microphoneAction = AudioAccessRows::MicrophoneAction::cancel;
        rows.microphoneButton = localizedText("action.cancel", localization);
    } else if (access.microphone() != MicrophoneAuthorization::notDetermined) {
        // Every decided authorisation leads here, granted or refused; only an undetermined one can
        // still be asked for with the allow button.
        rows.microphoneAction = AudioAccessRows::MicrophoneAction::openSettings;
        rows.microphoneButton = localizedText("settings.open_system_settings", localization);
    } else {
        rows.microphoneAction = AudioAccessRows::MicrophoneAction::allow;
        rows.microphoneButton = localizedText("access.allow", localization);
        rows.microphoneButtonEnabled = model.canCheckAudioAccess();
    }

    // shownSystemCheck also yields idle when the access object's state belongs to another
    // application, so the label needs the same test; otherwise it would show that application's
    // state.
    const std::string idle = testedFor(access, configuration) ? systemAccessLabel(access.system(), localization)
                                                              : localizedText("access.unverified", localization);
    rows.system = statusLine(shownSystemCheck(model, configuration), idle, localizedText("access.checking_short", localization),
                             localizedText("access.wait_system", localization), localization);
    switch (rows.system.state.kind) {
    case Kind::checking:
        rows.systemAction = AudioAccessRows::SystemAction::cancel;
        rows.systemButton = localizedText("action.cancel", localization);
        break;
    case Kind::idle:
        rows.systemAction = AudioAccessRows::SystemAction::check;
        rows.systemButton = localizedText("access.check", localization);
        break;
    // Success, failure and cancellation all offer another check.
    default:
        rows.systemAction = AudioAccessRows::SystemAction::recheck;
        rows.systemButton = localizedText("access.recheck", localization);
        break;
    }
    // Cancel keeps its default of enabled. The condition below is false while a check runs, which
    // would leave the user unable to stop it.
    if (rows.systemAction != AudioAccessRows::SystemAction::cancel) {
        // An executable that is set but empty blocks the check; an unset one does not.
        const bool emptyApplication = configuration.applicationExecutable && configuration.applicationExecutable->empty();
        rows.systemButtonEnabled =
            model.canStart() && !access.isChecking() && !model.checkingAudioAccess && !emptyApplication;
    }
    rows.settingsButton = localizedText("settings.open_system_settings", localization);
    return rows;
}

void openAudioSettings(DesktopModel& model, const std::string& anchor, const OpenAudioSettings& open,
                       std::optional<DesktopIssue>& settingsError) {
    // Calling an empty std::function would throw, hence the test. The assignment also clears an
    // earlier failure once the settings open.
    settingsError = open ? open(anchor) : DesktopIssue{"open_privacy_settings"};
    // What the user changes there makes the results stale; settings that did not open change nothing.
    if (settingsError) return;
    model.cancelAudioAccessCheck();
    model.resetAudioAccessChecks();
}

// Only the action is used, so the rows are built with key texts and without the microphone list,
// which affects the row's text and details but never its action.
void pressMicrophoneButton(DesktopModel& model, const SessionConfiguration& configuration, const OpenAudioSettings& open,
                           std::optional<DesktopIssue>& settingsError) {
    switch (audioAccessRows(model, configuration, DesktopLocalization::keys()).microphoneAction) {
    case AudioAccessRows::MicrophoneAction::cancel: model.cancelAudioAccessCheck(); break;
    case AudioAccessRows::MicrophoneAction::openSettings: openAudioSettings(model, "Privacy_Microphone", open, settingsError); break;
    case AudioAccessRows::MicrophoneAction::allow: model.startAudioAccessCheck(true, std::nullopt); break;
    }
}

// Check and recheck make the same call, so only the checking state needs telling apart.
void pressSystemButton(DesktopModel& model, const SessionConfiguration& configuration) {
    if (shownSystemCheck(model, configuration).kind == Kind::checking)
        model.cancelAudioAccessCheck();
    else
        model.startAudioAccessCheck(false, configuration.applicationExecutable);
}

// The constructor is private, which rules out std::make_shared. The object must be owned by a
// shared_ptr, since setState hands weak_from_this to the wait.
std::shared_ptr<AccessProgressDelay> AccessProgressDelay::make(std::shared_ptr<tavik::platform::MainExecutor> main,
                                                               tavik::platform::ClockRef clock) {
    return std::shared_ptr<AccessProgressDelay>(new AccessProgressDelay(std::move(main), std::move(clock)));
}

AccessProgressDelay::~AccessProgressDelay() { task_.cancel(); }

void AccessProgressDelay::setState(const AudioAccessCheckState& state) {
    // Repeating a state leaves the running delay alone: checking set at 0 ms and again at 200 ms
    // still shows progress at 300 ms. The first call always passes, as state_ starts unset.
    if (state_ == state) return;
    state_ = state;
    // The earlier wait is cancelled before a new one starts, so that it cannot show progress for a
    // state that has been replaced.
    task_.cancel();
    shows_ = false;
    if (state.kind == Kind::checking) task_ = TavikServices::spawn(main_, wait(weak_from_this(), clock_));
}

// Static, with its arguments taken by value, so the coroutine keeps its own copies and neither
// touches the object nor keeps it alive while it sleeps.
TavikServices::Async<void> AccessProgressDelay::wait(std::weak_ptr<AccessProgressDelay> weak, tavik::platform::ClockRef clock) {
    co_await TavikServices::sleepFor(clock, delay);
    auto self = weak.lock();
    // Both can change during the sleep: the object may be gone, or setState may have cancelled
    // this wait.
    if (!self || TavikServices::isCancelled()) co_return;
    // Set before the callback, so that showsProgress() is already true when didChange asks. The
    // self pointer keeps the object alive until the callback returns.
    self->shows_ = true;
    if (self->didChange) self->didChange();
}

} // namespace TavikDesktop
