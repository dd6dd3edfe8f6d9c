/*
 * Decides which of several candidate languages is spoken in a short stretch of audio. select
 * checks the request, trims leading zeros and packs the rest into one Probe, which it passes to
 * the probe owner as deferred work. That work, runProbe, starts one recognition per candidate over
 * the same shared Probe, collects the lanes through a mailbox and gives them to decideLanguage.
 */
#include "SystemSpeech/SystemLanguageSelector.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "SystemSpeech/ProbeRecognisers.hpp"
#include "SystemSpeech/SystemSpeechSession.hpp"
#include "SystemSpeech/BilingualVerifier.hpp"
#include "SystemSpeech/SelectionDecision.hpp"

namespace TavikServices {
namespace {

// At 16 kHz these are three and six seconds, both inclusive.
constexpr std::size_t shortestProbe = 48000;
constexpr std::size_t longestProbe = 96000;

bool valid(const LanguageSelectionRequest& request) {
    // Tested before the subtraction below, which is unsigned and would wrap for a reversed range.
    if (request.range.end <= request.range.start) return false;
    std::uint64_t length = request.range.end - request.range.start;
    if (length < shortestProbe || length > longestProbe || request.samples.size() != length) return false;
    for (float sample : request.samples)
        if (!std::isfinite(sample)) return false;
    if (request.candidates.size() < 2 || request.candidates.size() > 8) return false;
    // Candidates are compared by exact spelling; a repeated one makes the set smaller than the
    // list.
    std::set<std::string> distinct(request.candidates.begin(), request.candidates.end());
    return distinct.size() == request.candidates.size();
}

// Filled by select and then shared as const, so the lanes running at once can read it without a
// lock.
struct Probe {
    std::vector<std::string> candidates;
    std::vector<float> samples;
    SampleRange range;
    std::uint32_t source = 0;
    std::uint64_t epoch = 0;
    bool outsideHint = false;
};

Async<void> recognizeInto(Mailbox<VerificationLane> lanes, std::string locale, std::shared_ptr<const Probe> probe,
                          Duration timeout, ProbeSessionMaker make, ProbeEnvironment environment) {
    auto lane = BilingualVerifier::recognize(std::move(locale), probe->samples, probe->range, timeout, probe->source,
                                             probe->epoch, std::move(make), std::move(environment));
    lanes.offer(co_await std::move(lane));
}

// Every candidate at once, each in its own session; the lanes in the order they finish.
Async<LanguageSelectionDecision> runProbe(std::shared_ptr<const Probe> probe, Duration timeout, ProbeSessionMaker make,
                                          ProbeEnvironment environment, std::shared_ptr<LanguageIdentifier> language) {
    // Each child offers at most one lane, so room for one per candidate is enough and no offer has
    // to wait for the reader.
    Mailbox<VerificationLane> finished(static_cast<std::int64_t>(probe->candidates.size()));
    std::vector<Task<void>> children;
    for (const auto& candidate : probe->candidates)
        children.push_back(spawnChild(environment.executor, recognizeInto(finished, candidate, probe, timeout, make, environment)));
    std::vector<VerificationLane> lanes;
    while (lanes.size() < probe->candidates.size()) {
        auto lane = co_await finished.next();
        // A closed mailbox ends the collection early, and the decision is made from the lanes that
        // arrived.
        if (!lane) break;
        lanes.push_back(std::move(*lane));
    }
    co_return decideLanguage(lanes, probe->outsideHint, *language);
}

} // namespace

SystemLanguageSelector::SystemLanguageSelector()
    : SystemLanguageSelector(probeSessions(ProbeRecognisers::over(tavik::platform::speech::systemSpeech())),
                             std::chrono::seconds(3), LanguageProbeOwner::shared()) {}

SystemLanguageSelector::SystemLanguageSelector(ProbeSessionMaker make, Duration timeout, std::shared_ptr<LanguageProbeOwner> owner,
                                             ProbeEnvironment environment, std::shared_ptr<LanguageIdentifier> language)
    : make(std::move(make)), timeout(timeout), owner(std::move(owner)), environment_(std::move(environment)),
      language_(std::move(language)) {
    // Runs after the member is moved in, so an environment given without an executor falls back to
    // the shared pool.
    if (!environment_.executor) environment_.executor = ThreadPool::shared().executor();
}

Async<LanguageSelectionDecision> SystemLanguageSelector::select(LanguageSelectionRequest request) {
    if (!valid(request))
        throw ServiceError("language_selection_input", "Expected three to six seconds of audio and two to eight distinct candidates");
    // Only samples of exactly zero count as silence. If there is nothing else, the answer is
    // insufficient and the probe owner is not involved.
    auto firstSound = std::find_if(request.samples.begin(), request.samples.end(), [](float sample) { return sample != 0; });
    if (firstSound == request.samples.end()) co_return LanguageSelectionDecision{LanguageSelectionDecision::Outcome::insufficient, std::nullopt};

    // Leading silence is cut, keeping at least three seconds.
    std::size_t cut = std::min(static_cast<std::size_t>(firstSound - request.samples.begin()), request.samples.size() - shortestProbe);
    auto probe = std::make_shared<Probe>();
    probe->candidates = request.candidates;
    probe->samples.assign(request.samples.begin() + static_cast<std::ptrdiff_t>(cut), request.samples.end());
    // The start moves with the cut, so the range still matches the sample count. With 80000
    // samples and 40000 leading zeros, the cut is min(40000, 32000) = 32000: 48000 samples remain,
    // of which the first 8000 are zeros.
    probe->range = SampleRange{request.range.start + cut, request.range.end};
    probe->source = request.source;
    probe->epoch = request.epoch;
    probe->outsideHint = request.outsideHint;

    // The work captures copies rather than `this`, so it does not depend on the selector living
    // on. runProbe takes its arguments by value, so its coroutine does not refer back to the
    // captures either.
    LanguageProbeOwner::Work work = [probe = std::shared_ptr<const Probe>(probe), timeout = timeout, make = make,
                                     environment = environment_, language = language_] {
        return runProbe(probe, timeout, make, environment, language);
    };
    auto decided = owner->probe(timeout, std::move(work));
    co_return co_await std::move(decided);
}

} // namespace TavikServices
