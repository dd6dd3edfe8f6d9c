#pragma once

// The general page's audio-access rows as plain values: what the microphone and system-audio rows
// show of the model's checks and of the capture-access object, which buttons they offer and whether
// those are enabled, and the reset that precedes opening the system's sound settings.

#include <functional>
#include <optional>
#include <string>

#include "Async/Async.hpp"
#include "access/CaptureAccess.hpp"
#include "model/DesktopModel.hpp"
#include "clock/Clock.h"

namespace TavikDesktop {

std::string microphoneAuthorizationLabel(MicrophoneAuthorization authorization, const DesktopLocalization& localization);
std::string systemAccessLabel(const CaptureAccess::SystemState& state, const DesktopLocalization& localization);

// What one row's status line shows.
struct AudioAccessStatusLine {
    AudioAccessCheckState state;
    std::string text;    // the label of the state
    std::string toolTip; // the waiting help while checking, else the text
    bool detailsButton = false; // the text opens the failure's details
    std::optional<std::string> details{}; // those details when they are not the check's issue
};

struct AudioAccessRows {
    enum class MicrophoneAction { cancel, openSettings, allow };
    enum class SystemAction { cancel, check, recheck };

    AudioAccessStatusLine microphone;
    MicrophoneAction microphoneAction = MicrophoneAction::allow;
    std::string microphoneButton;
    bool microphoneButtonEnabled = true;

    AudioAccessStatusLine system;
    SystemAction systemAction = SystemAction::check;
    std::string systemButton;
    bool systemButtonEnabled = true;
    std::string settingsButton; // always enabled
};

// The shown states: a prompt raised by a session start shows the microphone as checking; a system
// verdict of the access object shows only for the application it was made for.
AudioAccessCheckState shownMicrophoneCheck(const DesktopModel& model);
AudioAccessCheckState shownSystemCheck(const DesktopModel& model, const SessionConfiguration& configuration);

// The microphones as the sound server lists them: Linux asks no permission to record, so what the
// microphone row can say is whether the sound server answers and has a microphone.
struct SoundServerMicrophones {
    bool loading = false;
    std::optional<DesktopIssue> error{}; // the list could not be read
    std::size_t count = 0;
};

// Without `microphones` the microphone row shows the authorisation alone.
AudioAccessRows audioAccessRows(const DesktopModel& model, const SessionConfiguration& configuration,
                                const DesktopLocalization& localization,
                                const std::optional<SoundServerMicrophones>& microphones = std::nullopt);

// Opens the sound settings for "Privacy_Microphone" or "Privacy_ScreenCapture"; the failure, none
// when they opened.
using OpenAudioSettings = std::function<std::optional<DesktopIssue>(const std::string& anchor)>;

// The rows' buttons. Without `open` the failure is "open_privacy_settings". Settings that opened
// reset both checks; settings that did not leave them as they were.
void pressMicrophoneButton(DesktopModel& model, const SessionConfiguration& configuration, const OpenAudioSettings& open,
                           std::optional<DesktopIssue>& settingsError);
void pressSystemButton(DesktopModel& model, const SessionConfiguration& configuration);
void openAudioSettings(DesktopModel& model, const std::string& anchor, const OpenAudioSettings& open,
                       std::optional<DesktopIssue>& settingsError);

// A row's progress indicator shows only once a check has lasted 0.3 s, so that a quick check never
// flashes it. Every new state starts over. Main thread only.
class AccessProgressDelay : public std::enable_shared_from_this<AccessProgressDelay> {
public:
    static constexpr std::chrono::milliseconds delay{300};

    static std::shared_ptr<AccessProgressDelay> make(std::shared_ptr<tavik::platform::MainExecutor> main,
                                                     tavik::platform::ClockRef clock);
    ~AccessProgressDelay();

    void setState(const AudioAccessCheckState& state);
    bool showsProgress() const noexcept { return shows_; }
    // Told when the indicator appears.
    std::function<void()> didChange;

private:
    AccessProgressDelay(std::shared_ptr<tavik::platform::MainExecutor> main, tavik::platform::ClockRef clock)
        : main_(std::move(main)), clock_(std::move(clock)) {}
    static TavikServices::Async<void> wait(std::weak_ptr<AccessProgressDelay> weak, tavik::platform::ClockRef clock);

    std::shared_ptr<tavik::platform::MainExecutor> main_;
    tavik::platform::ClockRef clock_;
    std::optional<AudioAccessCheckState> state_;
    bool shows_ = false;
    TavikServices::Task<void> task_;
};

} // namespace TavikDesktop
