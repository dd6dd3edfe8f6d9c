/*
 * Takes one continuous stream of samples, cuts it up for three kinds of inference and posts the
 * findings to a single mailbox. push runs speech detection first, because its history and segment
 * starts feed the language windows, and then fills the diarization and language buffers. In
 * realtime mode those two hand work to background loops, otherwise they await it in place.
 * Failures and expired deadlines meet in disable, which stops the work and schedules a cleanup.
 * finish runs one shared closing task that drains or drops what is left, waits for workers and
 * cleanups, and releases the back end last.
 */
#include "Auxiliary/NativeAuxiliary.hpp"

#include <algorithm>
#include <cstdio>

#include "Audio/AudioIngress.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikServices {
namespace {

using Capability = AuxiliaryCapability;

std::string descriptionOf(const std::exception_ptr& error) { return errorDescription(error); }

// Evidence without probabilities still carries epoch, range and voiced count, so a window that no
// model looked at is reported as covered.
AuxiliaryEvent emptyLid(std::uint64_t epoch, SampleRange range, std::uint64_t speech) {
    return AuxiliaryEvent{AuxiliaryEvent::Lid{epoch, range, {}, speech}};
}

} // namespace

std::string languageDebugLine(std::uint64_t windowEnd, std::uint64_t speechSamples,
                              const std::map<std::string, double>& probabilities) {
    std::vector<std::pair<std::string, double>> ranked(probabilities.begin(), probabilities.end());
    // The map hands over its keys in sorted order and the stable sort keeps that order for ties,
    // so de=0.400 comes before en=0.400 on each run.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string top;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) {
        char value[64];
        std::snprintf(value, sizeof value, "=%.3f", ranked[i].second);
        if (!top.empty()) top += ' ';
        top += ranked[i].first + value;
    }
    if (top.empty()) top = "gate=insufficient-speech";
    return "lid t=" + formatDouble(static_cast<double>(windowEnd) / 16'000.0) +
           "s speech=" + formatDouble(static_cast<double>(speechSamples) / 16'000.0) + "s " + top;
}

std::shared_ptr<NativeAuxiliary> NativeAuxiliary::make(std::shared_ptr<AuxiliaryComputing> inference, Switches switches,
                                                       tavik::platform::ClockRef clock,
                                                       std::shared_ptr<SerialExecutor> executor) {
    if (!executor) executor = SerialExecutor::make();
    return std::shared_ptr<NativeAuxiliary>(
        new NativeAuxiliary(std::move(inference), switches, std::move(clock), std::move(executor)));
}

NativeAuxiliary::NativeAuxiliary(std::shared_ptr<AuxiliaryComputing> inference, Switches switches,
                                 tavik::platform::ClockRef clock, std::shared_ptr<SerialExecutor> executor)
    : inference_(std::move(inference)), switches_(switches), clock_(std::move(clock)), executor_(std::move(executor)) {
    // Language windows take their voiced count from speechHistory_ and their early probe from
    // speechSegments_, and both are filled only by the detector, so either language switch turns
    // it on.
    switches_.speechDetection = switches.speechDetection || switches.lid || switches.languageSelection;
}

// Turns a throwing mailbox into a false result, so that disable and the cleanup paths can report
// without failing themselves.
bool NativeAuxiliary::offer(AuxiliaryEvent event) {
    try {
        events_.offer(std::move(event));
        return true;
    } catch (...) {
        return false;
    }
}

Async<void> NativeAuxiliary::prepare() {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    // Only the detector is prepared up front. The other two models are prepared by the first chunk
    // or window that needs them.
    if (switches_.speechDetection) co_await inference_->prepare(false, false, true);
}

Async<void> NativeAuxiliary::push(AuxiliaryInput input) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    const std::uint64_t start = input.block.start;
    // total_ is the position the next block must start at: after a block of 480 samples at 0, only
    // one starting at 480 is accepted. The test comes before any state changes, so a refused block
    // leaves the buffers as they were.
    if (finished_ || start != total_)
        throw ServiceError("auxiliary_discontinuity", "Auxiliary audio must advance exactly once");
    // Disable events the mailbox refused earlier go out before this block adds events of its own.
    co_await flushPendingDisables();
    const std::vector<float>& samples = input.block.samples;
    total_ = start + samples.size();
    lastEpoch_ = input.epoch;
    if (switches_.speechDetection) co_await runSpeechDetection(samples, input.epoch);
    checkCancellation();

    if (diarizationWanted()) {
        // The backlog is measured from the end of the last diarized chunk. With diarCursor_ at
        // 32,000, a total_ of 112,000 still passes and 112,001 switches diarization off.
        if (switches_.realtime && total_ - diarCursor_ > diarizationBacklog) {
            disable(Capability::diarization, "audio_backlog_exceeded_5_seconds");
        } else {
            diarBuffer_.insert(diarBuffer_.end(), samples.begin(), samples.end());
            while (diarBuffer_.size() >= diarizationChunk) {
                // The buffer always ends at total_, so its first sample lies at total_ minus its
                // size. With 33,000 samples in all and all of them buffered, the chunk starts at 0
                // and the 1,000 left over start at 32,000.
                PCMBlock chunk{total_ - diarBuffer_.size(),
                               std::vector<float>(diarBuffer_.begin(), diarBuffer_.begin() + diarizationChunk)};
                diarBuffer_.erase(diarBuffer_.begin(), diarBuffer_.begin() + diarizationChunk);
                if (switches_.realtime) {
                    diarQueue_.push_back(std::move(chunk));
                    startDiarizationWorker();
                } else {
                    // If this fails, disable also empties diarBuffer_, and that ends the
                    // surrounding loop.
                    co_await runDiarization(std::move(chunk));
                }
            }
        }
    }

    if (languageWanted()) {
        if (switches_.lid) {
            // Keeps the newest 48,000 samples: a full buffer that takes in 1,600 more loses its
            // oldest 1,600. With language selection alone no audio is kept, since those windows
            // are answered without a model.
            lidBuffer_.insert(lidBuffer_.end(), samples.begin(), samples.end());
            if (lidBuffer_.size() > languageWindow)
                lidBuffer_.erase(lidBuffer_.begin(), lidBuffer_.end() - static_cast<std::ptrdiff_t>(languageWindow));
        }
        // The earlier of the regular stride and the onset probe wins. After a window at 48,000 the
        // stride is due at 72,000, but a segment starting at 20,480 brings the next window forward
        // to 68,480.
        const std::uint64_t due =
            firstSegmentProbe_ && *firstSegmentProbe_ < nextLid_ ? *firstSegmentProbe_ : nextLid_;
        if (total_ >= languageWindow && total_ >= due) {
            // A probe that has been reached is dropped even when the stride triggered the window,
            // so the same audio is not examined twice. Once it is empty, a later segment start can
            // set it again.
            if (firstSegmentProbe_ && total_ >= *firstSegmentProbe_) firstSegmentProbe_.reset();
            // The stride counts from the window actually taken, not from the planned position, so
            // an early probe pushes the regular windows back.
            nextLid_ = total_ + languageStride;
            co_await scheduleLanguageWindow();
        }
    }
}

Async<void> NativeAuxiliary::runSpeechDetection(const std::vector<float>& samples, std::uint64_t epoch) {
    speechBuffer_.insert(speechBuffer_.end(), samples.begin(), samples.end());
    // Rounds down to whole detector chunks: of 1,600 buffered samples 1,536 are passed on and 64
    // wait for the next block.
    const std::size_t n = speechBuffer_.size() / SpeechSegments::chunk * SpeechSegments::chunk;
    if (n == 0) co_return;
    std::vector<float> chunk(speechBuffer_.begin(), speechBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
    speechBuffer_.erase(speechBuffer_.begin(), speechBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
    // The position is noted before the cursor moves on, because both the segments and the history
    // place the probabilities relative to it.
    const std::uint64_t chunkStart = speechCursor_;
    speechCursor_ += n;
    const std::vector<float> probabilities = co_await inference_->speechProbabilities(std::move(chunk));
    if (switches_.lid || switches_.languageSelection) {
        for (auto& update : speechSegments_.update(probabilities, chunkStart)) {
            // Only an onset event has a start and no end. A closing event has just an end, and the
            // progress mark has neither.
            if (update.start && !update.end && !firstSegmentProbe_) firstSegmentProbe_ = *update.start + languageWindow;
            AuxiliaryEvent event{update};
            co_await events_.send(std::move(event));
        }
    }
    const auto voicedEnd = speechHistory_.update(probabilities, chunkStart);
    if (!voicedEnd) co_return;
    AuxiliaryEvent speech{AuxiliaryEvent::Speech{epoch, *voicedEnd}};
    co_await events_.send(std::move(speech));
}

// Runs one chunk under the watchdog, which covers the first preparation as well as the inference.
// Errors do not reach the caller but switch the capability off.
Async<void> NativeAuxiliary::runDiarization(PCMBlock chunk) {
    armDeadline(Capability::diarization);
    std::exception_ptr failure;
    try {
        if (!diarPrepared_) {
            co_await inference_->prepare(true, false, false);
            diarPrepared_ = true;
        }
        checkCancellation();
        // Both bounds are read while the chunk still owns its samples, which are moved away in the
        // call below.
        const std::uint64_t chunkStart = chunk.start;
        const std::uint64_t chunkEnd = chunk.end();
        DiarizationResult result = co_await inference_->diarize(std::move(chunk.samples), chunkStart);
        checkCancellation();
        // The watchdog may have retired diarization while the inference was running, and a late
        // result is then dropped. Revisions count only results that pass this test.
        if (!isRetired(Capability::diarization)) {
            ++revision_;
            diarCursor_ = chunkEnd;
            events_.offer(AuxiliaryEvent{AuxiliaryEvent::SpeakerEvidence{
                revision_, SampleRange{chunkStart, chunkEnd}, std::move(result.spans), std::move(result.frames)}});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation ends up here too. disable ignores it when the capability is already retired
    // or the session is being abandoned.
    if (failure) disable(Capability::diarization, descriptionOf(failure));
    clearDeadline(Capability::diarization);
}

// Needs total_ to be at least languageWindow, or the unsigned start would wrap around. Both
// callers check this first.
Async<void> NativeAuxiliary::scheduleLanguageWindow() {
    if (abandoning_) co_return;
    // The samples are copied rather than moved, because the next window usually overlaps this one.
    LanguageWindow window{lidBuffer_, SampleRange{total_ - languageWindow, total_}, lastEpoch_,
                          speechHistory_.voicedSamples(total_ - languageWindow, total_)};
    lastLidEnd_ = total_;
    if (!switches_.realtime) {
        co_await runLanguageWindow(std::move(window));
        co_return;
    }
    // Overwrites a window that is still waiting, so a slow model skips to the newest audio instead
    // of falling further behind.
    pendingLanguage_ = std::move(window);
    startLanguageWorker();
}

Async<void> NativeAuxiliary::runLanguageWindow(LanguageWindow window) {
    if (!switches_.lid || lidFailed_) {
        try {
            events_.offer(emptyLid(window.epoch, window.range, window.speech));
        } catch (...) {
            disable(Capability::languageDetection, descriptionOf(std::current_exception()));
        }
        co_return;
    }
    armDeadline(Capability::languageDetection);
    std::exception_ptr failure;
    try {
        if (!lidPrepared_) {
            co_await inference_->prepare(false, true, false);
            lidPrepared_ = true;
            checkCancellation();
        }
        LanguageIdentification result = co_await inference_->identifyLanguage(window.samples, window.speech, false);
        checkCancellation();
        // In realtime a result more than 32,000 samples old is useless: for a window ending at
        // 48,000 it is kept at a total_ of 80,000 and dropped at 80,001.
        const bool dropped = isRetired(Capability::languageDetection) || lidFailed_ ||
                             (switches_.realtime && total_ - window.range.end > staleLanguage);
        if (!dropped) {
            if (switches_.debug)
                events_.offer(AuxiliaryEvent{AuxiliaryEvent::Diagnostic{
                    languageDebugLine(window.range.end, result.speechSamples, result.probabilities)}});
            events_.offer(AuxiliaryEvent{
                AuxiliaryEvent::Lid{window.epoch, window.range, std::move(result.probabilities), result.speechSamples}});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        disable(Capability::languageDetection, descriptionOf(failure));
        // With language selection on, the failed window still yields empty evidence. Without it
        // the capability has been retired and its disable event is the only report.
        if (switches_.languageSelection && !abandoning_) offer(emptyLid(window.epoch, window.range, window.speech));
    }
    clearDeadline(Capability::languageDetection);
}

void NativeAuxiliary::startDiarizationWorker() {
    // One worker at a time keeps the chunks in order. A running worker picks up newly queued
    // chunks by itself.
    if (abandoning_ || diarWorker_ || !diarizationWanted()) return;
    const std::uint64_t id = nextWorker_++;
    diarWorker_ = Worker{id, spawn(executor_, shared_from_this(), &NativeAuxiliary::diarizationLoop, id)};
}

Async<void> NativeAuxiliary::diarizationLoop(std::uint64_t id) {
    co_await switchTo(executor_);
    while (diarizationWanted() && !diarQueue_.empty() && !isCancelled()) {
        PCMBlock chunk = std::move(diarQueue_.front());
        diarQueue_.erase(diarQueue_.begin());
        co_await runDiarization(std::move(chunk));
    }
    // Nothing suspends between the last loop test and this reset, so on the strand no chunk can be
    // queued in between and be left without a worker.
    if (diarWorker_ && diarWorker_->id == id) diarWorker_.reset();
}

void NativeAuxiliary::startLanguageWorker() {
    if (languageWorker_) return;
    const std::uint64_t id = nextWorker_++;
    languageWorker_ = Worker{id, spawn(executor_, shared_from_this(), &NativeAuxiliary::languageLoop, id)};
}

Async<void> NativeAuxiliary::languageLoop(std::uint64_t id) {
    co_await switchTo(executor_);
    while (languageWanted() && pendingLanguage_ && !isCancelled()) {
        // The slot is emptied before the await, which lets push place a newer window there while
        // this one is being identified.
        LanguageWindow window = std::move(*pendingLanguage_);
        pendingLanguage_.reset();
        co_await runLanguageWindow(std::move(window));
    }
    if (languageWorker_ && languageWorker_->id == id) languageWorker_.reset();
}

// Only requests the stop. The slot stays filled until the loop ends, so cleanup and runFinish can
// still wait for the task.
void NativeAuxiliary::cancel(std::optional<Worker>& worker) {
    if (worker) worker->task.cancel();
}

// Stops a capability at most once and does nothing while abandoning, when failures are merely the
// effect of the cancellation.
void NativeAuxiliary::disable(Capability capability, const std::string& reason) {
    if (abandoning_) return;
    // Here the capability is not retired: languageWanted stays true and later windows take the
    // empty path in runLanguageWindow.
    if (capability == Capability::languageDetection && switches_.languageSelection) {
        if (lidFailed_) return;
        lidFailed_ = true;
        clearDeadline(capability);
        cancel(languageWorker_);
        scheduleCleanup(capability);
        offer(AuxiliaryEvent{AuxiliaryEvent::Diagnostic{"Language identifier unavailable; continuing with PocketSphinx language selection: " + reason}});
        return;
    }
    if ((capability == Capability::languageDetection && !switches_.lid) ||
        (capability == Capability::diarization && !switches_.diarization) || isRetired(capability))
        return;
    // Marked before the worker is cancelled, so a result that still arrives finds the capability
    // retired.
    retired_.insert(capability);
    clearDeadline(capability);
    if (capability == Capability::languageDetection) {
        pendingLanguage_.reset();
        lidBuffer_.clear();
        cancel(languageWorker_);
    } else {
        diarQueue_.clear();
        diarBuffer_.clear();
        cancel(diarWorker_);
    }
    scheduleCleanup(capability);
    AuxiliaryEvent event{AuxiliaryEvent::CapabilityDisabled{capability, reason}};
    // offer gets a copy, which keeps the original intact for the pending list when the mailbox
    // refuses it.
    if (!offer(event)) pendingDisables_.push_back(std::move(event));
}

void NativeAuxiliary::armDeadline(Capability capability) {
    if (!switches_.realtime) return;
    clearDeadline(capability);
    deadlines_[capability] = spawn(executor_, shared_from_this(), &NativeAuxiliary::deadline, capability);
}

Async<void> NativeAuxiliary::deadline(Capability capability) {
    co_await sleepFor(clock_, watchdog);
    co_await switchTo(executor_);
    // The sleep may end just before clearDeadline cancels this task. Testing again on the strand
    // keeps work that finished in time from being disabled.
    if (isCancelled()) co_return;
    disable(capability, "inference_exceeded_5_seconds");
}

void NativeAuxiliary::clearDeadline(Capability capability) {
    const auto it = deadlines_.find(capability);
    if (it == deadlines_.end()) return;
    it->second.cancel();
    deadlines_.erase(it);
}

// The cleanup is spawned, not awaited, because disable is often called from inside the very worker
// that the cleanup has to wait for.
void NativeAuxiliary::scheduleCleanup(Capability capability) {
    if (cleanups_.count(capability)) return;
    const auto& worker = capability == Capability::diarization ? diarWorker_ : languageWorker_;
    std::optional<Task<void>> running;
    if (worker) running = worker->task;
    cleanups_[capability] = spawn(executor_, shared_from_this(), &NativeAuxiliary::cleanup, capability, running);
}

Async<void> NativeAuxiliary::cleanup(Capability capability, std::optional<Task<void>> worker) {
    co_await switchTo(executor_);
    // The model is retired only after its worker has ended, so it is not taken away during an
    // inference. The worker's own error is ignored here.
    if (worker) {
        try {
            co_await worker->value();
        } catch (...) {
        }
    }
    std::exception_ptr failure;
    try {
        co_await inference_->retire(capability);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) offer(AuxiliaryEvent{AuxiliaryEvent::Diagnostic{"Auxiliary cleanup failed: " + descriptionOf(failure)}});
}

Async<void> NativeAuxiliary::flushPendingDisables() {
    while (!pendingDisables_.empty()) {
        AuxiliaryEvent event = std::move(pendingDisables_.front());
        // Removed before the send, so an event whose delivery fails is not tried again.
        pendingDisables_.erase(pendingDisables_.begin());
        co_await events_.send(std::move(event));
    }
}

Async<void> NativeAuxiliary::finish(bool drain) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    if (!drain) {
        // Set before anything is cancelled, so the errors that follow are not reported as disabled
        // capabilities.
        abandoning_ = true;
        if (finishTask_) finishTask_->cancel();
        cancel(diarWorker_);
        cancel(languageWorker_);
        events_.cancel();
    }
    // Later calls wait for the same task. The first call decides about draining, though a later
    // one without drain still cancels the work under way.
    if (!finishTask_) {
        finished_ = true;
        finishTask_ = spawn(executor_, self, &NativeAuxiliary::runFinish, drain);
    }
    Task<void> task = *finishTask_;
    co_await task.value();
}

Async<void> NativeAuxiliary::runFinish(bool drain) {
    co_await switchTo(executor_);
    try {
        co_await flushPendingDisables();
    } catch (...) {
    }
    if (!drain || abandoning_) {
        diarQueue_.clear();
        pendingLanguage_.reset();
    } else {
        // Covers audio that came after the last window: with total_ at 60,000 and the last window
        // ending at 48,000, one more runs from 12,000 to 60,000. Sessions shorter than 48,000
        // samples get none.
        if (languageWanted() && total_ >= languageWindow && lastLidEnd_ < total_) co_await scheduleLanguageWindow();
        if (!abandoning_ && diarizationWanted() && !diarBuffer_.empty()) {
            // Braced initializers are evaluated from left to right, so the size is read before the
            // buffer is moved out. At 70,000 samples the tail is 6,000 long and starts at 64,000.
            PCMBlock chunk{total_ - diarBuffer_.size(), std::move(diarBuffer_)};
            diarBuffer_.clear();
            if (switches_.realtime) {
                diarQueue_.push_back(std::move(chunk));
                startDiarizationWorker();
            } else {
                co_await runDiarization(std::move(chunk));
            }
        }
    }
    for (auto* worker : {&diarWorker_, &languageWorker_}) {
        // The slot is read again after each wait, since a loop normally clears it itself. The
        // reset below handles a task that ended without doing so.
        while (*worker) {
            Task<void> task = (*worker)->task;
            try {
                co_await task.value();
            } catch (...) {
            }
            if (*worker && (*worker)->task.isDone()) worker->reset();
        }
    }
    // Each retire call must have finished before the back end as a whole is released.
    for (auto& [capability, task] : cleanups_) {
        Task<void> running = task;
        co_await running.value();
    }
    try {
        // A second pass, because the work awaited above may have disabled a capability while the
        // mailbox was refusing events.
        co_await flushPendingDisables();
    } catch (...) {
    }
    for (auto& [capability, task] : deadlines_) task.cancel();
    deadlines_.clear();
    diarBuffer_.clear();
    lidBuffer_.clear();
    speechBuffer_.clear();
    std::exception_ptr failure;
    try {
        co_await inference_->release();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed release reaches both sides: readers of the events through the mailbox, and the
    // caller of finish through the rethrown error.
    if (failure) {
        events_.finish(failure);
        std::rethrow_exception(failure);
    }
    events_.finish();
}

} // namespace TavikServices
