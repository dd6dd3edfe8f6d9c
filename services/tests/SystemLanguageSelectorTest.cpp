/*
 * Tests the choice of a spoken language from a short window of audio. A request is checked against
 * its limits, leading silence is cut, and one recogniser per candidate hears the rest; the
 * language identifier then weighs the recognised text. A shared probe owner lets one probe run at
 * a time, and a request that finds it busy is answered at once. Everything runs on a manual loop
 * with a virtual clock, so a test decides when work moves on, and most recognisers are scripted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "ServiceTestSupport.hpp"
#include "ScriptedRecogniser.hpp"
#include "SpeechTestSupport.hpp"
#include "SystemSpeech/ProbeRecognisers.hpp"
#include "SystemSpeech/SystemLanguageSelector.hpp"
#include "speech/FakeSpeech.h"

using namespace TavikServices;
using namespace TavikServices::testing;
using tavik::platform::language::FakeLanguageIdentifier;
using Outcome = LanguageSelectionDecision::Outcome;

namespace {

// Serves both as the scripted recogniser's text and as the key of the identifier's answer. The two
// must stay identical, or the identifier has no answer for what was heard.
const std::string english = "the weather is nice today";

// Member order matters: the owner's initializer uses the clock and the loop's executor, so both
// must be declared before it. `made` and `sessions` grow together, one entry per recogniser, so
// the same index refers to the same candidate.
struct SelectorRig {
    ManualLoop loop;
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<LanguageProbeOwner> owner =
        LanguageProbeOwner::make([clock = clock](Duration timeout) { return sleepFor(clock, timeout); }, loop.executor);
    std::shared_ptr<FakeLanguageIdentifier> language = std::make_shared<FakeLanguageIdentifier>();
    std::vector<ASRSpec> made;
    std::vector<std::shared_ptr<ScriptedRecogniserSession>> sessions;

    SystemLanguageSelector selector() {
        language->answers[english] = {{"en", 0.97}};
        // The maker captures the rig by pointer, so the rig has to outlive each selector built
        // from it.
        auto maker = [this](const ASRSpec& spec, SystemSpeechObserver) -> std::shared_ptr<ASRSession> {
            made.push_back(spec);
            RecogniserScript script;
            // Only en-US hears something, a final result over 40,000 samples. Other locales get an
            // empty script, which is why en-US wins in these tests.
            if (spec.locale == "en-US") script.onDrain.push_back(resultEvent(0, 1, SampleRange{0, 40000}, english, true, 0.95));
            sessions.push_back(std::make_shared<ScriptedRecogniserSession>(spec, script));
            return sessions.back();
        };
        return SystemLanguageSelector(maker, std::chrono::seconds(3), owner, ProbeEnvironment{loop.executor, clock, clock}, language);
    }

    // The callable holds the selector through a shared pointer, because the selector would
    // otherwise be a temporary gone before the loop runs. The loop has been run until idle when
    // the task is returned.
    Task<LanguageSelectionDecision> select(LanguageSelectionRequest request) {
        auto task = spawn(loop.executor, [selector = std::make_shared<SystemLanguageSelector>(selector()), request] {
            return selector->select(request);
        });
        loop.run();
        return task;
    }
};

// The range starts at 160000 rather than zero, so a test can tell an absolute origin from an
// offset into the window. The constant 0.1 keeps the samples from counting as silence.
LanguageSelectionRequest request(std::size_t samples, std::vector<std::string> candidates = {"en-US", "fr-FR"}) {
    LanguageSelectionRequest out;
    out.source = 3;
    out.epoch = 4;
    out.range = SampleRange{160000, 160000 + samples};
    out.candidates = std::move(candidates);
    out.samples.assign(samples, 0.1f);
    return out;
}

std::uint64_t pushed(const ScriptedRecogniserSession& session) { return session.fed(); }

} // namespace

TEST(SystemLanguageSelectorTest, RequestsOutsideTheLimitsAreRefused) {
    auto withNaN = request(48000);
    withNaN.samples[100] = std::nanf("");
    auto withInfinity = request(48000);
    withInfinity.samples.back() = INFINITY;
    auto shortArray = request(48000);
    shortArray.samples.pop_back();
    // The 48,000 samples stay in place while the range shrinks to nothing, so the range itself
    // must be checked, not just the array.
    auto empty = request(48000);
    empty.range.end = empty.range.start;
    struct Case {
        const char* name;
        LanguageSelectionRequest request;
        bool accepted;
    };
    // Three to six seconds are 48,000 to 96,000 samples, both ends included. Candidates are
    // compared exactly, so "en-US" and "en-us" count as two.
    const Case cases[] = {
        {"three seconds", request(48000), true},
        {"six seconds", request(96000), true},
        {"one sample short of three seconds", request(47999), false},
        {"one sample past six seconds", request(96001), false},
        {"a NaN sample", withNaN, false},
        {"an infinite sample", withInfinity, false},
        {"fewer samples than the range", shortArray, false},
        {"an empty range", empty, false},
        {"one candidate", request(48000, {"en-US"}), false},
        {"nine candidates", request(48000, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}), false},
        {"a repeated candidate", request(48000, {"en-US", "en-US"}), false},
        {"candidates differing in case", request(48000, {"en-US", "en-us"}), true},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case keeps a probe or recogniser of one case from affecting the
        // next.
        SelectorRig rig;
        auto task = rig.select(c.request);
        ASSERT_TRUE(task.isDone()) << c.name;
        if (c.accepted) {
            EXPECT_NO_THROW(task.result()) << c.name;
        } else {
            EXPECT_EQ(serviceErrorOf([&] { task.result(); }).description(),
                      "language_selection_input: Expected three to six seconds of audio and two to eight distinct candidates")
                << c.name;
        }
    }
}

TEST(SystemLanguageSelectorTest, RecognisesEveryCandidateAndKeepsTheCandidateString) {
    SelectorRig rig;
    auto task = rig.select(request(48000, {"fr-FR", "en-US"}));
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.result(), (LanguageSelectionDecision{Outcome::accepted, "en-US"}));
    ASSERT_EQ(rig.made.size(), 2u);
    // Recognisers are made in the order of the candidates, with the request's source and epoch.
    // Nothing is silent here, so the origin is the start of the range.
    EXPECT_EQ(rig.made[0], ASRSpec(3, 4, "fr-FR", RecognitionBackend::system, 160000));
    EXPECT_EQ(rig.made[1], ASRSpec(3, 4, "en-US", RecognitionBackend::system, 160000));
    EXPECT_FALSE(rig.owner->busy());
}

TEST(SystemLanguageSelectorTest, LeadingSilenceIsTrimmedKeepingThreeSeconds) {
    struct Case {
        std::size_t zeros;
        std::uint64_t cut;
    };
    // Cutting all 60,000 zeros would leave only 36,000 samples, so the cut stops at 48,000 and
    // three seconds remain. 10,000 zeros can go completely, leaving 86,000. The recogniser's
    // origin moves by the same amount, to 208000 and 170000, which keeps its times in step with
    // the source.
    for (const Case c : {Case{60000, 48000}, Case{10000, 10000}}) {
        SelectorRig rig;
        auto silent = request(96000);
        std::fill(silent.samples.begin(), silent.samples.begin() + static_cast<std::ptrdiff_t>(c.zeros), 0.0f);
        rig.select(silent);
        ASSERT_EQ(rig.made.size(), 2u) << c.zeros;
        EXPECT_EQ(rig.made[0].origin, 160000 + c.cut) << c.zeros;
        EXPECT_EQ(pushed(*rig.sessions[0]), 96000 - c.cut) << c.zeros;
    }
}

TEST(SystemLanguageSelectorTest, SilenceIsAnsweredWithoutAProbeEvenWhileAnotherRuns) {
    SelectorRig rig;
    Mailbox<LanguageSelectionDecision> never(1);
    LanguageProbeOwner::Work hold = [never]() -> Async<LanguageSelectionDecision> {
        // The mailbox is passed as a parameter because a coroutine copies its parameters into its
        // own frame. A capture would live in the lambda object, which is gone once this expression
        // ends.
        return [](Mailbox<LanguageSelectionDecision> gate) -> Async<LanguageSelectionDecision> {
            auto decision = co_await gate.next();
            co_return decision.value_or(LanguageSelectionDecision{});
        }(never);
    };
    auto other = spawn(rig.loop.executor, rig.owner->probe(std::chrono::seconds(30), hold));
    rig.loop.run();
    ASSERT_TRUE(rig.owner->busy());

    // Pure silence needs no recogniser, so the answer does not depend on the owner being free.
    auto silent = request(48000);
    std::fill(silent.samples.begin(), silent.samples.end(), 0.0f);
    auto task = rig.select(silent);
    EXPECT_EQ(task.result(), (LanguageSelectionDecision{Outcome::insufficient, std::nullopt}));
    EXPECT_TRUE(rig.made.empty());

    // Speech while the other probe runs is answered "insufficient" at once, too.
    auto busy = rig.select(request(48000));
    EXPECT_EQ(busy.result(), (LanguageSelectionDecision{Outcome::insufficient, std::nullopt}));
    EXPECT_TRUE(rig.made.empty());
    // Finishing the mailbox without a value wakes the held probe, which returns a default
    // decision. This lets it end before the rig is destroyed.
    never.finish();
    rig.loop.run();
    EXPECT_TRUE(other.isDone());
}

// The selector of a session keeps one recogniser per candidate for all its probes, reset before
// each reuse: a probe opens no model.
TEST(SystemLanguageSelectorTest, ProbesReuseOneRecogniserPerCandidateResetBetweenThem) {
    SelectorRig rig;
    auto speech = std::make_shared<tavik::platform::speech::FakeSpeechSystem>();
    speech->statuses = {{"en-US", tavik::platform::speech::AssetStatus::installed},
                        {"fr-FR", tavik::platform::speech::AssetStatus::installed}};
    SystemSpeechEnvironment environment;
    environment.executor = rig.loop.executor;
    environment.uptime = rig.clock;
    environment.language = rig.language;
    // One selector serves all three probes. The rig's own `select` builds a new selector on each
    // call, which would hide whether recognisers are reused.
    auto selector = std::make_shared<SystemLanguageSelector>(probeSessions(ProbeRecognisers::over(speech), environment),
                                                             std::chrono::seconds(3), rig.owner,
                                                             ProbeEnvironment{rig.loop.executor, rig.clock, rig.clock}, rig.language);
    for (int probe = 0; probe < 3; ++probe) {
        auto task = spawn(rig.loop.executor, [selector] { return selector->select(request(48000)); });
        rig.loop.run();
        ASSERT_TRUE(task.isDone()) << probe;
        EXPECT_EQ(task.result().outcome, Outcome::insufficient) << probe; // the fake hears nothing
    }
    const auto calls = speech->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open en-US"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open fr-FR"), 1);
    // Three probes with two candidates make six uses. The first use of each candidate opens its
    // recogniser, and the other four each reset one.
    EXPECT_EQ(speech->analyzerResets(), 4);
}
