#pragma once

// Replays timed engine snapshots through the caption lifetime, its expiry timer, the caption
// transport and the publication rules on a virtual uptime clock and a hand-driven main loop, producing the DesktopMessage of every publication. It is
// the desktop's caption path without windows or an engine, for tools and tests.
//
// Input: one JSON object per line, times in seconds of uptime, not decreasing:
//   {"at": 100.0, "start": true}                      a session starts (the next generation)
//   {"at": 100.5, "snapshot": { engine snapshot }}    a snapshot, in the engine's snake_case form
//   {"at": 101.0, "speech": {"source": 0, "session": 1, "observed_at": 100.8}}
// A snapshot before any start starts a session. Blank lines are skipped.

#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "preferences/AppPreferences.hpp"
#include "captions/CaptionExpiryTimer.hpp"
#include "captions/CaptionLifetime.hpp"
#include "captions/CaptionPublication.hpp"
#include "captions/CaptionTransport.hpp"
#include "captions/DesktopMessage.hpp"

namespace TavikDesktop {

class CaptionReplay {
public:
    using Output = std::function<void(const std::string& messageJson)>;

    CaptionReplay(AppPreferences preferences, DesktopLocalization localization, Output output);

    // Publishes the first message, as start-up does.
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
    void startSession();
    void applySnapshot(TavikServices::EngineSnapshot snapshot);
    void applySpeech(std::uint32_t source, std::uint64_t session, double observedAt);
    void rescheduleExpiry();
    void changed(bool captionsOnly);
    void publish();

    AppPreferences preferences_;
    DesktopLocalization localization_;
    Output output_;
    std::shared_ptr<tavik::platform::VirtualClock> clock_;
    std::shared_ptr<tavik::platform::ManualMainLoop> main_;
    CaptionExpiryTimer expiry_;
    std::uint64_t generation_ = 0;
    bool sessionStarted_ = false;
    std::vector<std::string> sourceLabels_;
    std::optional<TavikServices::EngineSnapshot> held_;
    CaptionLifetime lifetime_;
    CaptionTransport transport_;
    std::shared_ptr<CaptionPublication> publication_;
};

} // namespace TavikDesktop
