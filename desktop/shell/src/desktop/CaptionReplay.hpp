#pragma once

// Replays timed engine snapshots through the desktop's own caption path, without windows or an
// engine: the desktop model takes them in as a session's snapshots (caption lifetime, expiry timer,
// overlay visibility) and the desktop object publishes, on a virtual uptime clock and a hand-driven
// main loop. The output receives every DesktopMessage the application would, in order; the
// replayed application accepts each one. For tools and tests.
//
// Input: one JSON object per line, times in seconds of uptime, not decreasing:
//   {"at": 100.0, "start": true}                      a session starts (the next generation)
//   {"at": 100.5, "snapshot": { engine snapshot }}    a snapshot, in the engine's snake_case form
//   {"at": 101.0, "speech": {"source": 0, "session": 1, "observed_at": 100.8}}
// A snapshot before any start starts a session. Lines of one time are one turn of the main loop.
// Blank lines are skipped.

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "localization/Localization.hpp"
#include "model/DiagnosticSink.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"
#include "settings/SettingsStore.h"

namespace TavikDesktop {

class Desktop;
class DesktopModel;

class CaptionReplay {
public:
    using Output = std::function<void(const std::string& messageJson)>;

    // `storedPreferences` is a stored preferences document, which the model loads as at start-up
    // (without one, the first start's defaults); its diagnostic lines go to `diagnostics`. Without
    // `localization` the interface language is the desktop's own choice from the preferences and
    // the process's locale environment.
    CaptionReplay(std::optional<std::string> storedPreferences, std::optional<DesktopLocalization> localization, Output output,
                  DiagnosticSink::Outputs diagnostics = DiagnosticSink::systemOutputs());
    ~CaptionReplay();

    // Starts the desktop, which publishes the first message.
    void begin();
    // Applies one input line; throws std::runtime_error (with the reason) for a line it cannot use.
    void line(const std::string& text);
    // Publishes what is still scheduled and lets the remaining captions expire.
    void finish();

    // Reads every line of `input`; errors name the line number.
    void run(std::istream& input);

private:
    double now() const { return clock_->now().seconds(); }
    // Runs the main loop through every wake-up due up to `time`, one turn per wake-up.
    void advanceTo(double time);

    Output output_;
    std::shared_ptr<tavik::platform::VirtualClock> clock_ = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<tavik::platform::ManualMainLoop> main_ = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::MemorySettingsStore> store_ = std::make_shared<tavik::platform::MemorySettingsStore>();
    std::shared_ptr<DesktopModel> model_;
    std::shared_ptr<Desktop> desktop_;
};

} // namespace TavikDesktop
