#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Foundation/TextTrim.hpp"

namespace TavikServices {

// Translates a caption job sentence by sentence through one provider and reuses the sentences it
// has already translated for the same source, epoch and target generation, so a growing caption
// costs one provider request per new or changed sentence.
//
// Calls run on the object's serial executor. One call at a time: a call that arrives while another
// waits for the provider fails with "translation_busy" instead of queueing. Errors are ServiceError
// ("translation_busy", "translation_input", "translation_empty"), TaskCancelled, or the provider's.
class SentenceTranslation : public std::enable_shared_from_this<SentenceTranslation> {
public:
    using Trace = std::function<void(std::string)>;

    static constexpr std::size_t cacheLimit = 128;

    static std::shared_ptr<SentenceTranslation> make(std::shared_ptr<TranslationProvider> provider, Trace trace = {},
                                                     ExecutorRef executor = SerialExecutor::make());

    // `emit` is handed to the provider only when it translates the job whole (no reusable input).
    Async<TranslationResult> translate(TranslationJob job, TranslationProvider::Emit emit);

    // Cached sentences; read it between calls.
    std::size_t cachedSentences() const noexcept { return cache_.size(); }

private:
    struct Entry {
        std::uint32_t source = 0;
        std::uint64_t epoch = 0;
        std::uint64_t targetGeneration = 0;
        TranslationInput input;
        TranslationResult result;
    };

    SentenceTranslation(std::shared_ptr<TranslationProvider> provider, Trace trace, ExecutorRef executor);
    Async<TranslationResult> translateSentences(TranslationJob job);
    void log(const std::string& line) const;

    std::shared_ptr<TranslationProvider> provider_;
    Trace trace_;
    ExecutorRef executor_;
    std::list<Entry> cache_; // least recently used first
    bool busy_ = false;
};

// The job for one sentence of `job`: the text inside `range`, and the sentence's own audio range,
// words and speakers when the job's words place the sentence unambiguously (none otherwise).
TranslationJob sentenceJob(const TranslationJob& job, ByteRange range);

// Spaces translation previews apart: after a preview is dispatched, the next one waits 0.4 s;
// final translations never wait.
struct TranslationPreviewPacing {
    static constexpr Duration spacing = std::chrono::milliseconds(400);

    std::optional<Instant> next;

    // The instant before which only final work may be asked for; none when any work may be.
    std::optional<Instant> hold(Instant now, bool realtime, bool closing) const {
        if (!realtime || closing || !next || *next <= now) return std::nullopt;
        return next;
    }
    // Called as a job is dispatched.
    void dispatched(const TranslationJob& job, Instant now) {
        if (!job.finalRequest) next = now + spacing;
    }
};

} // namespace TavikServices
