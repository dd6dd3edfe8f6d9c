// Automatic language selection: the engine's requests, run one at a time on the selector.
#include <algorithm>

#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {
namespace {

// Both bounds are inclusive: a range of exactly 48000 or 96000 samples is accepted. A read asks
// for at most readLimit samples, so the longest probe needs six reads or more.
constexpr std::uint64_t shortestProbe = 48000;
constexpr std::uint64_t longestProbe = 96000;
constexpr std::uint64_t readLimit = 16000;

JSON::Object selected(std::uint32_t source, std::uint64_t session, std::uint64_t epoch, std::uint64_t requestId,
                      LanguageSelectionDecision::Outcome outcome, const std::optional<std::string>& locale) {
    return JSON::Object{{"type", runtime::command("language_selected")},
                        {"source", runtime::number(source)},
                        {"session", runtime::number(session)},
                        {"epoch", runtime::number(epoch)},
                        {"request_id", runtime::number(requestId)},
                        {"outcome", runtime::text(std::string(rawValue(outcome)))},
                        {"locale", locale ? runtime::text(*locale) : JSON::null()}};
}

} // namespace

// A probe of audio that has left the history is not run or answered: the engine would find its
// answer stale, and running it takes time from the recognisers that are behind.
bool EngineRuntime::probeOutlived(const LanguageSelectionRequest& request) {
    // The comparison is with the oldest sample still held. With history held from 48000, a probe
    // that starts at 48000 still runs, while one that starts at 47999 is dropped.
    try {
        if (request.range.start >= heldAudio(request.source).start) return false;
    } catch (...) {
        return false; // the engine cannot tell: the answer decides
    }
    emit("language probe source=" + std::to_string(request.source) + " request=" + std::to_string(request.id) +
         " dropped: its audio left the history");
    return true;
}

// Copies the probe's audio out of the engine at once, so that a queued probe no longer depends on
// the history for its samples. A failure on the way is answered as insufficient.
void EngineRuntime::selectLanguage(const EngineEffect& effect) {
    const std::uint32_t source = *effect.source;
    // A stopping source gets a probe only after stopSource has marked it as draining. In the other
    // cases the effect is left without an answer.
    if (abandoning_ || cancelledSources_.contains(source) ||
        (sourceStops_.contains(source) && !drainingSelectionSources_.contains(source))) {
        return;
    }
    try {
        if (!languageSelector_)
            throw ServiceError("language_selection_unavailable", "No PocketSphinx language selector is configured");
        const SampleRange range = *effect.range;
        // The order check comes first because the positions are unsigned: with end below start the
        // subtraction would wrap to a huge length.
        if (range.end <= range.start || range.end - range.start < shortestProbe || range.end - range.start > longestProbe)
            throw ServiceError("invalid_effect", "The engine's effect is unsupported or incomplete");
        std::vector<float> samples;
        samples.reserve(static_cast<std::size_t>(range.end - range.start));
        // A read may return fewer samples than asked for, so the position moves by what came back.
        // An empty block would keep the loop from advancing, and one that starts elsewhere would
        // leave a gap in the probe; both end it as a failure.
        for (std::uint64_t position = range.start; position < range.end;) {
            const PCMBlock block =
                core_->read(source, position, static_cast<std::int64_t>(std::min(range.end - position, readLimit)));
            if (block.start != position || block.samples.empty())
                throw ServiceError("language_selection_audio", "Probe audio is incomplete");
            samples.insert(samples.end(), block.samples.begin(), block.samples.end());
            position += block.samples.size();
        }
        LanguageSelectionRequest request;
        request.source = source;
        request.session = *effect.session;
        request.epoch = *effect.epoch;
        request.id = *effect.requestId;
        request.range = range;
        request.candidates = *effect.candidates;
        request.samples = std::move(samples);
        request.outsideHint = *effect.outsideHint;
        // There is one queue place per source: a newer request replaces a queued one of the same
        // source, which then gets no answer. A probe already running is not touched.
        selectionQueue_[source] = std::move(request);
        runNextSelection();
    } catch (...) {
        emit("language selection unavailable source=" + std::to_string(source) + ": " +
             runtime::describe(std::current_exception()));
        try {
            sendAndApply(selected(source, *effect.session, *effect.epoch, *effect.requestId,
                                  LanguageSelectionDecision::Outcome::insufficient, std::nullopt),
                         true);
        } catch (...) {
        }
    }
}

// A probe takes the processor from the live recognisers: it waits while its source's recogniser is
// behind, unless the source drains.
bool EngineRuntime::probeWaits(std::uint32_t source) const {
    // A source without a slot has no recogniser to fall behind, so its probe need not wait.
    if (drainingSelectionSources_.contains(source) || !slots_.contains(source)) return false;
    const auto clock = captureClocks_.find(source);
    const auto cursor = asrCursors_.find(source);
    if (clock == captureClocks_.end() || cursor == asrCursors_.end()) return false;
    // Only audio the recogniser could take counts as its backlog. With capture at 100000, the
    // frontier at 60000 and the cursor at 50000, the backlog is 10000, not 50000. A frontier of
    // another session is ignored. Adding the allowance to the cursor, rather than subtracting the
    // cursor, avoids wrapping when the cursor is ahead.
    std::uint64_t available = clock->second.end;
    const auto frontier = speechFrontiers_.find(source);
    if (frontier != speechFrontiers_.end() && frontier->second.session == clock->second.session)
        available = std::min(available, frontier->second.through);
    return available > cursor->second + RecognitionPace::keepingUp;
}

// Starts at most one probe, and returns at once while another is active. Waiting probes stay
// queued until a later call, which comes from selectLanguage, from the end of a running probe or
// from a source's stop.
void EngineRuntime::runNextSelection() {
    if (activeSelection_ || !languageSelector_ || abandoning_) return;
    while (true) {
        auto next = selectionQueue_.end();
        // Takes the lowest request id among the sources that need not wait: with 7 waiting and 9
        // and 12 free, 9 runs first.
        for (auto it = selectionQueue_.begin(); it != selectionQueue_.end(); ++it)
            if (!probeWaits(it->first) && (next == selectionQueue_.end() || it->second.id < next->second.id)) next = it;
        if (next == selectionQueue_.end()) return;
        LanguageSelectionRequest request = std::move(next->second);
        // Removed before the checks, so each rejected request shortens the queue and the loop
        // comes to an end.
        selectionQueue_.erase(next);
        if (cancelledSources_.contains(request.source)) continue;
        SourceStatus status;
        try {
            status = core_->sourceStatus(request.source);
        } catch (...) {
            continue;
        }
        // The source may have changed while the request was queued. It runs only if session, epoch
        // and request id still match and the source is running with automatic selection; otherwise
        // it is dropped without an answer.
        if (status.session != request.session || status.epoch != request.epoch || !status.automatic ||
            status.state != "running" || status.languageRequest != request.id || probeOutlived(request)) {
            continue;
        }
        // Stored as a copy before the request is moved into the task. From here until selection()
        // clears it, no second probe can start.
        activeSelection_ = request;
        selectionTask_ = spawnHere([self = shared_from_this(), request = std::move(request)] { return self->selection(request); });
        return;
    }
}

// A running probe is only asked to stop. activeSelection_ stays set until selection() gets control
// back and clears it, so the next probe does not start before that.
void EngineRuntime::cancelSelection(std::uint32_t source) {
    selectionQueue_.erase(source);
    if (activeSelection_ && activeSelection_->source == source) selectionTask_.cancel();
}

// The engine answers only the request it still holds; one it dropped is neither run nor answered.
void EngineRuntime::dropUnheldSelection(std::uint32_t source) {
    const auto queued = selectionQueue_.find(source);
    const bool active = activeSelection_ && activeSelection_->source == source;
    if (queued == selectionQueue_.end() && !active) return;
    // When the engine holds no request, the empty optional differs from every id, so both the
    // queued and the active probe are dropped. They are compared separately because a source can
    // have one of each.
    const std::optional<std::uint64_t> held = core_->sourceStatus(source).languageRequest;
    if (queued != selectionQueue_.end() && queued->second.id != held) selectionQueue_.erase(queued);
    if (active && activeSelection_->id != held) selectionTask_.cancel();
}

Async<void> EngineRuntime::selection(LanguageSelectionRequest request) {
    LanguageSelectionDecision decision;
    try {
        auto deciding = languageSelector_->select(request);
        decision = co_await std::move(deciding);
        // A decision that arrives after cancellation takes the failure path too; the isCancelled()
        // check below then keeps it from being sent.
        checkCancellation();
    } catch (...) {
        emit("language probe source=" + std::to_string(request.source) + " request=" + std::to_string(request.id) +
             " failed: " + runtime::describe(std::current_exception()));
        decision = LanguageSelectionDecision{LanguageSelectionDecision::Outcome::insufficient, std::nullopt};
    }
    if (!activeSelection_ || activeSelection_->id != request.id) co_return;
    // Cleared before the answer is sent and before runNextSelection, which does nothing while a
    // probe is active.
    activeSelection_.reset();
    selectionTask_ = Task<void>();
    if (!isCancelled() && !abandoning_ && !cancelledSources_.contains(request.source) && !probeOutlived(request)) {
        try {
            sendAndApply(selected(request.source, request.session, request.epoch, request.id, decision.outcome,
                                  decision.locale),
                         true);
        } catch (...) {
            emit("language decision rejected source=" + std::to_string(request.source) + ": " +
                 runtime::describe(std::current_exception()));
        }
    }
    // Reached also when the answer was withheld or rejected, so one bad probe does not hold up
    // those of other sources.
    runNextSelection();
}

} // namespace TavikServices
