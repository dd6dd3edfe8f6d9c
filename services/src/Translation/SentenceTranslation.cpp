/*
 * Splits a caption job into sentences, gets each one from a cache or from the provider, and joins
 * the results into one text with its runs. A call first moves to the executor and takes the busy
 * flag; a job without reusable input goes to the provider whole, any other is cut into pieces that
 * are handled in order. The cache and the busy flag outlive a call, so both are touched only after
 * the move to the executor.
 */
#include "Translation/SentenceTranslation.hpp"

#include "Foundation/ServiceError.hpp"
#include "Models/ModelLanguages.hpp"
#include "Translation/BusyScope.hpp"
#include "Translation/SentenceRanges.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>

namespace TavikServices {
namespace {

// User-perceived characters (grapheme clusters) of UTF-8 text.
std::size_t characterCount(std::string_view text) {
    // ICU calls do nothing once `status` holds an error, so the checks below cover the earlier
    // steps too. On failure the byte count stands in, which is enough because the number goes only
    // into log lines. An "e" followed by a combining acute accent counts as 1 here, though it
    // takes 3 bytes.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    std::size_t count = 0;
    if (U_SUCCESS(status) && characters) {
        characters->setText(utext, status);
        while (characters->next() != icu::BreakIterator::DONE) ++count;
    }
    utext_close(utext);
    return U_SUCCESS(status) ? count : text.size();
}

std::string joinedWords(const std::vector<TimedText>& words) {
    std::string text;
    for (const auto& word : words) text += word.text;
    return text;
}

// The runs a sentence contributes: the provider's runs when they spell out its text exactly.
void appendSentenceRuns(std::vector<TranslationRun>& out, const TranslationResult& result) {
    std::string joined;
    for (const auto& run : result.runs) joined += run.text;
    // Runs whose text differs from the result would change the translation when joined, so the
    // text then becomes a single run without a source range. Runs "Hal" and "lo" are kept for
    // "Hallo" but not for "Hallo!".
    if (!result.runs.empty() && joined == result.text) {
        out.insert(out.end(), result.runs.begin(), result.runs.end());
    } else {
        out.push_back(TranslationRun{result.text, std::nullopt});
    }
}

} // namespace

std::shared_ptr<SentenceTranslation> SentenceTranslation::make(std::shared_ptr<TranslationProvider> provider, Trace trace,
                                                               ExecutorRef executor) {
    return std::shared_ptr<SentenceTranslation>(
        new SentenceTranslation(std::move(provider), std::move(trace), std::move(executor)));
}

SentenceTranslation::SentenceTranslation(std::shared_ptr<TranslationProvider> provider, Trace trace, ExecutorRef executor)
    : provider_(std::move(provider)), trace_(std::move(trace)), executor_(std::move(executor)) {}

void SentenceTranslation::log(const std::string& line) const {
    if (trace_) trace_(line);
}

Async<TranslationResult> SentenceTranslation::translate(TranslationJob job, TranslationProvider::Emit emit) {
    // Keeps the object alive while the coroutine is suspended, even if the caller drops its
    // reference.
    auto self = shared_from_this();
    co_await switchTo(executor_);
    // Checked after the switch, with no suspension before the flag is taken, so two calls on the
    // serial executor cannot both pass.
    if (busy_) throw ServiceError("translation_busy", "Sentence translation already has an active request");
    BusyScope scope(busy_);
    if (!provider_->reusableInput(job)) co_return co_await provider_->translateResult(std::move(job), std::move(emit));
    co_return co_await translateSentences(std::move(job));
}

Async<TranslationResult> SentenceTranslation::translateSentences(TranslationJob job) {
    const std::uint32_t source = job.key.source;
    const std::uint64_t epoch = job.key.epoch;
    const std::uint64_t generation = job.targetGeneration;
    // Entries of this source from another epoch or target generation can no longer match, so they
    // go now instead of using up the limit. Entries of other sources stay.
    cache_.remove_if([&](const Entry& entry) {
        return entry.source == source && (entry.epoch != epoch || entry.targetGeneration != generation);
    });

    const std::string targetLanguage = ModelLanguages::language(job.target);
    // Chinese and Japanese put no space between sentences, so none is inserted for those targets.
    const bool spaced = targetLanguage != "zh" && targetLanguage != "ja";
    const std::string sourceLanguage = ModelLanguages::language(job.sourceLocale);
    const bool sourceSpaced = sourceLanguage != "zh" && sourceLanguage != "ja";

    std::vector<ByteRange> pieces;
    // A job with a unit id is kept as one piece, however many sentences it holds. Empty text
    // yields no piece and so an empty result.
    if (job.unitId) {
        if (!job.text.empty()) pieces.push_back(ByteRange{0, job.text.size()});
    } else {
        pieces = sentenceRanges(job.text, job.sourceLocale);
    }

    std::vector<TranslationRun> runs;
    std::size_t previousEnd = 0;
    for (const ByteRange& piece : pieces) {
        // Sentences finished before a cancellation stay cached, so a later job can reuse them.
        checkCancellation();
        TranslationJob sentence = sentenceJob(job, piece);
        // Must be taken before `sentence` is moved into the provider call; it becomes the key of
        // the cache entry.
        std::optional<TranslationInput> input = provider_->reusableInput(sentence);
        if (!input) throw ServiceError("translation_input", "Sentence translation input is unavailable");
        const std::size_t chars = characterCount(sentence.text);

        auto found = std::find_if(cache_.begin(), cache_.end(), [&](const Entry& entry) {
            return entry.source == source && entry.epoch == epoch && entry.targetGeneration == generation &&
                   entry.input == *input;
        });
        TranslationResult result;
        if (found != cache_.end() && !job.forceRefresh.value_or(false)) {
            // Moves the entry to the back, the most recently used end, without copying it. That is
            // why the result is then read from `back()`.
            cache_.splice(cache_.end(), cache_, found);
            log("translation event=sentence_reuse request=" + std::to_string(job.id) + " chars=" + std::to_string(chars));
            result = cache_.back().result;
        } else {
            log("translation event=sentence_send request=" + std::to_string(job.id) + " chars=" + std::to_string(chars) +
                " final=" + (job.finalRequest ? "true" : "false"));
            // Partial output covers one sentence and not the whole caption, so it is discarded.
            TranslationProvider::Emit ignore = [](std::string) -> Async<void> { co_return; };
            result = co_await provider_->translateResult(std::move(sentence), std::move(ignore));
            checkCancellation();
            // Thrown before the entry is stored, so a blank result is never reused.
            if (isBlank(result.text)) throw ServiceError("translation_empty", "Translation returned no sentence text");
            // A forced refresh replaces its entry. `found` is still valid: only this call, which holds
            // the busy flag, changes the cache.
            if (found != cache_.end()) cache_.erase(found);
            cache_.push_back(Entry{source, epoch, generation, std::move(*input), result});
            while (cache_.size() > cacheLimit) cache_.pop_front();
        }
        // Only blanks lie between two pieces. A source that writes blanks between its sentences and
        // has none here ("5.^") keeps them together.
        if (!runs.empty() && spaced && (!sourceSpaced || piece.start > previousEnd))
            runs.push_back(TranslationRun{" ", std::nullopt});
        appendSentenceRuns(runs, result);
        // The next piece's start is compared with this end: pieces 0-5 and 6-10 have a blank
        // between them, pieces 0-5 and 5-9 have none.
        previousEnd = piece.end;
    }

    checkCancellation();
    // Building the text from the runs guarantees that they spell it out exactly.
    TranslationResult combined;
    for (const auto& run : runs) combined.text += run.text;
    combined.runs = std::move(runs);
    co_return combined;
}

// Starts with the text and the copied job fields. Audio range, words and speakers are set only
// after the last check, so each early return yields a job without them.
TranslationJob sentenceJob(const TranslationJob& job, ByteRange range) {
    TranslationJob sentence;
    sentence.id = job.id;
    sentence.key = job.key;
    sentence.sourceRevision = job.sourceRevision;
    sentence.lineage = job.lineage;
    sentence.targetGeneration = job.targetGeneration;
    sentence.sourceLocale = job.sourceLocale;
    sentence.target = job.target;
    sentence.context = job.context;
    sentence.finalRequest = job.finalRequest;
    sentence.forceRefresh = job.forceRefresh;
    sentence.text = job.text.substr(range.start, range.end - range.start);

    // Word offsets below are sums of word lengths, so they fit `range` only if the words spell out
    // the job's text byte for byte.
    if (!job.words || job.words->empty() || joinedWords(*job.words) != job.text) return sentence;

    struct Placed {
        std::size_t start, end;
        const TimedText* word;
    };
    std::vector<Placed> leading, trailing;
    std::vector<TimedText> inner;
    std::size_t at = 0;
    for (const TimedText& word : *job.words) {
        const std::size_t start = at;
        const std::size_t end = at + word.text.size();
        at = end;
        if (end <= range.start) {
            leading.push_back({start, end, &word});
        } else if (start >= range.end) {
            trailing.push_back({start, end, &word});
        } else {
            const std::string_view text(word.text);
            const std::size_t cutStart = std::max(start, range.start);
            const std::size_t cutEnd = std::min(end, range.end);
            // A word may stick out of the sentence by blanks only. In "Hi. Yo." with range 4-7,
            // the word " Yo." spans 3-7 and is cut to "Yo."; a word "Hi. Yo." would carry audio of
            // both sentences, so placement is given up.
            if (!isBlank(text.substr(0, cutStart - start)) || !isBlank(text.substr(cutEnd - start))) return sentence;
            inner.push_back(TimedText{std::string(text.substr(cutStart - start, cutEnd - cutStart)), word.range});
        }
    }
    if (inner.empty() || joinedWords(inner) != sentence.text) return sentence;

    SampleRange audio{inner.front().range.start, inner.front().range.end};
    // Takes the extremes of all words, since their times need not follow the text order.
    for (const auto& word : inner) {
        audio.start = std::min(audio.start, word.range.start);
        audio.end = std::max(audio.end, word.range.end);
    }
    // A neighbouring word that overlaps the sentence in time makes its audio ambiguous. Touching
    // is allowed: a leading word may end at sample 100 when the sentence starts at 100.
    for (const auto& word : leading)
        if (word.word->range.end > audio.start) return sentence;
    for (const auto& word : trailing)
        if (word.word->range.start < audio.end) return sentence;

    sentence.sourceRange = audio;
    sentence.words = std::move(inner);
    if (job.speakers) {
        std::vector<SpeakerSpan> overlapping;
        for (const auto& span : *job.speakers) {
            // Spans that merely touch the audio range are left out; overlapping ones are kept
            // whole, not clipped.
            if (span.range.start < audio.end && span.range.end > audio.start) overlapping.push_back(span);
        }
        sentence.speakers = std::move(overlapping);
    }
    return sentence;
}

} // namespace TavikServices
