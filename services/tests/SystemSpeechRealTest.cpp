// The system speech session on the real recogniser (pocketsphinx), over speech that espeak-ng makes
// at test time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <future>
#include <sstream>
#include <thread>

#include "SpeechTestSupport.hpp"
#include "SystemSpeech/SystemSpeechSession.hpp"
#include "SystemSpeech/SpeechFile.hpp"

using namespace TavikServices;
using namespace TavikServices::testing;

namespace {

constexpr std::uint64_t origin = 48000;

struct SpeechOutcome {
    std::vector<ASREvent> events;
    std::exception_ptr error;
};

Async<SpeechOutcome> collect(Mailbox<ASREvent> events) {
    SpeechOutcome outcome;
    try {
        while (auto event = co_await events.next()) outcome.events.push_back(std::move(*event));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

Async<void> pushAll(std::shared_ptr<SystemSpeechSession> session, const std::vector<float>& samples, std::size_t chunk) {
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + chunk)));
        co_await session->push(std::move(part));
    }
}

std::shared_ptr<SystemSpeechSession> englishSession() {
    return std::make_shared<SystemSpeechSession>(ASRSpec(0, 1, "en-US", RecognitionBackend::system, origin), false,
                                                SystemSpeechConfiguration{false, true, true});
}

// Text events (marks left out) with the audio pushed, in seconds, when each was read.
struct TimedOutcome {
    std::vector<std::pair<ASREvent, double>> events;
    std::exception_ptr error;
};

Async<TimedOutcome> collectTimed(Mailbox<ASREvent> events, const std::atomic<std::size_t>* fed) {
    TimedOutcome outcome;
    try {
        while (auto event = co_await events.next())
            if (!event->finalizedThrough) outcome.events.emplace_back(std::move(*event), static_cast<double>(fed->load()) / 16000);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

std::vector<float> spoken(const std::string& text) {
    auto wav = spokenWav(text, "sentence");
    if (!wav) return {};
    return spawn(ThreadPool::shared().executor(), readSpeechFile(wav->string())).get();
}

} // namespace

TEST(SystemSpeechRealTest, RecognisesSpokenEnglishWithOrderedEventsInsideTheAudio) {
    auto samples = spoken("Please call the office tomorrow morning.");
    if (samples.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    auto session = englishSession();
    spawn(ThreadPool::shared().executor(), session->prepare()).get();
    auto reader = spawn(ThreadPool::shared().executor(), collect(session->events()));
    spawn(ThreadPool::shared().executor(), pushAll(session, samples, 1600)).get();
    spawn(ThreadPool::shared().executor(), session->finish(true)).get();
    SpeechOutcome outcome = reader.get();
    ASSERT_FALSE(outcome.error) << errorDescription(outcome.error);

    const std::uint64_t end = origin + samples.size();
    std::uint64_t lastSequence = 0;
    std::string finalText;
    int marks = 0;
    for (const auto& event : outcome.events) {
        if (event.finalizedThrough) {
            ++marks;
            EXPECT_EQ(event.sequence, lastSequence);
            EXPECT_GE(*event.finalizedThrough, origin);
            EXPECT_LE(*event.finalizedThrough, end);
            continue;
        }
        EXPECT_GT(event.sequence, lastSequence);
        lastSequence = event.sequence;
        EXPECT_GE(event.range.start, origin);
        EXPECT_LE(event.range.start, event.range.end);
        EXPECT_LE(event.range.end, end);
        for (const auto& word : event.words) EXPECT_TRUE(word.range.start >= event.range.start && word.range.end <= event.range.end);
        if (event.isFinal) finalText += event.text + " ";
    }
    EXPECT_GE(marks, 1);
    // pocketsphinx mishears synthetic speech now and then: some of the spoken words are enough.
    int heard = 0;
    for (const char* word : {"please", "call", "office", "tomorrow", "morning"})
        if (finalText.find(word) != std::string::npos) ++heard;
    EXPECT_GE(heard, 2) << finalText;
}

TEST(SystemSpeechRealTest, StopWithoutDrainEndsDecodingAtOnce) {
    auto sentence = spoken("Captions follow the speaker while the recogniser keeps up with the audio.");
    if (sentence.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    std::vector<float> samples;
    while (samples.size() < 20 * 16000) samples.insert(samples.end(), sentence.begin(), sentence.end());
    auto session = englishSession();
    spawn(ThreadPool::shared().executor(), session->prepare()).get();
    auto reader = spawn(ThreadPool::shared().executor(), collect(session->events()));
    // Sixteen seconds of audio wait in the input queue while the recogniser works on the first.
    spawn(ThreadPool::shared().executor(), pushAll(session, samples, 16000)).get();
    EXPECT_NO_THROW(spawn(ThreadPool::shared().executor(), session->finish(false)).get());
    SpeechOutcome outcome = reader.get();
    EXPECT_TRUE(outcome.error && isCancellation(outcome.error));
}

namespace {

// Sentences spoken one by one and trimmed to their sound (the leading and trailing stretches
// quieter than 1% of the loudest sample dropped).
std::vector<std::vector<std::int16_t>> spokenSentences(const std::vector<std::string>& texts) {
    std::vector<std::vector<std::int16_t>> out;
    for (const auto& text : texts) {
        auto samples = spoken(text);
        if (samples.empty()) return {};
        float loudest = 0;
        for (float x : samples) loudest = std::max(loudest, std::abs(x));
        auto loud = [&](float x) { return std::abs(x) > loudest / 100; };
        auto first = std::find_if(samples.begin(), samples.end(), loud);
        auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
        std::vector<std::int16_t> sentence;
        for (auto it = first; it < last; ++it) sentence.push_back(static_cast<std::int16_t>(std::lround(*it * 32767.0f)));
        out.push_back(std::move(sentence));
    }
    return out;
}

} // namespace

// Utterances end at the pauses between sentences, short as they are, and long speech without
// such pauses still ends within 15 s, between words; every final is a sentence.
TEST(SystemSpeechRealTest, UtterancesEndAtSentencePausesAndWithinFifteenSeconds) {
    const auto sentences = spokenSentences({"The weather is nice today.", "I would like a cup of coffee.",
                                            "Please call the office tomorrow morning.", "The train leaves from the north station.",
                                            "We will meet again next week.", "Thank you all for coming tonight."});
    if (sentences.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    struct Case {
        const char* name;
        double pause;          // seconds between sentences
        int rounds;            // times the six sentences are spoken
        std::size_t minFinals; // finals expected at least
    };
    const Case cases[] = {
        {"sentence pauses of 0.35 s", 0.35, 1, 6},
        {"gaps of 0.1 s, 40 s of speech", 0.1, 3, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::int16_t> audio(8000, 0);
        for (int round = 0; round < c.rounds; ++round) {
            for (const auto& sentence : sentences) {
                audio.insert(audio.end(), sentence.begin(), sentence.end());
                audio.insert(audio.end(), static_cast<std::size_t>(c.pause * 16000), 0);
            }
        }
        audio.resize(audio.size() + 16000, 0);
        auto analyzer = speech::systemSpeech()->openAnalyzer("en-US", {});
        std::vector<speech::TranscriptResult> finals;
        std::vector<std::size_t> givenAt; // audio given when each final came
        std::size_t given = 0;
        for (std::size_t at = 0; at <= audio.size(); at += 1600) {
            std::promise<void> done;
            auto take = [&](std::vector<speech::TranscriptResult> results, std::exception_ptr) {
                for (auto& result : results)
                    if (result.isFinal && !result.runs.empty()) finals.push_back(std::move(result)), givenAt.push_back(given);
                done.set_value();
            };
            if (at == audio.size()) {
                analyzer->finalize(take);
            } else {
                std::vector<std::int16_t> chunk(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + 1600)));
                given += chunk.size();
                analyzer->analyze(std::move(chunk), take);
            }
            done.get_future().wait();
        }
        EXPECT_GE(finals.size(), c.minFinals) << c.name;
        std::size_t previous = 0;
        for (std::size_t i = 0; i < finals.size(); ++i) {
            const std::string text = finals[i].text();
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front())) && text.back() == '.') << c.name << ": " << text;
            EXPECT_LE(givenAt[i] - previous, 15u * 16000 + 1600) << c.name << ": final " << i << " came late";
            previous = givenAt[i];
        }
    }
}

// The two tests below measure the decoder against the wall clock.
namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
} // namespace

// A live source on the real recogniser: audio arrives at its own pace (the feed keeps to the wall
// clock, as a microphone would) and live text must keep up with it while earlier sentences are
// finished. Gaps are measured in audio pushed between text events, so a slow machine shows only
// where the decoder falls behind the audio, not its scheduling.
TEST(SystemSpeechRealTest, LiveTextKeepsUpWithContinuousSpeech) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's slowdown is not the decoder's";
    auto speech = spoken(minuteParagraph);
    if (speech.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    std::vector<float> samples = speech;
    samples.resize(samples.size() + 16000, 0.0f); // a second of silence closes the last sentence
    auto session = englishSession();
    spawn(ThreadPool::shared().executor(), session->prepare()).get();
    std::atomic<std::size_t> fed{0};
    auto reader = spawn(ThreadPool::shared().executor(), collectTimed(session->events(), &fed));

    using Clock = std::chrono::steady_clock;
    const std::size_t chunk = 1600;
    const std::size_t stopAt = speech.size() + 12000; // the last sentence's end is being decided
    auto start = Clock::now();
    for (std::size_t at = 0; at < stopAt; at += chunk) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(at * 1000000 / 16000));
        std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + chunk)));
        spawn(ThreadPool::shared().executor(), session->push(std::move(part))).get();
        fed = at + chunk;
    }
    EXPECT_NO_THROW(spawn(ThreadPool::shared().executor(), session->finish(false)).get());
    TimedOutcome outcome = reader.get();

    ASSERT_FALSE(outcome.events.empty());
    // Pauses between sentences are no time without live text: the gaps count spoken audio only.
    std::vector<double> spokenBefore(samples.size() / chunk + 2, 0.0); // seconds of speech before each chunk
    for (std::size_t c = 0; c * chunk < samples.size(); ++c) {
        bool silent = std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(c * chunk),
                                  samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), (c + 1) * chunk)),
                                  [](float x) { return std::abs(x) < 0.001f; });
        spokenBefore[c + 1] = spokenBefore[c] + (silent ? 0.0 : static_cast<double>(chunk) / 16000);
    }
    auto spokenAt = [&](double seconds) { return spokenBefore[std::min(spokenBefore.size() - 1, static_cast<std::size_t>(seconds * 10 + 0.5))]; };
    const double speechEnd = static_cast<double>(speech.size()) / 16000;
    double previous = outcome.events.front().second, widest = 0, widestAt = 0;
    std::string around;
    int finals = 0;
    for (std::size_t i = 0; i < outcome.events.size(); ++i) {
        const auto& [event, at] = outcome.events[i];
        if (event.isFinal) ++finals;
        if (spokenAt(at) - spokenAt(previous) > widest) {
            widest = spokenAt(at) - spokenAt(previous), widestAt = at;
            around = (i > 0 ? outcome.events[i - 1].first.text : "") + " | " + event.text + (event.isFinal ? " (final)" : "");
        }
        previous = at;
    }
    if (spokenAt(speechEnd) - spokenAt(previous) > widest) widest = spokenAt(speechEnd) - spokenAt(previous), widestAt = speechEnd;
    EXPECT_GE(finals, 1);
    // One second, and half of the feed's step of 0.1 s.
    EXPECT_LE(widest, 1.05) << "no live text for " << widest << " s of speech, up to " << widestAt << " s: " << around;
}

// The end of input closes a long utterance; a cancel given while that final is worked out answers
// the work at once. The bound is wall time, as what it measures is the decoder's reaction; the
// cancel comes a tenth of a second into the final, when it is still being worked out.
TEST(SystemSpeechRealTest, CancelDuringAFinalAnswersAtOnce) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's slowdown is not the decoder's";
    auto voice = spoken(minuteParagraph);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    std::vector<std::int16_t> samples(std::min<std::size_t>(voice.size(), 25 * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(std::lround(voice[i] * 32767.0f));
    auto analyzer = speech::systemSpeech()->openAnalyzer("en-US", {});
    std::promise<void> decoded, finished;
    analyzer->analyze(std::move(samples), [&](auto, auto) { decoded.set_value(); });
    decoded.get_future().wait();

    using Clock = std::chrono::steady_clock;
    analyzer->finalize([&](auto, auto) { finished.set_value(); });
    auto ended = finished.get_future();
    if (ended.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return; // already final
    auto cancelling = Clock::now();
    analyzer->cancel();
    ended.wait();
    EXPECT_LE(std::chrono::duration<double>(Clock::now() - cancelling).count(), 0.2);
}

// Audio that left the history is skipped: what was heard before the gap is closed as a final
// there, and what follows is timed after the gap.
TEST(SystemSpeechRealTest, AGapClosesTheUtteranceBeforeItAndTimesWhatFollowsAfterIt) {
    const auto before = spoken("Please call the office tomorrow morning.");
    const auto after = spoken("Thank you all for coming tonight.");
    if (before.empty() || after.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    const std::vector<float> cut(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(before.size() * 2 / 3));
    constexpr std::uint64_t gap = 10 * 16000;
    auto session = englishSession();
    spawn(ThreadPool::shared().executor(), session->prepare()).get();
    auto reader = spawn(ThreadPool::shared().executor(), collect(session->events()));
    spawn(ThreadPool::shared().executor(), pushAll(session, cut, 1600)).get();
    spawn(ThreadPool::shared().executor(), session->skip(gap)).get();
    spawn(ThreadPool::shared().executor(), pushAll(session, after, 1600)).get();
    spawn(ThreadPool::shared().executor(), session->finish(true)).get();
    SpeechOutcome outcome = reader.get();
    ASSERT_FALSE(outcome.error) << errorDescription(outcome.error);

    const std::uint64_t gapStart = origin + cut.size();
    const std::uint64_t end = gapStart + gap + after.size();
    std::string beforeText, afterText;
    for (const auto& event : outcome.events) {
        if (event.finalizedThrough) {
            EXPECT_TRUE(*event.finalizedThrough <= gapStart || *event.finalizedThrough >= gapStart + gap);
            continue;
        }
        // No result spans the gap, and none lies inside it.
        EXPECT_TRUE(event.range.end <= gapStart || event.range.start >= gapStart + gap) << event.text;
        EXPECT_LE(event.range.end, end);
        if (event.isFinal) (event.range.end <= gapStart ? beforeText : afterText) += event.text + " ";
    }
    for (auto* text : {&beforeText, &afterText})
        for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // pocketsphinx mishears synthetic speech now and then: some of the spoken words are enough.
    int heardBefore = 0, heardAfter = 0;
    for (const char* word : {"please", "call", "the", "office"}) heardBefore += beforeText.find(word) != std::string::npos;
    for (const char* word : {"thank", "you", "all", "for", "coming", "tonight"}) heardAfter += afterText.find(word) != std::string::npos;
    EXPECT_GE(heardBefore, 1) << beforeText;
    EXPECT_GE(heardAfter, 1) << afterText;
}

namespace {

namespace speech = tavik::platform::speech;

// Every result of one stream of audio, each with its text, times and confidences in full.
std::string heard(speech::SpeechAnalyzer& analyzer, const std::vector<std::int16_t>& samples) {
    std::ostringstream out;
    out.precision(17);
    const auto note = [&](const std::vector<speech::TranscriptResult>& results) {
        for (const auto& result : results) {
            out << (result.isFinal ? "final " : "partial ") << result.range.start << "+" << result.range.duration << ":";
            for (const auto& run : result.runs) {
                out << " [" << run.text;
                if (run.timeRange) out << " " << run.timeRange->start << "+" << run.timeRange->duration;
                if (run.confidence) out << " " << *run.confidence;
                out << "]";
            }
            out << "\n";
        }
    };
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        std::promise<std::vector<speech::TranscriptResult>> done;
        analyzer.analyze(std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                   samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + 1600))),
                         [&done](auto results, auto) { done.set_value(std::move(results)); });
        note(done.get_future().get());
    }
    std::promise<std::vector<speech::TranscriptResult>> done;
    analyzer.finalize([&done](auto results, auto) { done.set_value(std::move(results)); });
    note(done.get_future().get());
    return out.str();
}

std::vector<std::int16_t> pcm(const std::vector<float>& samples, float gain) {
    std::vector<std::int16_t> out;
    for (float x : samples) out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(x * gain, -1.0f, 1.0f) * 32767.0f)));
    return out;
}

} // namespace

// A recogniser kept for one probe after another: once reset, it hears the next probe exactly as a
// fresh one does. Its live normalisation would otherwise carry over what the last probe taught it
// (here: speech twenty times quieter).
TEST(SystemSpeechRealTest, AResetRecogniserHearsTheNextStreamAsAFreshOneDoes) {
    const auto sentence = spoken("Please call the office tomorrow morning.");
    if (sentence.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    const speech::AnalyzerOptions options{true, true, true};
    auto fresh = speech::systemSpeech()->openAnalyzer("en-US", options);
    const std::string expected = heard(*fresh, pcm(sentence, 1.0f));
    ASSERT_FALSE(expected.empty());
    auto kept = speech::systemSpeech()->openAnalyzer("en-US", options);
    heard(*kept, pcm(sentence, 0.05f));
    kept->cancel(); // a probe cut short by its deadline
    kept->reset();
    EXPECT_EQ(heard(*kept, pcm(sentence, 1.0f)), expected);
}
