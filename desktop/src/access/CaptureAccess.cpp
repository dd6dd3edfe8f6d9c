/*
 * Keeps the current answer to whether audio can be captured, by querying microphone authorization
 * and by trial captures of system audio. The awaited checks share one busy state, so a second one
 * is refused while the first is suspended. A trial moves the system state to checking, then to
 * verified, failed or back to unverified, and the query for issues reads only these remembered
 * values. State changes are followed by the change callback, so a listener reads the new values.
 */
#include "access/CaptureAccess.hpp"

#include "Audio/SystemAudioCapture.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikDesktop {

using namespace TavikServices;
using SystemKind = CaptureAccess::SystemState::Kind;

CaptureAccess::Operations CaptureAccess::systemOperations() {
    return Operations{[] { return MicrophoneAuthorization::authorized; }, []() -> Async<bool> { co_return true; },
                      [](std::optional<std::string> application) -> std::shared_ptr<CaptureSource> {
                          return std::make_shared<SystemAudioCapture>(std::move(application));
                      }};
}

std::shared_ptr<CaptureAccess> CaptureAccess::make(Operations operations) {
    return std::shared_ptr<CaptureAccess>(new CaptureAccess(std::move(operations)));
}

// The status is read through the member, not the parameter, which has already been moved from;
// this relies on operations_ being declared before microphone_.
CaptureAccess::CaptureAccess(Operations operations)
    : operations_(std::move(operations)), microphone_(operations_.microphoneStatus()) {}

Async<void> CaptureAccess::ensureMicrophoneAccess() {
    // Holds a reference across the suspension, so the object outlives the request even if its
    // owner lets go. It needs an object owned by a shared_ptr, which make() guarantees.
    auto self = shared_from_this();
    if (isChecking()) throw ServiceError("access_busy", "An audio access check is still running");
    microphone_ = operations_.microphoneStatus();
    changed();
    if (microphone_ == MicrophoneAuthorization::notDetermined) {
        requestingMicrophone_ = true;
        changed();
        bool granted = false;
        try {
            // A request that throws counts as not granted. The status is then read again, so the
            // refusal that follows reflects what the system now reports.
            granted = co_await operations_.requestMicrophone();
        } catch (...) {
        }
        requestingMicrophone_ = false;
        microphone_ = granted ? MicrophoneAuthorization::authorized : operations_.microphoneStatus();
        changed();
    }
    // Comes after the requesting flag is cleared; throwing earlier would leave isChecking() true
    // and block later checks.
    checkCancellation();
    if (microphone_ == MicrophoneAuthorization::restricted)
        throw ServiceError("microphone_permission", "Microphone access is restricted on this computer",
                           std::string("microphone_restricted"));
    if (microphone_ != MicrophoneAuthorization::authorized)
        throw ServiceError("microphone_permission", "Tavik may not use the microphone",
                           std::string("microphone_permission"));
}

Async<void> CaptureAccess::checkSystemAudio(std::optional<std::string> application) {
    auto self = shared_from_this();
    checkCancellation();
    if (isChecking()) throw ServiceError("access_busy", "An audio access check is still running");
    TavikSession::SessionConfiguration configuration;
    configuration.source = CaptureSourceKind::system;
    configuration.applicationExecutable = application;
    // Sets the checking state before the first suspension, which is what makes an overlapping call
    // fail with "access_busy".
    beginSystemCheck(configuration);
    std::exception_ptr error;
    try {
        auto capture = operations_.makeSystemCapture(application);
        std::exception_ptr startError;
        try {
            co_await capture->start();
            // A cancellation noticed after a successful start is turned into an error here, so the
            // capture is still stopped before the exception leaves.
            if (isCancelled()) startError = std::make_exception_ptr(TaskCancelled());
        } catch (...) {
            startError = std::current_exception();
        }
        if (startError) {
            // The exception was stored because co_await is not allowed inside a catch handler. An
            // error from this stop is dropped so that the start error is the one reported.
            try {
                co_await capture->stop();
            } catch (...) {
            }
            std::rethrow_exception(startError);
        }
        co_await capture->stop();
        checkCancellation();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Leaves the checking state first, since recordCaptureFailure sets failed only for some
        // error codes. With any other code, or on cancellation, the state stays unverified instead
        // of hanging in checking.
        cancelSystemCheck();
        if (!isCancelled() && !isCancellation(error)) recordCaptureFailure(error, configuration);
        std::rethrow_exception(error);
    }
    system_ = SystemState{SystemKind::verified, std::nullopt};
    changed();
}

void CaptureAccess::beginSystemCheck(const TavikSession::SessionConfiguration& configuration) {
    if (!configuration.usesSystemAudio()) return;
    testedApplication_ = configuration.applicationExecutable;
    system_ = SystemState{SystemKind::checking, std::nullopt};
    changed();
}

void CaptureAccess::cancelSystemCheck() {
    // Verified and failed results survive; only a check in progress or a live connection falls
    // back to unverified.
    if (system_.kind != SystemKind::checking && system_.kind != SystemKind::connected) return;
    system_ = SystemState{SystemKind::unverified, std::nullopt};
    changed();
}

void CaptureAccess::markConnected() {
    system_ = SystemState{SystemKind::connected, std::nullopt};
    changed();
}

void CaptureAccess::recordCaptureFailure(const std::exception_ptr& error,
                                         const TavikSession::SessionConfiguration& configuration) {
    // The microphone status is refreshed for every failure, even when the session uses no system
    // audio, because a lost permission may be the cause.
    microphone_ = operations_.microphoneStatus();
    changed();
    if (!configuration.usesSystemAudio()) return;
    std::string code;
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& serviceError) {
        code = serviceError.code();
    } catch (...) {
    }
    // Only errors about system audio or the chosen application say something about this state. An
    // error that is no ServiceError leaves the code empty and returns here too.
    if (!code.starts_with("system_audio") && code != "capture_application") return;
    testedApplication_ = configuration.applicationExecutable;
    system_ = SystemState{SystemKind::failed, DesktopIssue::from(error)};
    changed();
}

void CaptureAccess::refreshMicrophone(bool resettingSystem) {
    microphone_ = operations_.microphoneStatus();
    // A running check keeps its state; resetting it would make isChecking() false and let a second
    // capture start beside the first.
    if (resettingSystem && system_.kind != SystemKind::checking) system_ = SystemState{SystemKind::unverified, std::nullopt};
    changed();
}

std::optional<DesktopIssue> CaptureAccess::issue(const TavikSession::SessionConfiguration& configuration) const {
    if (configuration.usesMicrophone() && microphone_ != MicrophoneAuthorization::authorized)
        return DesktopIssue{microphone_ == MicrophoneAuthorization::restricted ? "microphone_restricted"
                                                                               : "microphone_permission"};
    // A failure counts only for the application it was seen with, where no application is a value
    // of its own. If one application failed, a configuration naming another gets no issue.
    if (configuration.usesSystemAudio() && configuration.applicationExecutable == testedApplication_ &&
        system_.kind == SystemKind::failed)
        return system_.issue.value_or(DesktopIssue{"system_audio_unavailable"}); // the failure as the session told it

    return std::nullopt;
}

} // namespace TavikDesktop
