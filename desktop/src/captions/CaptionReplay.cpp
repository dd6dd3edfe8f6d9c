/*
 * Moves a virtual clock from one input line to the next and turns the resulting caption changes
 * into encoded messages for a callback. A line first runs the wake-ups due before it, and only
 * then changes the lifetime state. Changes that touch only captions wait in the main loop for one
 * shared publication; the rest publish at once and cancel the waiting one. Queued blocks and
 * wake-ups run only while the clock and loop are driven here, so a caller of line() ends with
 * finish().
 */
#include "captions/CaptionReplay.hpp"

#include <cmath>
#include <stdexcept>

#include "Records/RecordCoding.hpp"

namespace TavikDesktop {

using TavikServices::EngineSnapshot;
using TavikServices::JSON;
using tavik::platform::Instant;

CaptionReplay::CaptionReplay(AppPreferences preferences, DesktopLocalization localization, Output output)
    : preferences_(std::move(preferences)), localization_(std::move(localization)), output_(std::move(output)),
      clock_(std::make_shared<tavik::platform::VirtualClock>()), main_(std::make_shared<tavik::platform::ManualMainLoop>()),
      expiry_(clock_, main_) {
    publication_ = std::make_shared<CaptionPublication>([main = main_](CaptionPublication::Block block) { main->post(std::move(block)); });
    lifetime_.limitHistory(preferences_.appearance.historyLimit);
}

void CaptionReplay::begin() { publish(); }

void CaptionReplay::run(std::istream& input) {
    begin();
    std::string text;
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
    const JSON json = JSON::parse(text);
    const JSON* at = json.find("at");
    if (!at) throw std::runtime_error("missing \"at\"");
    double time = 0;
    TavikServices::readJson(*at, time);
    if (time < now()) throw std::runtime_error("\"at\" goes back in time");
    advanceTo(time);

    if (const JSON* start = json.find("start"); start && start->asBool() && *start->asBool()) startSession();
    if (const JSON* snapshot = json.find("snapshot")) applySnapshot(TavikServices::decodeJson<EngineSnapshot>(*snapshot));
    if (const JSON* speech = json.find("speech")) {
        std::uint32_t source = 0;
        std::uint64_t session = 0;
        double observedAt = 0;
        TavikServices::ObjectReader reader(*speech, "speech");
        reader.required("source", source);
        reader.required("session", session);
        reader.required("observedAt", observedAt);
        applySpeech(source, session, observedAt);
    }
}

void CaptionReplay::finish() {
    main_->runUntilIdle();
    while (auto next = clock_->nextDeadline()) {
        clock_->advanceTo(*next);
        main_->runUntilIdle();
    }
}

void CaptionReplay::advanceTo(double time) {
    if (time <= now()) return; // lines of one time are one turn of the main loop
    const Instant target = Instant::fromSeconds(time);
    // Drains the loop before the clock moves, so a waiting publication goes out at the time of the
    // lines that caused it.
    main_->runUntilIdle();
    // One turn per wake-up on the way, each at its own time.
    while (auto next = clock_->nextDeadline()) {
        // A wake-up due exactly at the target still runs before the line is applied. From 100 with
        // wake-ups at 101 and 103, a line at 102 runs the first, leaves the second, and the clock
        // then goes to 102.
        if (*next > target) break;
        clock_->advanceTo(*next);
        main_->runUntilIdle();
    }
    clock_->advanceTo(target);
}

// Raising the generation makes the transport ignore its old baseline, and clearing held_ lets the
// snapshot versions of the new session begin low again. The fresh lifetime has the default history
// limit, so the preference is applied once more.
void CaptionReplay::startSession() {
    ++generation_;
    sessionStarted_ = true;
    sourceLabels_ = preferences_.configuration.sourceLabels();
    held_.reset();
    lifetime_ = CaptionLifetime{};
    lifetime_.limitHistory(preferences_.appearance.historyLimit);
    expiry_.cancel();
    changed(false);
}

void CaptionReplay::applySnapshot(EngineSnapshot snapshot) {
    if (!sessionStarted_) startSession();
    if (held_ && snapshot.version <= held_->version) return;
    const double linger = preferences_.appearance.lingerSeconds;
    const double time = now();
    const auto before = lifetime_.version;
    // Expires before the update, so the version comparison tells captions removed by age apart
    // from what update() changes; such a removal forces an immediate publication.
    lifetime_.expire(time, linger);
    const bool expiredSome = lifetime_.version != before;
    lifetime_.limitHistory(preferences_.appearance.historyLimit);
    lifetime_.update(snapshot, time, linger);
    // Compares with the previous snapshot, so it must come before held_ is replaced. The first
    // snapshot of a session has none to compare with and publishes at once.
    const bool captionsOnly = held_ && held_->sources == snapshot.sources && held_->target == snapshot.target && !expiredSome;
    held_ = std::move(snapshot);
    rescheduleExpiry();
    changed(captionsOnly);
}

void CaptionReplay::applySpeech(std::uint32_t source, std::uint64_t session, double observedAt) {
    if (!sessionStarted_) return;
    const auto before = lifetime_.version;
    lifetime_.expire(now(), preferences_.appearance.lingerSeconds);
    lifetime_.noteSpeechActivity(source, session, observedAt, now());
    if (lifetime_.version != before) changed(false);
    rescheduleExpiry();
}

void CaptionReplay::rescheduleExpiry() {
    const double linger = preferences_.appearance.lingerSeconds;
    expiry_.reschedule(lifetime_.nextExpiry(linger), [this, linger] {
        lifetime_.expire(now(), linger);
        changed(false);
        rescheduleExpiry();
    });
}

void CaptionReplay::changed(bool captionsOnly) {
    if (captionsOnly) {
        publication_->schedule([this] { publish(); });
        return;
    }
    // Without this, a block scheduled earlier would publish the same state a second time.
    publication_->invalidate();
    publish();
}

void CaptionReplay::publish() {
    std::optional<std::vector<Caption>> captions;
    // Stays unset until the first snapshot of a session, which the transport treats as nothing to
    // send; an empty list instead says that no caption is on screen.
    if (held_) captions = lifetime_.captionsToShow();
    const std::vector<Caption> shown = captions.value_or(std::vector<Caption>{});
    const bool speakers = showsSpeakers(preferences_, shown);
    const std::optional<std::string> target = held_ ? held_->target : std::nullopt;

    DesktopMessage message{.generation = generation_,
                           .uiText = DesktopUIText(localization_),
                           .appearance = DesktopAppearance::from(preferences_.appearance),
                           .diarization = speakers,
                           // No window system here: the colours of a light appearance.
                           .selectionColors = {DesktopSelectionColors::pack(0.7, 0.84, 1, 1), DesktopSelectionColors::pack(0, 0, 0, 1)},
                           .visible = !shown.empty(),
                           .sourceLabels = sourceLabels_,
                           .preview = DesktopPreview::from(preferences_, localization_)};
    auto candidate = transport_.candidate(generation_, captions, target, speakers, false);
    message.snapshot = candidate.delta;
    // Accepting comes after the output: if encoding or the callback throws, the baseline stays as
    // it was and the next delta is still built against it.
    output_(encodeDesktopMessage(message));
    // The replayed application accepts every message.
    transport_.accept(candidate);
}

} // namespace TavikDesktop
