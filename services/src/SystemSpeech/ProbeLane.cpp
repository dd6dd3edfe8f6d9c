/*
 * Recognises one stretch of audio in one locale and reduces the session's events to a lane.
 * recognize races two children, recognition and deadline, and the first to report in the shared
 * mailbox decides. recognition feeds the session in chunks while a collector passes each event to
 * VerificationResults::record, which keeps the current result per segment. measureLane then turns
 * those results into text, mean confidence and coverage, while failures become lanes through
 * failureLane. The JSON functions store and restore a lane.
 */
#include "SystemSpeech/ProbeLane.hpp"

#include <algorithm>
#include <cmath>

#include "Foundation/ServiceError.hpp"
#include "Foundation/TextTrim.hpp"
#include "SystemSpeech/BilingualVerifier.hpp"

namespace TavikServices {
namespace {

using Status = VerificationLane::Status;

constexpr std::int64_t resultLimit = 256;

ServiceError resultsError(const char* message) { return ServiceError("verification_results", message); }


// Only a ServiceError with the code "verification_timeout" becomes status timeout; other failures,
// cancellation included, become error. Text, confidence and coverage keep their empty defaults.
VerificationLane failureLane(const std::string& locale, const std::exception_ptr& error, double seconds) {
    VerificationLane lane;
    lane.locale = locale;
    lane.status = Status::error;
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& failure) {
        if (failure.code() == "verification_timeout") lane.status = Status::timeout;
    } catch (...) {
    }
    lane.seconds = seconds;
    lane.error = errorDescription(error);
    return lane;
}

// Runs until the session ends its event stream. An exception from record ends the collection early
// and reaches whoever awaits the collector.
Async<VerificationResults> collectEvents(Mailbox<ASREvent> events, SampleRange range) {
    VerificationResults results;
    results.range = range;
    for (;;) {
        checkCancellation();
        auto event = co_await events.next();
        if (!event) co_return results;
        results.record(*event);
    }
}

Async<VerificationResults> recognition(std::shared_ptr<ASRSession> session, std::vector<float> samples, SampleRange range,
                                       ExecutorRef executor) {
    checkCancellation();
    co_await session->prepare();
    checkCancellation();
    // The collector starts before the first push, so events are taken while audio is still going
    // in.
    auto collector = spawnChild(executor, collectEvents(session->events(), range));
    std::exception_ptr failure;
    try {
        // For 4000 samples the chunks hold 1600, 1600 and 800; the min keeps the last one inside
        // the vector. Empty audio pushes nothing and goes straight to finish.
        for (std::size_t at = 0; at < samples.size(); at += probeChunkSamples) {
            checkCancellation();
            std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                     samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + probeChunkSamples)));
            co_await session->push(std::move(chunk));
        }
        checkCancellation();
        co_await session->finish(true);
    } catch (...) {
        failure = std::current_exception();
    }
    // C++ allows no co_await inside a catch handler, so the failure is carried out here. The
    // collector is cancelled and awaited so that it does not outlive this call, and its own error
    // is dropped in favour of the first one.
    if (failure) {
        collector.cancel();
        try {
            co_await collector.value();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_return co_await collector.value();
}

// Has no result to return: it ends by throwing, either the timeout or whatever the cancelled sleep
// throws. It shares recognition's return type so that reportChild can wrap both.
Async<VerificationResults> deadline(tavik::platform::ClockRef clock, tavik::platform::Duration timeout) {
    co_await sleepFor(std::move(clock), timeout);
    throw ServiceError("verification_timeout", "Candidate recognition timed out");
}

struct ChildEnd {
    std::optional<VerificationResults> results;
    std::exception_ptr error;
};

// Turns either ending of the work into one message, so the waiting side hears from a child that
// failed as well as from one that succeeded.
Async<void> reportChild(Async<VerificationResults> work, Mailbox<ChildEnd> ended) {
    ChildEnd end;
    try {
        end.results = co_await std::move(work);
    } catch (...) {
        end.error = std::current_exception();
    }
    ended.offer(std::move(end));
}

Async<void> stopQuietly(std::shared_ptr<ASRSession> session) {
    try {
        co_await session->finish(false);
    } catch (...) {
    }
}

} // namespace

// These strings are the stored form of the status, and readJson finds a status by comparing
// against them, so changing one makes lanes written earlier unreadable.
std::string_view rawValue(VerificationLane::Status status) noexcept {
    switch (status) {
    case Status::completed: return "completed";
    case Status::empty: return "empty";
    case Status::unfinished: return "unfinished";
    case Status::error: return "error";
    case Status::timeout: return "timeout";
    }
    return "error";
}

void writeJson(JsonWriter& writer, const VerificationLane& lane) {
    writer.beginObject();
    writeField(writer, "locale", lane.locale);
    writeField(writer, "status", std::string(rawValue(lane.status)));
    writeField(writer, "text", lane.text);
    writeField(writer, "confidenceMean", lane.confidenceMean);
    writeField(writer, "confidenceCount", lane.confidenceCount);
    writeField(writer, "coverage", lane.coverage);
    writeField(writer, "seconds", lane.seconds);
    writeField(writer, "error", lane.error);
    writer.endObject();
}

// Fields are filled in as they are read, so when this throws the lane may be partly overwritten.
void readJson(const JSON& json, VerificationLane& lane) {
    ObjectReader reader(json, "VerificationLane");
    std::string status;
    reader.required("locale", lane.locale);
    reader.required("status", status);
    bool known = false;
    for (auto candidate : {Status::completed, Status::empty, Status::unfinished, Status::error, Status::timeout})
        if (rawValue(candidate) == status) lane.status = candidate, known = true;
    if (!known) throw JsonError("at status: unknown lane status \"" + status + "\"");
    reader.required("text", lane.text);
    reader.optional("confidenceMean", lane.confidenceMean);
    reader.required("confidenceCount", lane.confidenceCount);
    reader.required("coverage", lane.coverage);
    reader.required("seconds", lane.seconds);
    reader.optional("error", lane.error);
}

// Handles two kinds of event: one with finalizedThrough only marks stored results as final, the
// others add, replace or remove a segment's result.
void VerificationResults::record(const ASREvent& event) {
    if (event.finalizedThrough) {
        std::uint64_t through = *event.finalizedThrough;
        // A finalization counts only for the newest accepted sequence and only when it moves
        // forward. In a probe over 16000..32000 with sequence 3 stored, "through 27200, sequence
        // 3" finalizes segments ending at or before 27200, while the same with sequence 2 is
        // ignored.
        if (event.sequence != sequence || through <= finalizedThrough) return;
        if (through < range.start || through > range.end) throw resultsError("Finalization is outside the probe audio");
        finalizedThrough = through;
        for (auto& [segment, result] : results)
            if (result.event.range.end <= through) result.finalized = true;
        return;
    }
    // The 256th result event is still taken and the 257th throws. The count rises before the
    // sequence check, so stale events use up the limit too.
    if (count > resultLimit - 1) throw resultsError("Candidate result limit exceeded");
    ++count;
    if (event.sequence <= sequence) return;
    if (event.range.start < range.start || event.range.end < event.range.start || event.range.end > range.end)
        throw resultsError("Recognition is outside the probe audio");
    sequence = event.sequence;
    auto stored = results.find(event.segment);
    // A finalized segment can be changed only by another final event. The sequence has already
    // advanced by now, so even an ignored event makes finalizations of older sequences stale.
    if (stored != results.end() && stored->second.finalized && !event.isFinal) return;
    // Empty text withdraws what the segment said before, so it adds neither text nor coverage to
    // the lane.
    if (event.text.empty()) {
        results.erase(event.segment);
        return;
    }
    results.insert_or_assign(event.segment, Result{event, event.isFinal});
}

// Blank results are left out first, so a session that produced only whitespace gives status empty.
// The sort holds pointers into `results` and puts text in audio order, with the segment number
// settling equal starts.
VerificationLane measureLane(const std::string& locale, const VerificationResults& results, double seconds) {
    std::vector<const ASREvent*> heard;
    for (const auto& [segment, result] : results.results)
        if (!isBlank(result.event.text)) heard.push_back(&result.event);
    std::stable_sort(heard.begin(), heard.end(), [](const ASREvent* a, const ASREvent* b) {
        return a->range.start != b->range.start ? a->range.start < b->range.start : a->segment < b->segment;
    });

    VerificationLane lane;
    lane.locale = locale;
    std::uint64_t covered = 0;
    std::uint64_t cursor = results.range.start;
    double sum = 0;
    for (const ASREvent* event : heard) {
        lane.text += event->text;
        // The cursor keeps overlapping audio from counting twice. In a probe over 0..16000, events
        // at 0..8000 and 6000..12000 add 8000 and then 4000, as the second starts from the cursor
        // at 8000; coverage is 12000 / 16000 = 0.75.
        std::uint64_t low = std::max({event->range.start, cursor, results.range.start});
        std::uint64_t high = std::min(event->range.end, results.range.end);
        if (high > low) {
            covered += high - low;
            cursor = high;
        }
        for (const auto& run : event->confidenceRuns) {
            // The mean weighs each run equally, whatever its length. Runs without a finite
            // confidence are skipped, and if none is left the mean stays unset instead of becoming
            // 0.
            if (!run.confidence || !std::isfinite(*run.confidence)) continue;
            sum += *run.confidence;
            ++lane.confidenceCount;
        }
    }
    std::uint64_t length = results.range.end - results.range.start;
    lane.coverage = length == 0 ? 0 : static_cast<double>(covered) / static_cast<double>(length);
    if (lane.confidenceCount > 0) lane.confidenceMean = sum / static_cast<double>(lane.confidenceCount);
    lane.status = heard.empty() ? Status::empty : Status::completed;
    lane.seconds = seconds;
    return lane;
}

// Failures of the session, the timeout and cancellation of the caller come back as a lane with
// status error or timeout, not as exceptions. The time reported includes stopping the session when
// that was needed.
Async<VerificationLane> BilingualVerifier::recognize(std::string locale, std::vector<float> samples, SampleRange range,
                                                     tavik::platform::Duration timeout, std::uint32_t source,
                                                     std::uint64_t epoch, ProbeSessionMaker make, ProbeEnvironment environment) {
    if (!environment.executor) environment.executor = ThreadPool::shared().executor();
    const double start = environment.uptime->now().seconds();
    auto elapsed = [&] { return environment.uptime->now().seconds() - start; };
    ASRSpec spec(source, epoch, locale, RecognitionBackend::system, range.start);
    std::shared_ptr<ASRSession> session;
    try {
        session = make(spec, SystemSpeechObserver([](const SystemSpeechObservation&) {}));
        if (!session) throw ServiceError("speech_unavailable", "No recogniser session was made");
    } catch (...) {
        co_return failureLane(locale, std::current_exception(), elapsed());
    }

    Mailbox<ChildEnd> ended(2);
    Task<void> children[2] = {
        spawnChild(environment.executor, reportChild(recognition(session, std::move(samples), range, environment.executor), ended)),
        spawnChild(environment.executor, reportChild(deadline(environment.deadlines, timeout), ended)),
    };
    std::optional<VerificationResults> results;
    std::exception_ptr failure;
    try {
        // The first child to end decides the outcome, and both are cancelled because the loser has
        // nothing more to add.
        auto first = co_await ended.next();
        for (auto& child : children) child.cancel();
        if (first && first->results) {
            results = std::move(first->results);
            // Each child reports once, so this second message is the deadline's.
            co_await ended.next(); // the cancelled child has ended
        } else {
            failure = first ? first->error : std::make_exception_ptr(TaskCancelled());
            co_await stopQuietly(session);
        }
    } catch (...) {
        // The caller was cancelled while the group ran.
        for (auto& child : children) child.cancel();
        if (!failure) failure = std::current_exception();
    }
    if (failure) {
        co_await stopQuietly(session);
        co_return failureLane(locale, failure, elapsed());
    }
    // Cancellation may arrive after the results did; the lane then reports the cancellation, not
    // the measurement.
    if (isCancelled()) {
        co_await stopQuietly(session);
        co_return failureLane(locale, std::make_exception_ptr(TaskCancelled()), elapsed());
    }
    co_return measureLane(locale, *results, elapsed());
}

} // namespace TavikServices
