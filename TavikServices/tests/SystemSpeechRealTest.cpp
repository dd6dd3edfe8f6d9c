// The system speech session on the real recogniser (pocketsphinx), over speech that espeak-ng makes
// at test time.

#include <gtest/gtest.h>

#include <algorithm>

#include "SpeechTestSupport.hpp"
#include "SystemSpeech/AppleSpeechSession.hpp"
#include "SystemSpeech/SpeechFile.hpp"

using namespace TavikServices;
using namespace TavikServices::testing;

namespace {

// Sample position at which the session's audio begins. As it is not zero, ranges counted from the
// first pushed sample would fail the checks below.
constexpr std::uint64_t origin = 48000;

// Keeps the events received before a failure together with the failure itself.
struct Outcome {
    std::vector<ASREvent> events;
    std::exception_ptr error;
};

// Reads until the mailbox ends or throws. The error is stored, not passed on, so a test can
// examine both parts.
Async<Outcome> collect(Mailbox<ASREvent> events) {
    Outcome outcome;
    try {
        while (auto event = co_await events.next()) outcome.events.push_back(std::move(*event));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// Splits the samples into chunks, with a shorter last one: 4000 samples in chunks of 1600 give
// 1600, 1600 and 800. `samples` is a reference, so the caller has to keep the vector alive until
// the task is done; the tests do so by waiting with get().
Async<void> pushAll(std::shared_ptr<AppleSpeechSession> session, const std::vector<float>& samples, std::size_t chunk) {
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + chunk)));
        co_await session->push(std::move(part));
    }
}

std::shared_ptr<AppleSpeechSession> englishSession() {
    return std::make_shared<AppleSpeechSession>(ASRSpec(0, 1, "en-US", "apple-speech", origin), false,
                                                AppleSpeechConfiguration{false, true, true});
}

// An empty result means that no speech file could be made; the tests then skip.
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
    // Started before any audio is pushed, so events are taken while the session works.
    auto reader = spawn(ThreadPool::shared().executor(), collect(session->events()));
    spawn(ThreadPool::shared().executor(), pushAll(session, samples, 1600)).get();
    // Finishing with `true` lets the queued audio be decoded first; the reader then sees the end
    // of the events.
    spawn(ThreadPool::shared().executor(), session->finish(true)).get();
    Outcome outcome = reader.get();
    ASSERT_FALSE(outcome.error) << errorDescription(outcome.error);

    // The audio covers origin up to origin plus its length, and every range must lie within it.
    const std::uint64_t end = origin + samples.size();
    std::uint64_t lastSequence = 0;
    std::string finalText;
    int marks = 0;
    for (const auto& event : outcome.events) {
        // An event that carries finalizedThrough is a progress mark. It repeats the sequence
        // number of the last text event and takes no new one, so the checks for text events are
        // passed over.
        if (event.finalizedThrough) {
            ++marks;
            EXPECT_EQ(event.sequence, lastSequence);
            EXPECT_GE(*event.finalizedThrough, origin);
            EXPECT_LE(*event.finalizedThrough, end);
            continue;
        }
        // Strictly rising from an initial 0, so the first text event needs at least 1.
        EXPECT_GT(event.sequence, lastSequence);
        lastSequence = event.sequence;
        EXPECT_GE(event.range.start, origin);
        EXPECT_LE(event.range.start, event.range.end);
        EXPECT_LE(event.range.end, end);
        for (const auto& word : event.words) EXPECT_TRUE(word.range.start >= event.range.start && word.range.end <= event.range.end);
        // Only final texts are joined; interim versions would repeat the same words.
        if (event.isFinal) finalText += event.text + " ";
    }
    EXPECT_GE(marks, 1);
    // pocketsphinx mishears synthetic speech now and then: some of the spoken words are enough.
    int heard = 0;
    // The search is case-sensitive and also matches inside longer words.
    for (const char* word : {"please", "call", "office", "tomorrow", "morning"})
        if (finalText.find(word) != std::string::npos) ++heard;
    EXPECT_GE(heard, 2) << finalText;
}

TEST(SystemSpeechRealTest, StopWithoutDrainEndsDecodingAtOnce) {
    auto sentence = spoken("Captions follow the speaker while the recogniser keeps up with the audio.");
    if (sentence.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    // Whole copies of the sentence are appended until there are at least 320000 samples, twenty
    // seconds at 16 kHz.
    std::vector<float> samples;
    while (samples.size() < 20 * 16000) samples.insert(samples.end(), sentence.begin(), sentence.end());
    auto session = englishSession();
    spawn(ThreadPool::shared().executor(), session->prepare()).get();
    auto reader = spawn(ThreadPool::shared().executor(), collect(session->events()));
    // Sixteen seconds of audio wait in the input queue while the recogniser works on the first.
    spawn(ThreadPool::shared().executor(), pushAll(session, samples, 16000)).get();
    // Stopping without decoding the rest is no error for the caller of finish().
    EXPECT_NO_THROW(spawn(ThreadPool::shared().executor(), session->finish(false)).get());
    Outcome outcome = reader.get();
    // Whoever reads the events does learn of it: the stream ends with a cancellation, not with a
    // normal end.
    EXPECT_TRUE(outcome.error && isCancellation(outcome.error));
}
