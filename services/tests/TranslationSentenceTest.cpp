/*
 * Checks how a job is cut into sentences, which of them are sent or reused, and how the answers
 * are joined. SentenceFixture places a SentenceTranslation over a scripted provider and a
 * hand-driven executor: run takes a call to its end, while the provider's gate can hold one
 * midway. The cache and the list of sent jobs last for one test, so calls within a test build on
 * each other, and the number of sent jobs shows whether the cache was used. Sentence cutting,
 * timing per sentence and preview pacing are tested directly, without the fixture.
 */
#include "Async/Async.hpp"
#include "Translation/SentenceRanges.hpp"
#include "Translation/SentenceTranslation.hpp"
#include "ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace TavikServices;
using TavikServices::testing::serviceErrorOf;

namespace {

// Translates by wrapping the text in angle brackets; can withhold inputs, block, fail or answer blank.
struct ScriptedProvider : TranslationProvider {
    using TranslationProvider::translate;

    std::vector<TranslationJob> sent;
    // Asked about the whole job and again about its sentences, so a test can accept the job and
    // still refuse one sentence by its text.
    std::function<bool(const TranslationJob&)> offersInput = [](const TranslationJob&) { return true; };
    std::function<TranslationResult(const TranslationJob&)> answer = [](const TranslationJob& job) {
        return TranslationResult{"<" + job.text + ">", {}};
    };
    bool block = false;
    // Holds the suspended call while block is set, until a test resumes it.
    std::optional<Continuation<void>> gate;

    std::optional<TranslationInput> reusableInput(const TranslationJob& job) const override {
        if (!offersInput(job)) return std::nullopt;
        return TranslationInput{job.text, job.sourceLocale, job.target, {}};
    }
    Async<TranslationResult> translateResult(TranslationJob job, Emit emit) override {
        // Recorded before the call can block, so a request that is held back counts as sent.
        sent.push_back(job);
        if (block) {
            // The continuation is stored and not resumed, which keeps the coroutine suspended.
            auto hold = [this](Continuation<void> c) { gate = c; };
            co_await suspendWith<void>(hold);
        }
        // Makes it visible whether the caller's emit was passed on: a "partial" arrives if it was.
        if (emit) co_await emit("partial");
        co_return answer(job);
    }
    Async<std::string> translate(TranslationJob job) override { co_return job.text; }
};

// Jobs made here share source, epoch, languages and target generation, so an equal sentence in a
// later job can be served from the cache.
TranslationJob makeJob(std::string text, std::uint64_t id = 1) {
    TranslationJob job;
    job.id = id;
    job.key = CaptionKey{1, 1, 1};
    job.sourceLocale = "en-US";
    job.target = "es-ES";
    job.text = std::move(text);
    job.finalRequest = true;
    return job;
}

struct SentenceFixture : ::testing::Test {
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::vector<std::string> trace;
    // The initialiser uses the loop and the provider, so it must stay below them. Running on the
    // same loop as the spawned tasks lets runUntilIdle carry the whole call.
    std::shared_ptr<SentenceTranslation> sentences =
        SentenceTranslation::make(provider, [this](std::string line) { trace.push_back(std::move(line)); },
                                  SerialExecutor::over(loop));

    // The provider must not be blocking, because the result is taken as soon as the loop is idle.
    // A failed call throws its error from result.
    TranslationResult run(TranslationJob job, TranslationProvider::Emit emit = {}) {
        auto task = spawn(loop, sentences->translate(std::move(job), std::move(emit)));
        loop->runUntilIdle();
        return task.result();
    }
    std::vector<std::string> sentTexts() const {
        std::vector<std::string> texts;
        for (const auto& job : provider->sent) texts.push_back(job.text);
        return texts;
    }
};

std::vector<std::string> runTexts(const TranslationResult& result) {
    std::vector<std::string> texts;
    for (const auto& run : result.runs) texts.push_back(run.text);
    return texts;
}

} // namespace

TEST(SentenceRangesTest, CutsTrimsAndDropsBlankPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    // Outer blanks and the blanks between sentences belong to no range. The last row is Chinese,
    // where the full stop ends a sentence although no blank follows.
    const std::vector<Case> cases = {
        {"", {}},
        {"   \n", {}},
        {"Hello there.", {"Hello there."}},
        {"  Hello there. How are you?\n Fine!  ", {"Hello there.", "How are you?", "Fine!"}},
        {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE5\x86\x8D\xE8\xA7\x81\xE3\x80\x82", {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE5\x86\x8D\xE8\xA7\x81\xE3\x80\x82"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        // Ranges are byte offsets with an exclusive end, so the length passed to substr is end
        // minus start.
        for (const ByteRange& r : sentenceRanges(c.text, "en-US")) found.push_back(c.text.substr(r.start, r.end - r.start));
        EXPECT_EQ(found, c.sentences) << c.text;
    }
}

TEST_F(SentenceFixture, ProviderWithoutInputTranslatesTheWholeJobWithTheCallersEmit) {
    // With no reusable input there is nothing to key a cache entry by, so the job must go out
    // uncut and leave neither an entry nor a trace line.
    provider->offersInput = [](const TranslationJob&) { return false; };
    std::vector<std::string> emitted;
    TranslationProvider::Emit emit = [&](std::string text) -> Async<void> {
        emitted.push_back(std::move(text));
        co_return;
    };
    TranslationResult result = run(makeJob("One. Two."), emit);
    EXPECT_EQ(result.text, "<One. Two.>");
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"One. Two."}));
    EXPECT_EQ(emitted, (std::vector<std::string>{"partial"}));
    EXPECT_EQ(sentences->cachedSentences(), 0u);
    EXPECT_TRUE(trace.empty());
}

TEST_F(SentenceFixture, RepeatedSentenceIsReusedAndSentencesAreSpaced) {
    TranslationResult first = run(makeJob("Good morning.", 7));
    EXPECT_EQ(first.text, "<Good morning.>");
    // Leaves just the second call's lines to compare below.
    trace.clear();
    std::vector<std::string> emitted;
    TranslationProvider::Emit emit = [&](std::string text) -> Async<void> {
        emitted.push_back(std::move(text));
        co_return;
    };
    TranslationJob second = makeJob("Good morning. How are you?", 8);
    second.finalRequest = false;
    TranslationResult result = run(second, emit);
    EXPECT_EQ(result.text, "<Good morning.> <How are you?>");
    EXPECT_EQ(runTexts(result), (std::vector<std::string>{"<Good morning.>", " ", "<How are you?>"}));
    // The blank placed between two answers comes from no audio, so its run has no source range.
    EXPECT_FALSE(result.runs[1].sourceRange);
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"Good morning.", "How are you?"}));
    // The traced lengths are those of the source sentences: "Good morning." has 13 characters and
    // "How are you?" has 12. The lines follow sentence order.
    EXPECT_EQ(trace, (std::vector<std::string>{"translation event=sentence_reuse request=8 chars=13",
                                               "translation event=sentence_send request=8 chars=12 final=false"}));
    EXPECT_TRUE(emitted.empty()); // the sentence path never emits
}

TEST_F(SentenceFixture, ForcedRefreshSendsAgainAndReplacesTheEntry) {
    run(makeJob("Hello."));
    TranslationJob again = makeJob("Hello.");
    again.forceRefresh = true;
    provider->answer = [](const TranslationJob&) { return TranslationResult{"fresh", {}}; };
    EXPECT_EQ(run(again).text, "fresh");
    EXPECT_EQ(provider->sent.size(), 2u);
    // Still one entry: the fresh answer took the place of the old one under the same key.
    EXPECT_EQ(sentences->cachedSentences(), 1u);
    EXPECT_EQ(run(makeJob("Hello.")).text, "fresh"); // the replacement is what is reused
    EXPECT_EQ(provider->sent.size(), 2u);
}

TEST_F(SentenceFixture, NewEpochOrGenerationDropsOnlyThatSourcesEntries) {
    TranslationJob other = makeJob("Other.");
    // Cached first under another source, to show at the end that changes in source 1 leave it
    // alone.
    other.key.source = 2;
    run(other);
    run(makeJob("Hello."));
    // The first pass moves the epoch to 2 and the second sets target generation 5; both must send
    // "Hello." again although its text has been translated before.
    for (int change = 0; change < 2; ++change) {
        TranslationJob moved = makeJob("Hello.");
        if (change == 0) moved.key.epoch = 2;
        else moved.targetGeneration = 5;
        const std::size_t before = provider->sent.size();
        run(moved);
        EXPECT_EQ(provider->sent.size(), before + 1) << change;
    }
    const std::size_t before = provider->sent.size();
    run(other); // source 2 kept its entry
    EXPECT_EQ(provider->sent.size(), before);
}

TEST_F(SentenceFixture, JoinerFollowsTheTargetLanguage) {
    // Chinese and Japanese targets get no blank between sentences, and zh_TW shows that an
    // underscore in the locale works as well as a hyphen.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zh-Hans", "<A.><B.>"}, {"ja-JP", "<A.><B.>"}, {"en-US", "<A.> <B.>"}, {"zh_TW", "<A.><B.>"}};
    for (const auto& [target, expected] : cases) {
        TranslationJob job = makeJob("A. B.");
        job.target = target;
        EXPECT_EQ(run(job).text, expected) << target;
    }
}

// Sentences the source writes without a blank between them ("5.^", where the caret stands alone)
// stay together in a spaced target; a source that never puts blanks between sentences still gets
// them in a spaced target.
TEST_F(SentenceFixture, TheJoinerFollowsTheBlanksOfTheSource) {
    struct Case {
        const char* source;
        const char* text;
        const char* target;
        const char* expected;
    };
    // The first two rows differ just in the blank before the caret, and the joined answer follows
    // it.
    const Case cases[] = {
        {"en-US", "The number is 5.^", "es-ES", "<The number is 5.><^>"},
        {"en-US", "The number is 5. ^", "es-ES", "<The number is 5.> <^>"},
        {"zh-CN", "\u4F60\u597D\u3002\u518D\u89C1\u3002", "en-US", "<\u4F60\u597D\u3002> <\u518D\u89C1\u3002>"},
    };
    for (const auto& c : cases) {
        TranslationJob job = makeJob(c.text);
        job.sourceLocale = c.source;
        job.target = c.target;
        EXPECT_EQ(run(job).text, c.expected) << c.text;
    }
}

TEST_F(SentenceFixture, UnitJobIsOnePieceUntrimmed) {
    TranslationJob job = makeJob("  One. Two. ");
    // A unit id makes the whole text one piece, so both sentences and the outer blanks reach the
    // provider unchanged.
    job.unitId = 3;
    EXPECT_EQ(run(job).text, "<  One. Two. >");
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"  One. Two. "}));
    // The id steers the cutting here and is removed from the job that is sent.
    EXPECT_FALSE(provider->sent[0].unitId);
}

TEST_F(SentenceFixture, BlankTextWithoutUnitSendsNothing) {
    TranslationResult result = run(makeJob("  \n "));
    // Nothing to translate is an empty result and not an error.
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.runs.empty());
    EXPECT_TRUE(provider->sent.empty());
}

TEST_F(SentenceFixture, LeastRecentlyUsedEntryIsDroppedPastTheLimit) {
    // Runs from 0 to 128, which is 129 different sentences for 128 places.
    for (int i = 0; i <= 128; ++i) run(makeJob("Sentence " + std::to_string(i) + "."));
    EXPECT_EQ(sentences->cachedSentences(), 128u);
    const std::size_t before = provider->sent.size();
    // Asked before "Sentence 0." because sending that one again adds an entry, which would push
    // out "Sentence 1." if it were still the oldest.
    run(makeJob("Sentence 1."));
    EXPECT_EQ(provider->sent.size(), before); // still cached
    run(makeJob("Sentence 0."));
    EXPECT_EQ(provider->sent.size(), before + 1); // the 129th dropped it
}

TEST_F(SentenceFixture, ProviderRunsAreKeptOnlyWhenTheySpellTheText) {
    const SampleRange range{10, 20};
    provider->answer = [&](const TranslationJob& job) {
        // The runs "x" and "y" spell "xy" and are kept. For the other sentence "z" does not spell
        // "zw", so its range is dropped and the text becomes a single run.
        if (job.text == "A.") return TranslationResult{"xy", {{"x", range}, {"y", std::nullopt}}};
        return TranslationResult{"zw", {{"z", range}}};
    };
    TranslationResult result = run(makeJob("A. B."));
    EXPECT_EQ(result.text, "xy zw");
    EXPECT_EQ(runTexts(result), (std::vector<std::string>{"x", "y", " ", "zw"}));
    EXPECT_EQ(result.runs[0].sourceRange, range);
    EXPECT_FALSE(result.runs[3].sourceRange);
}

TEST_F(SentenceFixture, Failures) {
    // The job offers an input but one of its sentences does not; the earlier sentence stays cached.
    provider->offersInput = [](const TranslationJob& job) { return job.text != "Two."; };
    EXPECT_EQ(serviceErrorOf([&] { run(makeJob("One. Two.")); }),
              ServiceError("translation_input", "Sentence translation input is unavailable"));
    EXPECT_EQ(sentences->cachedSentences(), 1u);

    provider->offersInput = [](const TranslationJob&) { return true; };
    // A blank answer to a sentence with text is an error and must not be cached, or later jobs
    // would keep reusing it.
    provider->answer = [](const TranslationJob&) { return TranslationResult{" \n", {}}; };
    EXPECT_EQ(serviceErrorOf([&] { run(makeJob("Three.")); }),
              ServiceError("translation_empty", "Translation returned no sentence text"));
    EXPECT_EQ(sentences->cachedSentences(), 1u);

    provider->answer = [](const TranslationJob&) -> TranslationResult { throw ServiceError("google_http", "down"); };
    // The provider's own error reaches the caller with its code intact.
    EXPECT_EQ(serviceErrorOf([&] { run(makeJob("Four.")); }).code(), "google_http");

    // Not left busy by any of these.
    provider->answer = [](const TranslationJob& job) { return TranslationResult{job.text, {}}; };
    // A failure that left the active request marked would show up here as translation_busy.
    EXPECT_EQ(run(makeJob("Five.")).text, "Five.");
}

TEST_F(SentenceFixture, SecondCallWhileWaitingIsBusyAndFirstCompletes) {
    provider->block = true;
    auto first = spawn(loop, sentences->translate(makeJob("One."), {}));
    loop->runUntilIdle();
    // The gate is set once the provider has suspended, so this proves that the first call is
    // really under way.
    ASSERT_TRUE(provider->gate);
    auto second = spawn(loop, sentences->translate(makeJob("Two."), {}));
    loop->runUntilIdle();
    // The second call must fail at once and not queue, since the first is still held.
    ASSERT_TRUE(second.isDone());
    EXPECT_EQ(serviceErrorOf([&] { second.result(); }),
              ServiceError("translation_busy", "Sentence translation already has an active request"));
    // The rejected call must not have disturbed the one that was waiting.
    provider->gate->resume();
    loop->runUntilIdle();
    EXPECT_EQ(first.result().text, "<One.>");
}

TEST_F(SentenceFixture, CancellationWhileWaitingCachesNothingAndFreesTheObject) {
    provider->block = true;
    auto task = spawn(loop, sentences->translate(makeJob("One. Two."), {}));
    loop->runUntilIdle();
    // Cancelled before the gate opens, so that the sentence in progress is not cached afterwards
    // and "Two." is not sent.
    task.cancel();
    provider->gate->resume();
    loop->runUntilIdle();
    EXPECT_THROW(task.result(), TaskCancelled);
    EXPECT_EQ(sentences->cachedSentences(), 0u);
    EXPECT_EQ(provider->sent.size(), 1u);
    // Without this the next call would be held at the gate and have no result to read.
    provider->block = false;
    EXPECT_EQ(run(makeJob("One.")).text, "<One.>");
}

TEST(SentenceJobTest, KeepsTimingOnlyWhenWordsPlaceTheSentence) {
    TranslationJob job = makeJob("Hi there. Bye now.");
    // The words spell the text, blanks included, which is what lets byte offsets be matched to
    // audio. "Bye now." takes bytes 10 to 18 and so the last two words.
    job.words = std::vector<TimedText>{{"Hi", {0, 10}}, {" there.", {10, 20}}, {" Bye", {30, 40}}, {" now.", {40, 50}}};
    // Ends are exclusive: A stops at 25 before the second sentence starts at 30, and C starts at
    // 50 just where it ends, so B alone overlaps it.
    job.speakers = std::vector<SpeakerSpan>{{"A", {0, 25}}, {"B", {25, 60}}, {"C", {50, 70}}};
    job.sourceRange = SampleRange{0, 50};

    TranslationJob second = sentenceJob(job, ByteRange{10, 18});
    EXPECT_EQ(second.text, "Bye now.");
    // Taken from the start of the sentence's first word to the end of its last.
    EXPECT_EQ(second.sourceRange, (SampleRange{30, 50}));
    // The first word loses its leading blank to match the trimmed text; the next one keeps its
    // own.
    EXPECT_EQ(second.words, (std::vector<TimedText>{{"Bye", {30, 40}}, {" now.", {40, 50}}}));
    // The speaker's span is kept whole and not cut down to 30 to 50.
    EXPECT_EQ(second.speakers, (std::vector<SpeakerSpan>{{"B", {25, 60}}}));
    EXPECT_FALSE(second.unitId);
    EXPECT_EQ(second.id, job.id);

    TranslationJob noSpeakers = job;
    noSpeakers.speakers.reset();
    // Missing speakers stay missing, while the words alone are enough to time the sentence: "Hi"
    // starts at 0 and " there." ends at 20.
    EXPECT_FALSE(sentenceJob(noSpeakers, ByteRange{0, 9}).speakers);
    EXPECT_EQ(sentenceJob(noSpeakers, ByteRange{0, 9}).sourceRange, (SampleRange{0, 20}));

    struct Case {
        const char* name;
        std::vector<TimedText> words;
        ByteRange range;
    };
    // In these cases the words cannot place the sentence, so its range, words and speakers are
    // dropped together. In the last row " there." ends at 35 although "Bye" already starts at 30.
    const std::vector<Case> untimed = {
        // A word spans the sentence end with text on both sides.
        {"split word", {{"Hi", {0, 10}}, {" there. B", {10, 35}}, {"ye now.", {35, 50}}}, {10, 18}},
        {"words differ from text", {{"Hi there.", {0, 20}}}, {0, 9}},
        {"no words", {}, {0, 9}},
        // A leading word's audio runs past the sentence's start.
        {"leading overlaps", {{"Hi", {0, 10}}, {" there.", {10, 35}}, {" Bye", {30, 40}}, {" now.", {40, 50}}}, {10, 18}},
    };
    for (const auto& c : untimed) {
        // The exclamation mark makes the text differ from words that spell "Hi there.". The name
        // is compared as a std::string because comparing two character pointers would compare
        // addresses.
        TranslationJob variant = makeJob(c.name == std::string("words differ from text") ? "Hi there! Bye now." : job.text);
        variant.words = c.words;
        // Speakers are supplied, so their absence in the result comes from the words and not from
        // the input.
        variant.speakers = job.speakers;
        TranslationJob sentence = sentenceJob(variant, c.range);
        EXPECT_FALSE(sentence.sourceRange) << c.name;
        EXPECT_FALSE(sentence.words) << c.name;
        EXPECT_FALSE(sentence.speakers) << c.name;
    }
}

TEST(TranslationPreviewPacingTest, HoldsPreviewsApartButNeverFinals) {
    TranslationPreviewPacing pacing;
    const Instant start{};
    // Before anything has been dispatched there is nothing to hold back.
    EXPECT_FALSE(pacing.hold(start, true, false));
    TranslationJob preview = makeJob("x");
    preview.finalRequest = false;
    pacing.dispatched(preview, start);
    // The value returned is the time when the preview may go, 400 ms after the last one, and not
    // the 300 ms that remain.
    EXPECT_EQ(pacing.hold(start + std::chrono::milliseconds(100), true, false), start + std::chrono::milliseconds(400));
    // At exactly 400 ms the preview is free to go.
    EXPECT_FALSE(pacing.hold(start + std::chrono::milliseconds(400), true, false));
    // With either flag changed from the preview's true and false, nothing is held, even at the
    // moment of the last dispatch.
    EXPECT_FALSE(pacing.hold(start, false, false));
    EXPECT_FALSE(pacing.hold(start, true, true));
    pacing.dispatched(makeJob("final"), start + std::chrono::seconds(5));
    // The final job sent at 5 s leaves the time set by the preview as it was, so finals do not
    // delay later previews.
    EXPECT_EQ(pacing.next, start + std::chrono::milliseconds(400));
}
