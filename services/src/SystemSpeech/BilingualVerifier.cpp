/*
 * Checks a verification request, runs its samples through one recognition lane per locale and
 * gathers the lanes into a report; the JSON forms of the report and its parts are here too.
 * verify() works on the object's serial executor and admits one request at a time: a flag set
 * before the first lane turns later arrivals away with a busy report until the lanes are done. The
 * lanes affect only the report's reason, while its outcome keeps the default.
 */
#include "SystemSpeech/BilingualVerifier.hpp"

#include <cmath>

#include "SystemSpeech/SystemSpeechSession.hpp"

namespace TavikServices {
namespace {

// By the error text below these limits are one and eight seconds, which means 16,000 samples per
// second.
constexpr std::size_t minimumSamples = 16000;
constexpr std::size_t maximumSamples = 128000;
constexpr std::size_t maximumBase = 512;

ServiceError invalidRequest() {
    return ServiceError("verification_input", "Expected one to eight seconds of contiguous audio and two distinct locales");
}

bool valid(const VerificationRequest& request) {
    // Has to come first: with the end before the start, the unsigned difference in the next check
    // would wrap.
    if (request.range.end <= request.range.start) return false;
    if (request.samples.size() != request.range.end - request.range.start) return false;
    if (request.samples.size() < minimumSamples || request.samples.size() > maximumSamples) return false;
    for (float sample : request.samples)
        if (!std::isfinite(sample)) return false;
    return request.current != request.candidate && request.base.size() <= maximumBase;
}

std::shared_ptr<ASRSession> verificationSession(const ASRSpec& spec, SystemSpeechObserver) {
    return std::make_shared<SystemSpeechSession>(spec, false, verificationConfiguration);
}

// readJson accepts only the outcomes listed here, so a new one must be added to this list as well
// as to rawValue.
constexpr VerificationOutcome outcomes[] = {VerificationOutcome::keep, VerificationOutcome::switch_,
                                            VerificationOutcome::insufficient, VerificationOutcome::suspectedMixed};

} // namespace

std::string_view rawValue(VerificationOutcome outcome) noexcept {
    switch (outcome) {
    case VerificationOutcome::keep: return "keep";
    case VerificationOutcome::switch_: return "switch";
    case VerificationOutcome::insufficient: return "insufficient";
    case VerificationOutcome::suspectedMixed: return "suspected_mixed";
    }
    return "insufficient";
}

void writeJson(JsonWriter& writer, const VerificationBase& base) {
    writer.beginObject();
    writeField(writer, "key", base.key);
    writeField(writer, "textRevision", base.textRevision);
    writer.endObject();
}

void readJson(const JSON& json, VerificationBase& base) {
    ObjectReader reader(json, "VerificationBase");
    reader.required("key", base.key);
    reader.required("textRevision", base.textRevision);
}

void writeJson(JsonWriter& writer, const VerificationReport& report) {
    writer.beginObject();
    writeField(writer, "source", report.source);
    writeField(writer, "session", report.session);
    writeField(writer, "epoch", report.epoch);
    writeField(writer, "range", report.range);
    writeField(writer, "base", report.base);
    writeField(writer, "lanes", report.lanes);
    writeField(writer, "outcome", std::string(rawValue(report.outcome)));
    writeField(writer, "reason", report.reason);
    writer.endObject();
}

// Fills `report` in place, so a throw midway leaves the fields already read changed.
void readJson(const JSON& json, VerificationReport& report) {
    ObjectReader reader(json, "VerificationReport");
    reader.required("source", report.source);
    reader.required("session", report.session);
    reader.required("epoch", report.epoch);
    reader.required("range", report.range);
    reader.required("base", report.base);
    reader.required("lanes", report.lanes);
    std::string outcome;
    reader.required("outcome", outcome);
    bool known = false;
    for (auto candidate : outcomes)
        if (rawValue(candidate) == outcome) report.outcome = candidate, known = true;
    if (!known) throw JsonError("at outcome: unknown verification outcome \"" + outcome + "\"");
    reader.required("reason", report.reason);
}

BilingualVerifier::BilingualVerifier() : BilingualVerifier(verificationSession, std::chrono::seconds(20)) {}

BilingualVerifier::BilingualVerifier(ProbeSessionMaker make, tavik::platform::Duration timeout, ProbeEnvironment environment)
    : make(std::move(make)), timeout(timeout), environment_(std::move(environment)) {
    // The shared pool steps in when the environment names no executor. This must happen before the
    // serial executor is built on it and before the environment is passed to a lane.
    if (!environment_.executor) environment_.executor = ThreadPool::shared().executor();
    executor_ = SerialExecutor::over(environment_.executor);
}

Async<VerificationReport> BilingualVerifier::verify(VerificationRequest request) {
    // Keeps the verifier alive while the coroutine is suspended, even if the caller lets go of it.
    auto self = shared_from_this();
    co_await switchTo(executor_);
    // Tested before the busy flag, so an invalid request throws even while another one is running.
    if (!valid(request)) throw invalidRequest();
    VerificationReport report;
    report.source = request.source;
    report.session = request.session;
    report.epoch = request.epoch;
    report.range = request.range;
    report.base = request.base;
    // Nothing suspends between this test and setting the flag, so two requests on the serial
    // executor cannot both get past it.
    if (busy_) {
        report.reason = "busy";
        co_return report;
    }
    busy_ = true;
    // The lanes run in turn, each with its own copy of the samples and the full timeout, so with
    // the default of 20 seconds a request can take about 40.
    for (const std::string* locale : {&request.current, &request.candidate}) {
        // The flag is cleared before throwing, or later requests would be answered as busy.
        // Cancellation during a lane comes back as that lane's status instead.
        if (isCancelled()) {
            busy_ = false;
            throw TaskCancelled();
        }
        // Named before awaiting: GCC 12 destroys aggregate temporaries of a co_await expression twice.
        auto lane = recognize(*locale, request.samples, request.range, timeout, request.source, request.epoch, make, environment_);
        report.lanes.push_back(co_await std::move(lane));
    }
    busy_ = false;
    bool complete = true;
    // One lane that did not complete is enough for "incomplete_evidence".
    for (const auto& lane : report.lanes) complete = complete && lane.status == VerificationLane::Status::completed;
    report.reason = complete ? "calibration_missing" : "incomplete_evidence";
    co_return report;
}

} // namespace TavikServices
