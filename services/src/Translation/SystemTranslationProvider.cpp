/*
 * Wraps the callback-based system translator in coroutines that can be cancelled. The translation
 * entry points meet in one overload that moves to the executor and takes the busy flag; the text
 * is then translated through a session kept for the latest language pair. The static functions
 * work without a provider: they put their questions to the system translator they are given and
 * touch neither session nor flag.
 */
#include "Translation/SystemTranslationProvider.hpp"

#include "Foundation/ServiceError.hpp"
#include "Models/ModelLanguages.hpp"
#include "Translation/BusyScope.hpp"

#include <algorithm>
#include <mutex>

namespace TavikServices {

using tavik::platform::TranslationFailure;
using tavik::platform::TranslationPairStatus;
using tavik::platform::TranslatorSession;

namespace {

// What the translator's callback delivers. When `failure` is set, `text` is not used.
struct Outcome {
    std::string text;
    std::optional<TranslationFailure> failure;
};

// Links a translation in flight to the task's cancellation, whichever comes first.
struct CancelLink {
    // Guards both fields below, since the request and the attachment may come from different
    // threads. Whichever takes the lock second sees what the first one left.
    std::mutex mutex;
    TranslatorSession::Cancel cancel;
    bool requested = false;

    void request() {
        // Copied under the lock but run after it is released, so a cancel function that comes back
        // to this link does not block on the mutex.
        TranslatorSession::Cancel run;
        {
            std::lock_guard lock(mutex);
            requested = true;
            run = cancel;
        }
        if (run) run();
    }
    void attach(TranslatorSession::Cancel c) {
        bool already;
        {
            std::lock_guard lock(mutex);
            cancel = c;
            already = requested;
        }
        // The request came first and found no function to run, so it is carried out here. In the
        // other order `already` is false and `request` runs it.
        if (already && c) c();
    }
};

const std::string notInstalledMessage =
    "Apertium has no installed pair for these languages; install the pair's package with the system's package manager";

} // namespace

std::shared_ptr<SystemTranslationProvider> SystemTranslationProvider::make(SystemTranslatorRef system, ExecutorRef executor) {
    return std::shared_ptr<SystemTranslationProvider>(new SystemTranslationProvider(std::move(system), std::move(executor)));
}

SystemTranslationProvider::SystemTranslationProvider(SystemTranslatorRef system, ExecutorRef executor)
    : system_(std::move(system)), executor_(std::move(executor)) {}

// Holds the three job fields that `translateText` reads. If the translation came to depend on
// another field, that field would have to be added here, or sentences differing only in it would
// share a cached result.
std::optional<TranslationInput> SystemTranslationProvider::reusableInput(const TranslationJob& job) const {
    return TranslationInput{job.text, job.sourceLocale, job.target, {}};
}

// The translator delivers its text in one piece, so nothing is emitted, and the run list stays
// empty because no source ranges are known.
Async<TranslationResult> SystemTranslationProvider::translateResult(TranslationJob job, Emit) {
    std::string text = co_await translate(std::move(job));
    co_return TranslationResult{std::move(text), {}};
}

Async<std::string> SystemTranslationProvider::translate(TranslationJob job, Emit) {
    co_return co_await translate(std::move(job));
}

Async<std::string> SystemTranslationProvider::translate(TranslationJob job) {
    // Keeps the provider, and with it the busy flag, alive across the suspensions below.
    auto self = shared_from_this();
    co_await switchTo(executor_);
    if (busy_) throw ServiceError("translation_busy", "Apertium already has an active request");
    BusyScope scope(busy_);
    co_return co_await translateText(std::move(job));
}

Async<std::string> SystemTranslationProvider::translateText(TranslationJob job) {
    // Returns before the system is asked, so text already in the target language needs no
    // installed pair.
    if (ModelLanguages::sameTranslationLanguage(job.sourceLocale, job.target)) co_return job.text;

    // Asked for each job, even when a session for the pair exists, so a change in the pair's
    // status is noticed.
    const TranslationPairStatus status = system_->status(job.sourceLocale, job.target);
    if (status != TranslationPairStatus::installed) {
        throw ServiceError(status == TranslationPairStatus::supported ? "translation_assets_missing"
                                                                      : "translation_unsupported",
                           notInstalledMessage, std::nullopt,
                           ServiceError::Arguments{{"source", job.sourceLocale},
                                                   {"target", job.target},
                                                   {"status", std::string(tavik::platform::rawValue(status))}});
    }
    checkCancellation();
    // The key is directional: "en/es" and "es/en" need separate sessions. Only the latest pair is
    // kept, so alternating between two makes a new session each time.
    const std::string pair = job.sourceLocale + "/" + job.target;
    if (pair_ != pair) {
        // A pair whose session could not be made is not remembered, so the next job tries again.
        session_ = system_->makeSession(job.sourceLocale, job.target);
        pair_ = session_ ? std::optional<std::string>(pair) : std::nullopt;
    }
    if (!session_) throw ServiceError("translation_session", "Cannot start Apertium");

    // Shared by the lambda below, so the session lives as long as the request that uses it.
    auto session = session_;
    auto link = std::make_shared<CancelLink>();
    auto start = [session, link, text = job.text](Continuation<Outcome> resume) {
        // The cancel function exists only once `translate` has returned, so a cancellation may
        // arrive before it is attached; the link remembers it until then.
        link->attach(session->translate(text, [resume](std::string translated, std::optional<TranslationFailure> failure) {
            resume.resume(Outcome{std::move(translated), std::move(failure)});
        }));
    };
    // Must be in place before the suspension, or a cancellation during the wait would not reach
    // the translator.
    CancellationHandler onCancel([link] { link->request(); });
    Outcome outcome = co_await suspendWith<Outcome>(start);
    // Comes before the failure check, so a cancelled job ends as cancelled even if stopping the
    // translator made it report a failure.
    checkCancellation();
    if (outcome.failure) {
        auto& [code, message, arguments] = *outcome.failure;
        throw ServiceError(code, message, std::nullopt,
                           arguments.empty() ? std::nullopt : std::optional<ServiceError::Arguments>(arguments));
    }
    co_return std::move(outcome.text);
}

std::string SystemTranslationProvider::strategyName() { return "system_default"; }

std::string SystemTranslationProvider::strategyName(int major, int minor) {
    // 26.4 and 27.0 give "low_latency", 26.3 gives "system_default".
    const bool lowLatency = major > 26 || (major == 26 && minor >= 4);
    return lowLatency ? "low_latency" : "system_default";
}

tavik::platform::TranslationConfiguration SystemTranslationProvider::configuration(const SystemTranslatorRef& system,
                                                                                   const std::string& source,
                                                                                   const std::string& target) {
    return system->configuration(source, target);
}

Async<std::vector<std::string>> SystemTranslationProvider::supportedLocales(SystemTranslatorRef system) {
    std::vector<std::string> languages = system->supportedLanguages();
    std::sort(languages.begin(), languages.end());
    co_return languages;
}

Async<PairAvailability> SystemTranslationProvider::availability(SystemTranslatorRef system, std::string source,
                                                               std::string target) {
    // Tested first, because the system's answer for a language paired with itself does not matter.
    if (ModelLanguages::sameTranslationLanguage(source, target)) co_return PairAvailability::same;
    switch (system->status(source, target)) {
    case TranslationPairStatus::installed: co_return PairAvailability::installed;
    case TranslationPairStatus::supported: co_return PairAvailability::supported;
    case TranslationPairStatus::unsupported: co_return PairAvailability::unsupported;
    }
    // Reached only if the status holds a value outside the three enumerators; it counts as
    // unsupported.
    co_return PairAvailability::unsupported;
}

Async<void> SystemTranslationProvider::validateAvailability(SystemTranslatorRef system, std::vector<std::string> sources,
                                                           std::string target) {
    // Stops at the first pair that cannot be used and names it in the error's arguments. An empty
    // source list succeeds.
    for (const std::string& source : sources) {
        if (ModelLanguages::sameTranslationLanguage(source, target)) continue;
        const TranslationPairStatus status = system->status(source, target);
        if (status == TranslationPairStatus::installed) continue;
        throw ServiceError(status == TranslationPairStatus::supported ? "translation_assets_missing"
                                                                      : "translation_unsupported",
                           "Prepare the language pair in Model Hub", std::nullopt,
                           ServiceError::Arguments{{"source", source}, {"target", target}});
    }
    co_return;
}

} // namespace TavikServices
