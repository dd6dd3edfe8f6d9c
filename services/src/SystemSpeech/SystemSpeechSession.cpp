/*
 * Runs one live recognition session, from pushed samples to sentence events. push and skip convert
 * audio and queue it on input_; the analysis activity feeds it to the analyzer and queues the
 * results; the result activity turns these into numbered events on events_. The public calls run
 * on the session's serial executor, which guards the state they share, such as inputSamples_.
 * prepare must succeed before audio is accepted, and finish ends the session either by draining
 * the queued audio or by cancelling everything.
 */
#include "SystemSpeech/SystemSpeechSession.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "SystemSpeech/SentenceSplitting.hpp"

namespace TavikServices {
namespace {

using tavik::platform::speech::AnalysisCancelled;
using tavik::platform::speech::SpeechAnalyzer;
using tavik::platform::speech::TranscriptResult;

ServiceError lifecycleError(const char* message) { return ServiceError("speech_lifecycle", message); }

// Reads channel 0 only. Clamping keeps the product inside 16 bits: 1.5 becomes 1.0 and gives
// 32767, where 49150 would not fit; -1.0 gives -32767, and 0.5 gives 16383.5, rounded to 16384.
std::vector<std::int16_t> toInt16(const PCMBuffer& buffer) {
    std::vector<std::int16_t> out(buffer.frameLength());
    const float* samples = buffer.floatChannelData(0);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    return out;
}

// Waits for one piece of analyzer work (samples, a gap, or the end of the input when there are
// no samples); cancelling the waiting task cancels the analyzer.
Async<std::vector<TranscriptResult>> analyzerWork(std::shared_ptr<SpeechAnalyzer> analyzer,
                                                  std::optional<std::vector<std::int16_t>> samples,
                                                  std::uint64_t skipped = 0) {
    CancellationHandler stop([analyzer] { analyzer->cancel(); });
    auto registrar = [&](Continuation<std::vector<TranscriptResult>> continuation) {
        auto done = [continuation](std::vector<TranscriptResult> results, std::exception_ptr error) {
            if (error)
                continuation.resumeThrowing(error);
            else
                continuation.resume(std::move(results));
        };
        // The gap is tested first because a gap input carries no samples of its own and must not
        // be taken for audio or for the end of the input.
        if (skipped > 0)
            analyzer->skip(skipped, done);
        else if (samples)
            analyzer->analyze(std::move(*samples), done);
        else
            analyzer->finalize(done);
    };
    try {
        co_return co_await suspendWith<std::vector<TranscriptResult>>(registrar);
    } catch (const AnalysisCancelled&) {
        // The analyzer stops only when the session is cancelled or fails: end quietly.
    }
    // Reached only after AnalysisCancelled was caught, so callers see the same exception as for
    // any other cancelled task.
    throw TaskCancelled();
}

struct ActivityEnd {
    int activity = 0;
    std::exception_ptr error;
};

// Turns the end of an activity, normal or failed, into a message, so that resultTask can wait for
// whichever activity ends first and keep its error.
Async<void> reportEnd(Async<void> work, Mailbox<ActivityEnd> ended, int activity) {
    ActivityEnd end{activity, nullptr};
    try {
        co_await std::move(work);
    } catch (...) {
        end.error = std::current_exception();
    }
    try {
        ended.offer(std::move(end));
    } catch (...) {
        // The group was cancelled and no longer listens.
    }
}

} // namespace

SystemSpeechSession::SystemSpeechSession(ASRSpec specification, bool allowDownload, SystemSpeechConfiguration configuration,
                                       SystemSpeechObserver observe, SystemSpeechEnvironment environment, Mailbox<ASREvent> events)
    : specification_(std::move(specification)), allowDownload_(allowDownload), configuration_(configuration),
      observe_(std::move(observe)), environment_(std::move(environment)), events_(std::move(events)) {
    if (!environment_.executor) environment_.executor = ThreadPool::shared().executor();
    // Serial over the shared pool: steps of this session do not overlap, while other work on the
    // pool goes on.
    executor_ = SerialExecutor::over(environment_.executor);
}

// resultTask holds a shared pointer to the session, so this does not run while that task is still
// working.
SystemSpeechSession::~SystemSpeechSession() {
    input_.cancel();
    if (analyzer_) analyzer_->cancel();
}

Async<void> SystemSpeechSession::prepare() {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    // ended_ is part of the test, so a session finished before it was prepared cannot be started
    // afterwards.
    if (prepared_ || ended_ || task_) throw lifecycleError("Session cannot be prepared twice");
    TranscriberModule module = co_await SystemSpeechAssets::prepareTranscriber(specification_.locale, allowDownload_,
                                                                              configuration_, {}, environment_.speech);
    auto format = environment_.speech->bestFormat(module.locale);
    if (!format) throw ServiceError("speech_format", "PocketSphinx has no compatible audio format");
    checkCancellation();
    // The converter produces floats at the analyzer's rate and channel count; toInt16 makes the
    // 16-bit samples just before they are queued.
    analyzerFormat_ = PCMFormat{PCMSampleFormat::float32, format->sampleRate, format->channels, false};
    converter_ = std::make_shared<PCMConverter>(canonicalFormat(), analyzerFormat_);
    const auto& options = module.configuration;
    analyzer_ = environment_.speech->openAnalyzer(
        module.locale, tavik::platform::speech::AnalyzerOptions{options.fastResults, options.volatileResults, options.confidence});
    checkCancellation();
    if (ended_) {
        // finish() ran while the assets were checked: never start a recogniser it cannot stop.
        analyzer_->cancel();
        throw TaskCancelled();
    }
    // Nothing suspends between the ended_ test and this spawn. prepared_ is set last, so push and
    // skip refuse audio until the result task exists.
    task_ = spawn(environment_.executor, resultTask(self, analyzer_));
    prepared_ = true;
}

Async<void> SystemSpeechSession::push(std::vector<float> samples) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    if (!prepared_ || ended_ || !converter_) throw lifecycleError("Session is not accepting audio");
    PCMBufferRef buffer = PCMConverter::canonicalBuffer(samples);
    // Written as a subtraction so that the test itself cannot overflow: ten below the maximum, 10
    // more samples pass and 11 throw.
    if (samples.size() > std::numeric_limits<std::uint64_t>::max() - inputSamples_)
        throw ServiceError("audio_clock", "Audio sample clock overflow");
    // Counts samples as pushed, before conversion, and ahead of the send, so the timeline already
    // covers this audio when a result for it arrives.
    inputSamples_ += samples.size();
    auto converted = converter_->convert(buffer, false);
    co_await sendConverted(converted);
}

Async<void> SystemSpeechSession::skip(std::uint64_t samples) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    if (!prepared_ || ended_ || !converter_) throw lifecycleError("Session is not accepting audio");
    if (samples > std::numeric_limits<std::uint64_t>::max() - inputSamples_)
        throw ServiceError("audio_clock", "Audio sample clock overflow");
    // What the converter holds belongs before the gap; a new one starts after it.
    auto tail = converter_->convert(nullptr, true);
    co_await sendConverted(tail);
    // The old converter was told its input had ended. A fresh one also keeps audio from before the
    // gap out of the audio after it.
    converter_ = std::make_shared<PCMConverter>(canonicalFormat(), analyzerFormat_);
    // The gap counts as input time, so results for later audio keep their place on the session's
    // timeline.
    inputSamples_ += samples;
    checkCancellation();
    AnalyzerInput gap{{}, samples};
    co_await input_.send(std::move(gap));
}

Async<void> SystemSpeechSession::sendConverted(const std::vector<PCMBufferRef>& buffers) {
    for (const auto& buffer : buffers) {
        AnalyzerInput input{toInt16(*buffer)};
        checkCancellation();
        // Waiting for the send lets a full input queue hold back the caller instead of letting
        // audio pile up.
        co_await input_.send(std::move(input));
    }
}

Async<void> SystemSpeechSession::finish(bool drain) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    // Done on every call without drain, even when a finish is under way, so a later finish(false)
    // breaks off a drain that is still waiting.
    if (!drain) {
        if (finishTask_) finishTask_.cancel();
        input_.cancel();
        if (task_) task_.cancel();
        if (analyzer_) analyzer_->cancel();
    }
    // Only the first call starts the finishing work; later ones wait for the same task, and its
    // drain choice stays that of the first call. ended_ is set before the spawn so that no new
    // audio gets in.
    if (!finishTask_) {
        ended_ = true;
        finishTask_ = spawn(executor_, [self, drain] { return self->finishingWork(drain); });
    }
    Task<void> finishing = finishTask_;
    co_await finishing.value();
}

Async<void> SystemSpeechSession::finishingWork(bool drain) {
    auto self = shared_from_this();
    auto clear = [this] {
        converter_.reset();
        analyzer_.reset();
        task_ = Task<void>();
    };
    auto stopAll = [this] {
        input_.cancel();
        if (task_) task_.cancel();
        if (analyzer_) analyzer_->cancel();
    };
    // A copy of the handle, so the task can still be awaited whatever happens to the member.
    Task<void> task = task_;
    if (drain && prepared_ && converter_) {
        std::exception_ptr failure;
        try {
            auto tail = converter_->convert(nullptr, true);
            co_await sendConverted(tail);
            // Closing the input is what makes the analysis activity finalize the analyzer, so it
            // must follow the converter's tail. resultTask closes events_ itself on success, which
            // is why that path below only clears.
            input_.finish();
            if (task) co_await task.value();
        } catch (...) {
            // Kept for later because co_await is not allowed inside a catch handler, and the
            // clean-up has to wait for the task.
            failure = std::current_exception();
        }
        if (!failure) {
            clear();
            co_return;
        }
        stopAll();
        if (task) {
            try {
                co_await task.value();
            } catch (...) {
            }
        }
        events_.finish(failure);
        clear();
        std::rethrow_exception(failure);
    }
    // Reached without drain, and also when a drain was asked for but the session was never
    // prepared. What the cancelled task throws is expected and ignored, and the events end without
    // an error.
    stopAll();
    if (task) {
        try {
            co_await task.value();
        } catch (...) {
        }
    }
    events_.finish();
    clear();
}

Async<void> SystemSpeechSession::resultTask(std::shared_ptr<SystemSpeechSession> self, Analyzer analyzer) {
    Mailbox<TranscriptResult> results(resultCapacity);
    // Two places, one for each activity, so neither has to wait to report its end.
    Mailbox<ActivityEnd> ended(2);
    Mailbox<AnalyzerInput> input = self->input_;
    ExecutorRef base = self->environment_.executor;
    Task<void> children[2] = {
        spawnChild(base, reportEnd(analysisActivity(analyzer, input, results, self->progress_), ended, 0)),
        spawnChild(base, reportEnd(resultActivity(self, results), ended, 1)),
    };
    std::exception_ptr failure;
    auto stop = [&] {
        input.cancel();
        for (auto& child : children) child.cancel();
        analyzer->cancel();
    };
    try {
        for (int remaining = 2; remaining > 0; --remaining) {
            auto end = co_await ended.next();
            // Only the first error is kept: stop() makes the other activity fail too, and that
            // cancellation would hide the cause. The loop still waits for the second report.
            if (end && end->error && !failure) {
                failure = end->error;
                stop();
            }
        }
    } catch (...) {
        if (!failure) failure = std::current_exception();
        stop();
    }
    if (!failure) {
        self->events_.finish();
        co_return;
    }
    // The failure goes to both ends, the mailbox that push and skip send to and the one the events
    // are read from.
    input.finish(failure);
    self->events_.finish(failure);
    std::rethrow_exception(failure);
}

Async<void> SystemSpeechSession::analysisActivity(Analyzer analyzer, Mailbox<AnalyzerInput> input, Mailbox<TranscriptResult> results,
                                                  Progress progress) {
    for (;;) {
        auto next = co_await input.next();
        if (!next) break;
        auto produced = co_await analyzerWork(analyzer, std::move(next->samples), next->skipped);
        progress->fetch_add(1);
        // With a bounded results mailbox, a slow reader holds up the next analysis step here.
        for (auto& result : produced) co_await results.send(std::move(result));
    }
    // The end of the input can release results for audio already analysed, so these are sent
    // before the mailbox is closed.
    auto last = co_await analyzerWork(analyzer, std::nullopt);
    for (auto& result : last) co_await results.send(std::move(result));
    results.finish();
}

Async<void> SystemSpeechSession::resultActivity(std::shared_ptr<SystemSpeechSession> self, Mailbox<TranscriptResult> results) {
    SegmentState state;
    ExecutorRef work = co_await currentExecutor();
    for (;;) {
        auto result = co_await results.next();
        if (!result) co_return;
        // inputSamples_ changes on the session's executor, so it is read there; the sentence
        // splitting then moves back to the activity's own executor and does not hold up push.
        co_await switchTo(self->executor_);
        SessionTimeline timeline{self->specification_.origin, self->inputSamples_};
        ASREvent whole = transcriberEvent(*result, 0, 0, timeline, self->observe_, self->environment_.uptime);
        std::optional<std::uint64_t> finalized;
        if (result->finalizationTime) finalized = sampleIndex(*result->finalizationTime, timeline);
        co_await switchTo(work);
        std::vector<ASREvent> events = segmentEvents(whole, finalized, state);
        // A final ends its utterance: the sentence closes there, whether or not it is punctuated.
        auto last = std::find_if(events.rbegin(), events.rend(), [](const ASREvent& e) { return e.isFinal && !e.text.empty(); });
        if (last != events.rend()) last->utteranceEnd = true;
        for (auto& event : events) {
            event.language = self->environment_.language->dominantLanguage(event.text);
            // Each sentence gets the confidence of the whole result, while the language is found
            // from its own text.
            event.confidence = whole.confidence;
            checkCancellation();
            co_await self->events_.send(std::move(event));
        }
        if (finalized) {
            // Sent after the events of the same result and carrying the last sequence given out:
            // after events 5, 6 and 7 it carries 7.
            ASREvent mark = ASREvent::finalizationMark(*finalized, state.lastSequence);
            co_await self->events_.send(std::move(mark));
        }
    }
}

Async<void> SystemSpeechProvider::prepareAssets(std::string locale, bool allowDownload) {
    std::vector<std::string> locales{std::move(locale)};
    co_await SystemSpeechAssets::prepare(std::move(locales), allowDownload, {}, environment_.speech);
}

// The session comes back unprepared, with an empty observer; push and skip throw until its
// prepare() has succeeded.
std::shared_ptr<ASRSession> SystemSpeechProvider::makeSession(const ASRSpec& spec, SystemSpeechSessionOptions options) {
    return std::make_shared<SystemSpeechSession>(spec, options.allowDownload, options.configuration, SystemSpeechObserver(),
                                                environment_, std::move(options.events));
}

void SystemSpeechProvider::install() { SystemSpeech::install(std::make_shared<SystemSpeechProvider>()); }

} // namespace TavikServices
