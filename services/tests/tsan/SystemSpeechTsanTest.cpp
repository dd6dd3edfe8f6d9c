// The system speech session and the language probe owner on the shared thread pool, with the fake
// recogniser: results, pushes and stops cross threads (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include "SystemSpeech/SystemSpeechSession.hpp"
#include "SystemSpeech/LanguageProbeOwner.hpp"
#include "speech/FakeSpeech.h"

using namespace TavikServices;
using namespace tavik::platform::speech;

namespace {

// Drives speech sessions over a scripted fake recogniser, with preparation, pushing, reading and
// finishing as separate tasks on the shared pool. A session is prepared first, then a reader
// counts its events while audio is pushed, and finish either drains the results or cuts them off.
// The last test sends several callers at once to one language probe owner.
std::shared_ptr<SystemSpeechSession> fakeSession(std::shared_ptr<FakeSpeechSystem> speech) {
    SystemSpeechEnvironment environment;
    environment.speech = std::move(speech);
    environment.language = std::make_shared<tavik::platform::language::FakeLanguageIdentifier>();
    return std::make_shared<SystemSpeechSession>(ASRSpec(0, 0, "en-US", RecognitionBackend::system, 0), false, SystemSpeechConfiguration{},
                                                SystemSpeechObserver(), environment);
}

// Counts events until the mailbox ends, or gives -1 if reading fails, so that a failure shows as a
// wrong count instead of an exception. The mailbox is taken by value and so lives in the coroutine
// frame across suspensions.
Async<int> count(Mailbox<ASREvent> events) {
    int seen = 0;
    try {
        for (;;) {
            auto event = co_await events.next();
            if (!event) break;
            ++seen;
        }
    } catch (...) {
        seen = -1;
    }
    co_return seen;
}

// Holds the session by shared pointer, which keeps it alive while a push is suspended. The block
// size of 2000 samples matches the step between results in scripted().
Async<void> pushMany(std::shared_ptr<SystemSpeechSession> session, int blocks) {
    for (int i = 0; i < blocks; ++i) co_await session->push(std::vector<float>(2000, 0.1f));
}

// Builds one final result per 2000 samples pushed. For i = 2 the result covers 0.25 to 0.375 s and
// is due at sample 6000, so fifty blocks reach 100000, the mark of the fiftieth result.
std::shared_ptr<FakeSpeechSystem> scripted(int results) {
    auto speech = std::make_shared<FakeSpeechSystem>();
    speech->statuses["en-US"] = AssetStatus::installed;
    AnalyzerScript script;
    for (int i = 0; i < results; ++i) {
        TranscriptResult result;
        // Times in eighths of a second are exact: a result never seems to end past the pushed audio.
        double start = i * 0.125;
        result.range = MediaTimeRange{start, 0.125};
        result.runs.push_back(TranscriptRun{"word", MediaTimeRange{start, 0.125}, 0.9});
        result.isFinal = true;
        result.finalizationTime = start + 0.125;
        script.steps.push_back(ScriptStep{static_cast<std::uint64_t>(2000 * (i + 1)), result, std::nullopt});
    }
    speech->scripts["en-US"] = script;
    return speech;
}

} // namespace

TEST(SystemSpeechTsanTest, DrainAcrossThreadsDeliversEveryResult) {
    auto session = fakeSession(scripted(50));
    auto pool = ThreadPool::shared().executor();
    spawn(pool, session->prepare()).get();
    auto reader = spawn(pool, count(session->events()));
    // Waits for the pushes before finishing, so the drain covers the whole script.
    spawn(pool, pushMany(session, 50)).get();
    spawn(pool, session->finish(true)).get();
    EXPECT_EQ(reader.get(), 100); // a sentence and a finalisation mark per result
}

// Here finish(false) competes with the pushes, so the number of events varies and is not checked.
// The test passes when pusher and reader both end, round after round.
TEST(SystemSpeechTsanTest, StopWhilePushingEndsEverything) {
    for (int round = 0; round < 20; ++round) {
        auto session = fakeSession(scripted(50));
        auto pool = ThreadPool::shared().executor();
        spawn(pool, session->prepare()).get();
        auto reader = spawn(pool, count(session->events()));
        auto pusher = spawn(pool, pushMany(session, 50));
        spawn(pool, session->finish(false)).get();
        // The pusher may complete or fail, depending on how far it got before the stop. Both are
        // accepted.
        try {
            pusher.get();
        } catch (...) {
        }
        reader.get();
    }
}

TEST(SystemSpeechTsanTest, ProbeOwnerAnswersEachCallerOnce) {
    auto owner = LanguageProbeOwner::make([](Duration) -> Async<void> {
        // Nobody fills this mailbox, so the wait does not end by itself, whatever duration is
        // asked for.
        Mailbox<int> never(1);
        co_await never.next();
    });
    auto pool = ThreadPool::shared().executor();
    std::vector<Task<LanguageSelectionDecision>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(spawn(pool, owner->probe(std::chrono::seconds(1), [] {
            // The inner lambda is a coroutine called on a temporary. It captures nothing, so its
            // frame does not refer to the closure once that is destroyed.
            return []() -> Async<LanguageSelectionDecision> {
                co_return LanguageSelectionDecision{LanguageSelectionDecision::Outcome::accepted, "en-US"};
            }();
        })));
    int accepted = 0;
    for (auto& caller : callers) accepted += caller.get().outcome == LanguageSelectionDecision::Outcome::accepted;
    // How many callers overlap depends on timing, so just one acceptance is required. The get()
    // calls above already show that each caller got an answer.
    EXPECT_GE(accepted, 1);
    EXPECT_FALSE(owner->busy());
}
