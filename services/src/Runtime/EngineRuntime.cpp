/*
 * Brings a source from a start request to a ready recogniser, and holds the entry points and small
 * helpers the rest of the runtime builds on. Public operations keep the runtime alive, hop to its
 * executor and continue in a private step there. Start prepares the recogniser, sends the engine
 * its command, applies the reply, and then waits for the resulting slot to report ready. Because
 * waits let other operations run, shutdown and failure are checked again after preparation. The
 * text helpers count and cut by visible character, not by byte.
 */
#include "Runtime/EngineRuntime.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {

namespace runtime {

// Turns a step's outcome into a value: null means success. A step that returned normally in a
// cancelled task still counts as cancelled, so a swallowed cancellation is not taken for success.
Async<std::exception_ptr> failureOf(Async<void> step) {
    std::exception_ptr error;
    try {
        co_await std::move(step);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error && isCancelled()) error = cancellation();
    co_return error;
}

// An unknown source yields an empty task, and the map is left without a new entry, which
// operator[] would have added.
Task<void> taskOf(const std::map<std::uint32_t, Task<void>>& tasks, std::uint32_t source) {
    const auto found = tasks.find(source);
    return found == tasks.end() ? Task<void>() : found->second;
}

std::string describe(const std::exception_ptr& error) { return errorDescription(error); }

std::exception_ptr cancellation() { return std::make_exception_ptr(TaskCancelled()); }

ServiceError stalled(std::string message) { return ServiceError("asr_stalled", std::move(message)); }

} // namespace runtime

// The first wording serves any backend other than system and cloud and shows its spelling. The
// locale also travels as the "language" argument, apart from the English message.
ServiceError recogniserNotReady(const RecognitionBackendName& backend, const std::string& locale) {
    std::string recogniser = "The on-device recogniser (" + backend.spelling() + ")";
    if (backend == RecognitionBackend::system) recogniser = "The system recogniser (PocketSphinx)";
    if (backend == RecognitionBackend::cloud) recogniser = "The cloud recogniser";
    return ServiceError("asr_prepare_timeout",
                        recogniser + " for " + locale + " was not ready within " +
                            std::to_string(recogniserPreparationDeadline.count()) + " seconds",
                        std::nullopt, ServiceError::Arguments{{"language", locale}});
}

namespace runtime {

// Matches the code that stalled() puts on its errors; the two must change together.
bool isStall(const std::exception_ptr& error) { return isServiceError(error, "asr_stalled"); }

namespace {

// Runs `body` over the extended grapheme clusters of `text`; stops when it returns false.
template <class Body> void eachCharacterEnd(std::string_view text, Body body) {
    // Empty text never reaches the body. The ends passed to it are exclusive UTF-16 offsets into
    // the converted string, not byte offsets into the input.
    if (text.empty()) return;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without break rules every code point counts as one character.
        for (std::int32_t i = unicode.moveIndex32(0, 1); i <= unicode.length(); i = unicode.moveIndex32(i, 1)) {
            if (!body(unicode, i) || i == unicode.length()) return;
        }
        return;
    }
    breaks->setText(unicode);
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
        if (!body(unicode, end)) return;
    }
}

} // namespace

// A letter followed by a combining accent counts as one: "e" plus U+0301 is three bytes and two
// code points, but one character.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    eachCharacterEnd(text, [&](const icu::UnicodeString&, std::int32_t) {
        ++count;
        return true;
    });
    return count;
}

std::string leadingCharacters(std::string_view text, std::size_t count) {
    if (text.size() <= count) return std::string(text); // never more characters than bytes
    std::size_t seen = 0;
    std::string result(text);
    // For "e", U+0301, "a", "b" and a count of 2, the five bytes pass the shortcut above. The
    // first end is 2 and seen is 1, so the walk goes on; the second end is 3, and the result is
    // the accented letter and "a". If the text has fewer characters than asked for, the body never
    // cuts and the full copy made beforehand is returned.
    eachCharacterEnd(text, [&](const icu::UnicodeString& unicode, std::int32_t end) {
        if (++seen < count) return true;
        // toUTF8String appends, so the full copy has to go first.
        result.clear();
        unicode.tempSubString(0, end).toUTF8String(result);
        return false;
    });
    return result;
}

} // namespace runtime

std::shared_ptr<EngineRuntime> EngineRuntime::make(Options options) {
    return std::shared_ptr<EngineRuntime>(new EngineRuntime(std::move(options)));
}

// A missing executor becomes a new serial one and a missing pool the shared one. The translator is
// wrapped in the body, after translationTrace_ is set, because its trace takes a copy of that
// callback. The copy keeps the trace independent of the runtime's lifetime.
EngineRuntime::EngineRuntime(Options options)
    : core_(std::move(options.core)), factory_(std::move(options.factory)), sink_(std::move(options.sink)), auxiliaryFactory_(std::move(options.auxiliaryFactory)),
      realtime_(options.realtime), languageSelector_(std::move(options.languageSelector)),
      diagnostic_(std::move(options.diagnostic)), lidDebug_(options.lidDebug),
      translationTrace_(std::move(options.translationTrace)), speechActivity_(std::move(options.speechActivity)),
      audioSkipped_(std::move(options.audioSkipped)), translationFailed_(std::move(options.translationFailed)),
      recognitionLagging_(std::move(options.recognitionLagging)),
      clocks_(std::move(options.clocks)),
      executor_(options.executor ? std::move(options.executor) : ExecutorRef(SerialExecutor::make())),
      pool_(options.pool ? std::move(options.pool) : ThreadPool::shared().executor()) {
    if (options.translator) {
        SentenceTranslation::Trace trace;
        if (translationTrace_) trace = [output = translationTrace_](std::string line) { output(line); };
        translator_ = SentenceTranslation::make(std::move(options.translator), std::move(trace));
    }
}

EngineRuntime::~EngineRuntime() = default;

void EngineRuntime::emit(const std::string& line) const {
    if (diagnostic_) diagnostic_(line);
}

void EngineRuntime::recordFailure(ServiceError error) { failure_ = std::move(error); }

// Shutdown takes precedence over a recorded failure. The failure is thrown as a copy and stays
// recorded, so later calls are refused with it too.
void EngineRuntime::ensureOpen() const {
    if (closing_) throw ServiceError("closing", "Engine runtime is shutting down");
    if (failure_) throw *failure_;
}

// The reply is carried out before this returns, so a caller can rely on its effects in the next
// line.
void EngineRuntime::sendAndApply(const JSON::Object& command, bool schedule) {
    const EngineUpdate update = core_->send(command);
    apply(update, schedule);
}

// self keeps the runtime alive while the work waits on the executor; push, stop and finish follow
// the same pattern.
Async<SourceStatus> EngineRuntime::start(std::uint32_t source, std::string locale, RecognitionBackendName backend,
                                         std::vector<std::string> candidates) {
    auto self = shared_from_this();
    auto starting = runOn(executor_, startOnRuntime(source, std::move(locale), std::move(backend), std::move(candidates)));
    co_return co_await std::move(starting);
}

Async<void> EngineRuntime::push(std::uint32_t source, std::uint64_t session, PCMBlock block) {
    auto self = shared_from_this();
    auto pushing = runOn(executor_, pushOnRuntime(source, session, std::move(block)));
    co_await std::move(pushing);
}

Async<void> EngineRuntime::stop(std::uint32_t source, bool drain) {
    auto self = shared_from_this();
    co_await runOn(executor_, stopOnRuntime(source, drain));
}

Async<void> EngineRuntime::finish(bool drain) {
    auto self = shared_from_this();
    co_await runOn(executor_, finishOnRuntime(drain));
}

Async<void> EngineRuntime::command(JSON::Object command) {
    auto self = shared_from_this();
    // From here the check and the send run on the executor with no wait between them, so no other
    // operation can close the runtime in the middle.
    co_await switchTo(executor_);
    ensureOpen();
    sendAndApply(command, true);
}

Async<std::optional<ServiceError>> EngineRuntime::currentFailure() {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    co_return failure_;
}

Async<void> EngineRuntime::traceFailure(std::exception_ptr error, std::uint32_t source, std::string stage,
                                        std::int64_t queued) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    traceFailureNow(error, source, stage, queued);
}

Async<void> EngineRuntime::idle() {
    std::shared_ptr<TaskGroup> detached = detached_;
    // An activity in one group may start work in the other while this waits, so both counts are
    // read again until both are zero.
    while (activities_.running() > 0 || detached->running() > 0) {
        co_await activities_.waitAll();
        co_await detached->waitAll();
    }
}

Async<SourceStatus> EngineRuntime::startOnRuntime(std::uint32_t source, std::string locale, RecognitionBackendName backend,
                                                  std::vector<std::string> candidates) {
    ensureOpen();
    // The entry marks a start in progress for this source alone; other sources can start
    // meanwhile. A refused second start leaves the first one's entry in place.
    if (!preflights_.insert(source).second)
        throw ServiceError("source_busy", "Source preparation is already in progress");
    std::optional<SourceStatus> status;
    std::exception_ptr error;
    try {
        auto steps = startSteps(source, std::move(locale), std::move(backend), std::move(candidates));
        status = co_await std::move(steps);
    } catch (...) {
        error = std::current_exception();
    }
    // Reached on success and on failure alike, so a failed start can be tried again.
    preflights_.erase(source);
    if (error) std::rethrow_exception(error);
    co_return std::move(*status);
}

Async<SourceStatus> EngineRuntime::startSteps(std::uint32_t source, std::string locale, RecognitionBackendName backend,
                                              std::vector<std::string> candidates) {
    // Without candidates only the locale is prepared. With them only the candidates are, so a
    // locale missing from that list is not added.
    std::vector<std::string> locales = candidates.empty() ? std::vector<std::string>{locale} : candidates;
    co_await factory_->prepare(backend, std::move(locales));
    // Preparation may take long, and the task may have been cancelled or the runtime closed or
    // failed during it.
    checkCancellation();
    ensureOpen();

    // Traces of an earlier run of this source go only now, so a failed preparation leaves them
    // untouched.
    captureClocks_.erase(source);
    speechThrough_.erase(source);
    cancelledSources_.erase(source);
    aborts_.erase(source);

    JSON::Array candidateList;
    for (const auto& candidate : candidates) candidateList.push_back(runtime::text(candidate));
    // Sent without sendAndApply so that the old source failure is cleared between the two steps: a
    // send that throws keeps it, and a failure recorded while applying the reply survives.
    const EngineUpdate started = core_->send(JSON::Object{{"type", runtime::command("start")},
                                                          {"source", runtime::number(source)},
                                                          {"locale", runtime::text(locale)},
                                                          {"backend", runtime::text(backend.spelling())},
                                                          {"candidates", JSON::array(std::move(candidateList))}});
    sourceFailures_.erase(source);
    apply(started, true);

    // Selecting a language needs a selector, the system backend and at least two candidates to
    // choose from. The command carries the session number the engine has just assigned.
    if (languageSelector_ && backend == RecognitionBackend::system && candidates.size() >= 2) {
        const SourceStatus status = core_->sourceStatus(source);
        sendAndApply(JSON::Object{{"type", runtime::command("enable_language_selection")},
                                  {"source", runtime::number(source)},
                                  {"session", runtime::number(status.session)}},
                     true);
    }

    // Applying the start reply should have created the slot. If it did not, a recorded runtime
    // failure is the better explanation and is raised first.
    const auto found = slots_.find(source);
    if (found == slots_.end()) {
        if (failure_) throw *failure_;
        throw ServiceError("start_failed", "No backend session was created");
    }
    checkCancellation();
    // The mailbox is taken out of the slot before waiting, since the slot may leave the map
    // meanwhile and the iterator must not be used after that.
    Mailbox<SourceStatus> ready = found->second->ready;
    std::optional<SourceStatus> status = co_await ready.next();
    // An empty result means the mailbox ended without a status.
    if (!status) throw ServiceError("start_cancelled", "Source stopped before becoming ready");

    sourceStops_.erase(source);
    disabledAuxiliaries_.erase(source);
    auxiliarySamples_[source] = 0;

    // Auxiliary analysis is optional: a factory that throws or returns null does not fail the
    // start. Both cases end up in refused, which is logged, and the engine is told that this
    // session runs without it.
    if (auxiliaryFactory_) {
        std::shared_ptr<AuxiliarySession> made;
        std::exception_ptr refused;
        try {
            made = auxiliaryFactory_->make(source, status->session);
            if (!made) throw ServiceError("auxiliary_unavailable", "No auxiliary analysis session was made");
        } catch (...) {
            refused = std::current_exception();
        }
        if (made) {
            startAuxiliary(source, status->session, std::move(made));
        } else {
            emit("auxiliary event=disabled source=" + std::to_string(source) + " reason=" + runtime::describe(refused));
            sendAndApply(JSON::Object{{"type", runtime::command("auxiliary_disabled")},
                                      {"source", runtime::number(source)},
                                      {"session", runtime::number(status->session)}},
                         true);
        }
    }
    co_return std::move(*status);
}

} // namespace TavikServices
