/*
 * Drives a real desktop model and desktop object from input lines, with time moving only when the
 * replay moves it. Each line first brings the virtual clock and the main loop up to its time and
 * is then applied; the work it queues runs when time next advances or in finish. Published
 * messages come back through a context-free callback, so every entry point that drives the desktop
 * first installs its output as the thread's receiver. begin comes before the lines, finish after
 * them.
 */
#include "desktop/CaptionReplay.hpp"

#include <stdexcept>
#include <utility>

#include "desktop/Desktop.hpp"
#include "desktop/DesktopModelAdapter.hpp"
#include "model/DesktopModel.hpp"
#include "preferences/PreferencesDocument.hpp"
#include "Async/Task.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Records/RecordCoding.hpp"
#include "environment/ProcessEnvironment.h"

namespace TavikDesktop {

using TavikServices::EngineSnapshot;
using TavikServices::JSON;
using tavik::platform::Instant;

namespace {

// The application's message callback takes no context: the output of the replay that is driving
// the desktop right now.
thread_local const CaptionReplay::Output* receiver = nullptr;

// Installs an output for one scope and restores the previous one at its end, also when a line
// throws. Scopes can therefore nest, as when an output drives a second replay.
class Receiving {
public:
    explicit Receiving(const CaptionReplay::Output& output) : previous_(std::exchange(receiver, &output)) {}
    ~Receiving() { receiver = previous_; }
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;

private:
    const CaptionReplay::Output* previous_;
};

// The bytes are copied by length, so no terminator is needed. With no receiver installed the
// message is dropped but still accepted.
std::int32_t receive(const std::uint8_t* json, std::intptr_t length) {
    if (receiver && *receiver) (*receiver)(std::string(reinterpret_cast<const char*>(json), static_cast<std::size_t>(length)));
    return 1;
}

} // namespace

CaptionReplay::CaptionReplay(std::optional<std::string> storedPreferences, std::optional<DesktopLocalization> localization,
                             Output output, DiagnosticSink::Outputs diagnostics)
    : output_(std::move(output)) {
    // The model loads the preferences from its store, as at start-up.
    if (storedPreferences) store_->set(preferencesKey, *storedPreferences);
    DesktopModel::Environment environment;
    environment.diagnostics = std::make_shared<const DiagnosticSink>(std::move(diagnostics));
    // Model, desktop and feedback scheduler share this one loop and clock. A second time source
    // would let their wake-ups drift apart from the input's times.
    environment.main = main_;
    environment.uptime = clock_;
    environment.continuous = clock_;
    environment.defaults = store_;
    environment.environment = tavik::platform::processEnvironment();
    environment.inputDevices = [] { return std::vector<DesktopModel::MicrophoneDevice>{}; };
    environment.applicationRunning = [](const std::string&) { return false; };
    // No session is prepared: a replayed session's snapshots are handed in.
    model_ = DesktopModel::make(std::move(environment), CaptureAccess::make(), std::nullopt,
                                ShortcutFeedback::make(ShortcutFeedback::scheduler(main_, clock_)), {}, {});
    desktop_ = std::make_shared<Desktop>(std::make_shared<DesktopModelAdapter>(model_, main_), main_, store_, clock_);
    if (localization) desktop_->setLocalization(std::move(*localization));
}

CaptionReplay::~CaptionReplay() {
    // The model's tasks end on the replay's own loop; the application hears nothing of it.
    model_->didChange = nullptr;
    // The shutdown task runs on a loop that turns only by hand, so it has to be driven here while
    // the members still exist.
    auto stopping = TavikServices::spawn(main_, model_->shutdown());
    main_->runUntilIdle();
}

void CaptionReplay::begin() {
    Receiving receiving(output_);
    desktop_->bootstrap(receive, nullptr);
}

void CaptionReplay::run(std::istream& input) {
    begin();
    std::string text;
    // Blank lines count too, so the number matches the input. The first error ends the run without
    // finish.
    for (std::size_t number = 1; std::getline(input, text); ++number) {
        try {
            line(text);
        } catch (const std::exception& error) {
            throw std::runtime_error("line " + std::to_string(number) + ": " + error.what());
        }
    }
    finish();
}

void CaptionReplay::line(const std::string& text) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) return;
    Receiving receiving(output_);
    const JSON json = JSON::parse(text);
    const JSON* at = json.find("at");
    if (!at) throw std::runtime_error("missing \"at\"");
    double time = 0;
    TavikServices::readJson(*at, time);
    // An equal time passes, which lets several lines share one turn.
    if (time < now()) throw std::runtime_error("\"at\" goes back in time");
    advanceTo(time);

    // One line may carry all three keys; they apply in the order start, snapshot, speech. A false
    // "start" does nothing.
    if (const JSON* start = json.find("start"); start && start->asBool() && *start->asBool()) model_->startReplayedSession();
    if (const JSON* snapshot = json.find("snapshot")) {
        // Decoded before a session is started, so a malformed snapshot does not leave a new
        // session behind.
        const auto decoded = TavikServices::decodeJson<EngineSnapshot>(*snapshot);
        if (model_->state() != DesktopState::running) model_->startReplayedSession();
        model_->applySnapshot(decoded);
    }
    if (const JSON* speech = json.find("speech")) {
        TavikServices::SpeechActivity activity;
        TavikServices::ObjectReader reader(*speech, "speech");
        reader.required("source", activity.source);
        reader.required("session", activity.session);
        reader.required("observedAt", activity.observedAt);
        // The callback is requested for the current generation at this moment, so the activity is
        // reported under the session of now, not an earlier one.
        model_->speechActivityCallback(model_->generation())(activity);
    }
}

void CaptionReplay::finish() {
    Receiving receiving(output_);
    main_->runUntilIdle();
    // Jumps from deadline to deadline without waiting, and ends once no wake-up is left, including
    // those set during a turn.
    while (auto next = clock_->nextDeadline()) {
        clock_->advanceTo(*next);
        main_->runUntilIdle();
    }
}

void CaptionReplay::advanceTo(double time) {
    if (time <= now()) return; // lines of one time are one turn of the main loop
    const Instant target = Instant::fromSeconds(time);
    // Work queued by earlier lines runs at the old time first, since it may set wake-ups that fall
    // before the target.
    main_->runUntilIdle();
    // One turn per wake-up on the way, each at its own time.
    while (auto next = clock_->nextDeadline()) {
        // From 100.0 to 101.0, wake-ups at 100.3 and 101.0 run here, the latter before the new
        // line is applied; one at 101.2 stays pending.
        if (*next > target) break;
        clock_->advanceTo(*next);
        main_->runUntilIdle();
    }
    // Moves the clock without turning the loop, so the caller's line is applied before anything
    // more runs at this time.
    clock_->advanceTo(target);
}

} // namespace TavikDesktop
