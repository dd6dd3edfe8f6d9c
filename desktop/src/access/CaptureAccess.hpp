#pragma once

// Whether audio may be captured: the microphone authorisation and whether capturing the system's
// (or one application's) audio works, remembered for the application last tested. Turns a missing
// permission into an issue. Main thread only. Linux has no microphone permission: the system
// operations answer "authorized" and never prompt.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Async/Async.hpp"
#include "Contracts/CaptureSource.hpp"
#include "model/DesktopIssue.hpp"
#include "SessionConfiguration.hpp"

namespace TavikDesktop {

enum class MicrophoneAuthorization { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

class CaptureAccess : public std::enable_shared_from_this<CaptureAccess> {
public:
    struct SystemState {
        enum class Kind { failed, unverified, checking, connected, verified };
        Kind kind = Kind::unverified;
        std::optional<DesktopIssue> issue; // for failed
        friend bool operator==(const SystemState&, const SystemState&) = default;
    };

    struct Operations {
        std::function<MicrophoneAuthorization()> microphoneStatus;
        // Asks the user; true when granted.
        std::function<TavikServices::Async<bool>()> requestMicrophone;
        std::function<std::shared_ptr<TavikServices::CaptureSource>(std::optional<std::string> application)>
            makeSystemCapture;
    };

    // The machine's: the microphone is always authorized; system captures through PulseAudio.
    static Operations systemOperations();
    static std::shared_ptr<CaptureAccess> make(Operations operations = systemOperations());

    MicrophoneAuthorization microphone() const noexcept { return microphone_; }
    bool requestingMicrophone() const noexcept { return requestingMicrophone_; }
    const SystemState& system() const noexcept { return system_; }
    const std::optional<std::string>& testedApplication() const noexcept { return testedApplication_; }
    bool isChecking() const noexcept { return requestingMicrophone_ || system_.kind == SystemState::Kind::checking; }
    MicrophoneAuthorization microphoneStatus() const { return operations_.microphoneStatus(); }

    std::function<void()> didChange;

    // Throws "access_busy" while a check runs, TaskCancelled, or "microphone_permission" (reason
    // "microphone_restricted" or "microphone_permission") unless authorised.
    TavikServices::Async<void> ensureMicrophoneAccess();
    // Starts and stops one system (or application) capture; records a system-audio failure.
    TavikServices::Async<void> checkSystemAudio(std::optional<std::string> application);
    void beginSystemCheck(const TavikSession::SessionConfiguration& configuration);
    void cancelSystemCheck();
    void markConnected();
    void recordCaptureFailure(const std::exception_ptr& error, const TavikSession::SessionConfiguration& configuration);
    void refreshMicrophone(bool resettingSystem);
    std::optional<DesktopIssue> issue(const TavikSession::SessionConfiguration& configuration) const;

private:
    explicit CaptureAccess(Operations operations);
    void changed() {
        if (didChange) didChange();
    }

    Operations operations_;
    MicrophoneAuthorization microphone_;
    bool requestingMicrophone_ = false;
    SystemState system_;
    std::optional<std::string> testedApplication_;
};

} // namespace TavikDesktop
