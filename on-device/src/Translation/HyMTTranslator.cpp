/*
 * Turns a translation job into a chat message, generates tokens with the language model until an
 * end token comes, and returns the decoded text. Both translate overloads go through run, which
 * first answers or rejects the pairs that need no model. It then awaits scheduler operations in a
 * fixed order: load the model, process the prompt, fetch one token per operation. A shared state
 * object carries the iteration, the container and the stop ids from the prompt step to the token
 * steps. On failure, one more operation drops the iteration before the error is rethrown.
 */
#include "Translation/HyMTTranslator.hpp"

#include <algorithm>
#include <set>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Foundation/ServiceError.hpp"
#include "Foundation/TextTrim.hpp"
#include "Models/ModelLanguages.hpp"

namespace TavikOnDevice {
namespace {

using TavikServices::ServiceError;
using TavikServices::TranslationJob;
namespace Languages = TavikServices::ModelLanguages;
using Priority = InferenceScheduler::Priority;

// The language name as the prompt spells it. The fixed names are chosen by the normalised code;
// the rest come from ICU's English display name of the tag as given, so "de" becomes "German". A
// tag without a name stands for itself.
std::string targetName(const std::string& target) {
    const std::string code = Languages::translationLanguage(target);
    if (code == "zh") return "Simplified Chinese";
    if (code == "zh-Hant") return "Traditional Chinese";
    if (code == "yue") return "Cantonese";
    if (code == "tl") return "Filipino";
    icu::UnicodeString name;
    icu::Locale(target.c_str()).getDisplayName(icu::Locale("en"), name);
    std::string out;
    name.toUTF8String(out);
    return out.empty() ? target : out;
}

// Words as the word-level tokenizer of the source language sees them.
std::size_t wordCount(const std::string& text, const std::string& sourceLocale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> words(
        icu::BreakIterator::createWordInstance(icu::Locale(sourceLocale.substr(0, 2).c_str()), status));
    // Without a word iterator the count is 0, which makes prompt leave out the background lines.
    if (U_FAILURE(status)) return 0;
    // The iterator keeps a reference to this string, so it has to live as long as the loop below.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    words->setText(unicode);
    std::size_t count = 0;
    // Spaces and punctuation are segments too, with status UBRK_WORD_NONE: "Hello, world!" counts
    // as 2.
    for (std::int32_t end = words->next(); end != icu::BreakIterator::DONE; end = words->next())
        if (words->getRuleStatus() != UBRK_WORD_NONE) ++count;
    return count;
}

// Held by shared pointer because the operations are std::function objects, which must be copyable,
// while the iterator is not.
struct TranslationState {
    std::shared_ptr<LanguageModelContainer> container; // for decoding outside the scheduler
    std::unique_ptr<TokenIteration> iterator;
    // A set, since the same id may come from more than one of the three sources.
    std::set<std::int64_t> stopTokens;
};

} // namespace

// maxTokens is the limit that makes the iteration run dry, which run reports as a length error.
GenerationSettings HyMTTranslator::generationSettings() {
    GenerationSettings settings;
    settings.maxTokens = maximumTokens;
    settings.temperature = 0.7f;
    settings.topP = 0.6f;
    settings.topK = 20;
    settings.minP = 0;
    settings.repetitionPenalty = 1.05f;
    settings.repetitionContextSize = 20;
    settings.prefillStepSize = 128;
    settings.seed = 0;
    return settings;
}

std::string HyMTTranslator::prompt(const TranslationJob& job, const std::vector<std::string>& context) {
    const std::string name = targetName(job.target);
    // Background lines go in only for sources of more than four words: a four-word text gets the
    // plain request even when context exists.
    if (!context.empty() && wordCount(job.text, job.sourceLocale) > 4) {
        std::string lines;
        for (std::size_t i = 0; i < context.size(); ++i) lines += (i ? "\n" : "") + context[i];
        return "[Background Information]\n" + lines + "\n\nPlease translate the following text into " + name +
               ", taking the provided background information into consideration.\n\n[Source Text]\n" + job.text;
    }
    return "Translate the following text into " + name +
           ". Note that you should only output the translated result without any additional explanation:\n\n" + job.text;
}

Async<std::string> HyMTTranslator::translate(TranslationJob job) { co_return co_await run(std::move(job), nullptr); }

Async<std::string> HyMTTranslator::translate(TranslationJob job, Emit emit) { co_return co_await run(std::move(job), std::move(emit)); }

Async<std::string> HyMTTranslator::run(TranslationJob job, Emit emit) {
    // Keeps the translator alive while the coroutine is suspended.
    auto self = shared_from_this();
    // Comes before the support check, so a text already in the target language returns unchanged
    // even if the model does not know that language.
    if (Languages::sameTranslationLanguage(job.sourceLocale, job.target)) co_return job.text;
    const auto& supported = Languages::translation();
    const auto known = [&supported](const std::string& locale) {
        return std::find(supported.begin(), supported.end(), Languages::translationLanguage(locale)) != supported.end();
    };
    if (!known(job.sourceLocale) || !known(job.target))
        throw ServiceError("translation_unsupported", "Hy-MT2 does not support this language pair", std::nullopt,
                           ServiceError::Arguments{{"source", job.sourceLocale}, {"target", job.target}});
    // A local copy lets the operations below capture the models without capturing this.
    auto models = models_;
    const auto scheduler = models->scheduler();
    std::function<Async<void>()> load = [models]() -> Async<void> {
        models->loadModels(false, false, true);
        co_return;
    };
    // Loading runs at realtime priority for previews as well, and must finish before the prompt
    // step looks for the container.
    co_await scheduler->run<void>("load", Priority::realtime, std::move(load));

    const Priority priority = job.finalRequest ? Priority::translation : Priority::preview;
    auto state = std::make_shared<TranslationState>();
    std::function<Async<void>()> prefill = [models, state, job]() -> Async<void> {
        const auto container = models->state().translator;
        if (!container) throw ServiceError("model_missing", "Hy-MT was not prepared", std::string("model_not_prepared"));
        std::vector<std::string> context = job.context;
        const std::size_t budget = job.finalRequest ? finalBudget : previewBudget;
        std::vector<std::int64_t> tokens;
        // Each round renders and counts the whole message again, then drops the first background
        // line if it is too long. With a budget of 512, three lines at 600 tokens, two at 530 and
        // one at 470 end with one line. Exactly 512 fits. The source text itself is never cut: if
        // it is too long alone, the job fails.
        while (true) {
            const std::vector<ChatMessage> messages = {{{"role", "user"}, {"content", prompt(job, context)}}};
            tokens = container->applyChatTemplate(messages);
            if (tokens.size() <= budget) break;
            if (context.empty())
                throw ServiceError("translation_input",
                                   "Translation source exceeds the " + std::to_string(budget) + "-token execution budget");
            context.erase(context.begin());
        }
        for (const std::int64_t id : container->configurationEosTokenIds()) state->stopTokens.insert(id);
        if (const auto id = container->tokenizerEosTokenId()) state->stopTokens.insert(*id);
        for (const std::string& text : container->extraEosTokens())
            if (const auto id = container->tokenId(text)) state->stopTokens.insert(*id);
        state->iterator = container->iterate(tokens, generationSettings());
        // Kept for the decoding in run, which happens between operations.
        state->container = container;
        co_return;
    };
    co_await scheduler->run<void>("mt-prefill", priority, std::move(prefill));

    std::vector<std::int64_t> tokens;
    std::string shown;
    std::exception_ptr failure;
    try {
        while (true) {
            std::function<Async<std::optional<std::int64_t>>()> next = [state]() -> Async<std::optional<std::int64_t>> {
                std::optional<std::int64_t> token;
                // An empty result means the token limit was used up without a stop token. That is
                // an error, so a cut-off translation is never returned as complete.
                if (state->iterator) token = state->iterator->next();
                if (!token)
                    throw ServiceError("translation_length_limit", "Translation reached its 256-token output budget before EOS",
                                       std::string("length_limit"));
                if (state->stopTokens.contains(*token)) {
                    // Dropped here, inside the operation, and the stop token stays out of the
                    // text.
                    state->iterator.reset();
                    co_return std::nullopt;
                }
                co_return token;
            };
            const auto token = co_await scheduler->run<std::optional<std::int64_t>>("mt-token", priority, std::move(next));
            if (!token) break;
            tokens.push_back(*token);
            if (tokens.size() % emitEvery != 0) continue;
            // Decodes all tokens so far, since one character can span several; emit therefore gets
            // the whole text each time, not the new part. With 10 tokens this runs at 4 and 8, and
            // the last two show only in the final result.
            const std::string decoded = state->container->decode(tokens);
            // U+FFFD at the end marks a character still incomplete.
            if (decoded.ends_with("\xEF\xBF\xBD") || decoded == shown) continue;
            if (emit) co_await emit(decoded);
            shown = decoded;
        }
    } catch (...) {
        // A catch block cannot await, so the error is kept and the clean-up follows outside it.
        failure = std::current_exception();
    }
    if (failure) {
        // The iteration and its cache go under the scheduler even when the caller is cancelled.
        const auto executor = co_await TavikServices::currentExecutor();
        auto release = TavikServices::spawn(executor, [scheduler, state]() -> Async<void> {
            std::function<Async<void>()> drop = [state]() -> Async<void> {
                state->iterator.reset();
                co_return;
            };
            co_await scheduler->run<void>("mt-release", Priority::translation, std::move(drop));
        });
        // An error while releasing is dropped so that the caller sees the original failure.
        try {
            co_await release.value();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_return std::string(TavikServices::trimmed(state->container->decode(tokens)));
}

} // namespace TavikOnDevice
